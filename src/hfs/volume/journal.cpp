// The crash-safe write-out. A write-out first writes the pending blocks that
// lie in allocation blocks the volume on the medium does not use: nothing
// reads them before the commit. The other blocks (the MDB, the bitmap, tree
// nodes and data in use) go to a journal in one write; once the journal is
// on the medium the write-out is committed, and the blocks are written to
// their places; the journal is removed when they are all there.
//
// The next mount applies a committed journal a killed run left behind, and
// drops one that is incomplete. It applies it only over the state it was
// committed over: the journal carries both copies of the MDB as the medium
// held them and a digest of every run written straight to the medium since
// the last commit. Another writer that changed the volume meanwhile, or an
// older copy of the image put back, shows in one of them; such a journal is
// set aside, never applied. Fields big-endian:
//
//   offset size field
//   0      8    jhMagic    "QVJRNL02"
//   8      4    jhRuns     number of runs of consecutive blocks
//   12     4    jhBlocks   blocks in all runs
//   16     8    jhCheck    digest64 of the digest64s of bytes 512 to the
//                          end of the tables and of each run's blocks
//   24     4    jhVStart   first medium block of the volume written
//   28     4    jhVLen     its length in blocks; 0: not known
//   32     4    jhDirect   runs written straight to the medium before
//   36     476  zeros
//   512    512  the MDB as on the medium at the commit
//   1024   512  the alternate MDB (volume block jhVLen - 2) as on the medium,
//               zeros when jhVLen is 0
//   1536   12n  the runs: first medium block (8), number of blocks (4)
//          20m  the direct runs: first medium block (8), number of
//               blocks (4), digest64 of their bytes (8); both tables
//               together zero-padded to a multiple of 512
//   ...         the blocks of the runs, in order
#include "hfs/volume/journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hfs/format/volume_format.h"
#include "hfs/io/backing.h"
#include "hfs/io/block_cache.h"
#include "hfs/io/device.h"
#include "hfs/volume/allocation.h"
#include "hfs/volume/journal_place.h"
#include "hfs/volume/session.h"
#include "hfs/volume/volume.h"
#include "platform/host.h"
#include "platform/host_medium.h"
#include "util/codec.h"
#include "util/digest.h"

namespace quivane {

namespace {

constexpr char JOURNAL_MAGIC[8] = {'Q', 'V', 'J', 'R', 'N', 'L', '0', '2'};
// What every journal this program wrote starts with, whatever its version.
constexpr size_t MAGIC_STEM = 6;
constexpr size_t HEADER_SIZE = 3 * BLOCK_SIZE;
constexpr size_t RUN_SIZE = 12;
constexpr size_t DIRECT_SIZE = 20;
// Writes of consecutive blocks are joined up to this many bytes per call.
constexpr size_t MAX_TRANSFER = 1 << 20;

void put_quad(unsigned char* p, uint64_t v) {
    put_long(p, static_cast<uint32_t>(v >> 32));
    put_long(p + 4, static_cast<uint32_t>(v));
}

uint64_t get_quad(const unsigned char* p) {
    return uint64_t{static_cast<uint32_t>(get_long(p))} << 32 |
           static_cast<uint32_t>(get_long(p + 4));
}

size_t round_block(size_t n) {
    return (n + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE;
}

// All size bytes at offset through move(buf, size, at), which gives the
// bytes it moved: success, or the failure without a message (EIO for a
// short transfer).
template <typename Buf, typename Move>
Status move_all(Move move, Buf* buf, size_t size, uint64_t at) {
    while (size > 0) {
        Result<size_t> n = move(buf, size, at);
        if (!n.ok() && n.status().error() == EINTR) continue;
        if (!n.ok()) return n.status();
        if (*n == 0) return Status::failure(nullptr, EIO);
        buf += *n;
        size -= *n;
        at += *n;
    }
    return {};
}

Status write_file(int fd, const unsigned char* buf, size_t size, uint64_t at) {
    auto put = [fd](const unsigned char* p, size_t n, uint64_t o) -> Result<size_t> {
        long written = host_pwrite_part(fd, p, n, static_cast<int64_t>(o));
        if (written < 0) return Status::failure(nullptr, errno);
        return static_cast<size_t>(written);
    };
    return move_all(put, buf, size, at);
}

Status write_medium(Volume* vol, const unsigned char* buf, size_t size, uint64_t at) {
    auto put = [vol](const unsigned char* p, size_t n, uint64_t o) {
        return medium_pwrite(vol, p, n, o);
    };
    return move_all(put, buf, size, at);
}

// Reads count medium blocks from first: success, or "error reading from device".
Status read_medium(Volume* vol, uint64_t first, uint32_t count, unsigned char* buf) {
    auto get = [vol](unsigned char* p, size_t n, uint64_t o) { return medium_pread(vol, p, n, o); };
    if (Status s = move_all(get, buf, size_t{count} * BLOCK_SIZE, first * BLOCK_SIZE); !s.ok())
        return Status::failure("error reading from device", s.error());
    return {};
}

// A run of consecutive medium blocks and where its bytes are.
struct Run {
    uint64_t first;
    uint32_t count;
    std::vector<const unsigned char*> data;
};

std::vector<Run> make_runs(const Volume* vol, const std::vector<PendingBlock>& blocks) {
    std::vector<Run> runs;
    for (const PendingBlock& b : blocks) {
        uint64_t mb = uint64_t{vol->vstart} + b.bnum;
        if (runs.empty() || runs.back().first + runs.back().count != mb ||
            size_t{runs.back().count} * BLOCK_SIZE >= MAX_TRANSFER)
            runs.push_back({mb, 0, {}});
        runs.back().count += 1;
        runs.back().data.push_back(b.data);
    }
    return runs;
}

// Writes each run in one call, noting it in log when given: success, or
// "error writing to device".
Status write_runs(Volume* vol, const std::vector<Run>& runs, DirectLog* log) {
    std::vector<unsigned char> buf;
    for (const Run& r : runs) {
        buf.resize(size_t{r.count} * BLOCK_SIZE);
        for (uint32_t i = 0; i < r.count; i++)
            std::memcpy(&buf[size_t{i} * BLOCK_SIZE], r.data[i], BLOCK_SIZE);
        if (vol->observer.notify)
            for (uint32_t i = 0; i < r.count; i++) vol->observer(true, r.first + i);
        if (Status s = write_medium(vol, buf.data(), buf.size(), r.first * BLOCK_SIZE); !s.ok())
            return Status::failure("error writing to device", s.error());
        if (log) log->note(r.first, r.count, buf.data());
    }
    return {};
}

// Medium block of the alternate MDB, or 0 when the volume's length is not known.
uint64_t alternate_mdb(uint32_t vstart, uint32_t vlen) {
    return vlen > MDB_BLOCK + 2 ? uint64_t{vstart} + vlen - 2 : 0;
}

// The bytes of a run's blocks, gathered into buf.
void gather(const Run& r, std::vector<unsigned char>* buf) {
    buf->resize(size_t{r.count} * BLOCK_SIZE);
    for (uint32_t i = 0; i < r.count; i++)
        std::memcpy(&(*buf)[size_t{i} * BLOCK_SIZE], r.data[i], BLOCK_SIZE);
}

// jhCheck: the digest of the digests, each as 8 big-endian bytes, of the
// MDBs and tables and of each run's blocks in turn, so that a journal is
// checked and written one run at a time.
uint64_t journal_check(const std::vector<uint64_t>& digests) {
    std::vector<unsigned char> chain(digests.size() * 8);
    for (size_t i = 0; i < digests.size(); i++) put_quad(&chain[i * 8], digests[i]);
    return digest64(chain.data(), chain.size());
}

// A write-out's journal as it is written: the header, MDBs and tables, then
// the blocks of the runs, gathered one run at a time.
struct JournalImage {
    std::vector<unsigned char> head;
    const std::vector<Run>* runs;
};

// The journal of the write-out of runs, or the failure to read what it proves.
Result<JournalImage> encode_journal(Volume* vol, const std::vector<Run>& runs) {
    Result<std::vector<DirectRun>> direct =
        vol->direct_log.runs([vol](uint64_t first, uint32_t count, unsigned char* buf) {
            return read_medium(vol, first, count, buf);
        });
    if (!direct.ok()) return direct.status();
    size_t blocks = 0;
    for (const Run& r : runs) blocks += r.count;
    size_t table = round_block(runs.size() * RUN_SIZE + direct->size() * DIRECT_SIZE);
    JournalImage image{std::vector<unsigned char>(HEADER_SIZE + table, 0), &runs};
    std::vector<unsigned char>& j = image.head;
    // What the medium holds is known but for a volume being formatted over
    // another; the alternate MDB of a medium that could not give it stays
    // out of the proof.
    if (vol->committed_mdb_known) {
        std::memcpy(&j[BLOCK_SIZE], vol->committed_mdb.data(), BLOCK_SIZE);
    } else if (Status s = read_medium(vol, uint64_t{vol->vstart} + MDB_BLOCK, 1, &j[BLOCK_SIZE]);
               !s.ok()) {
        return s;
    }
    const uint64_t alt = vol->committed_alternate_known ? alternate_mdb(vol->vstart, vol->vlen) : 0;
    if (alt != 0) std::memcpy(&j[2 * BLOCK_SIZE], vol->committed_alternate.data(), BLOCK_SIZE);
    unsigned char* t = &j[HEADER_SIZE];
    for (const Run& r : runs) {
        put_quad(t, r.first);
        put_long(t + 8, r.count);
        t += RUN_SIZE;
    }
    for (const DirectRun& r : *direct) {
        put_quad(t, r.first);
        put_long(t + 8, r.count);
        put_quad(t + 12, r.digest);
        t += DIRECT_SIZE;
    }
    std::memcpy(&j[0], JOURNAL_MAGIC, sizeof JOURNAL_MAGIC);
    put_long(&j[8], static_cast<uint32_t>(runs.size()));
    put_long(&j[12], static_cast<uint32_t>(blocks));
    put_long(&j[24], vol->vstart);
    put_long(&j[28], alt != 0 ? vol->vlen : 0);
    put_long(&j[32], static_cast<uint32_t>(direct->size()));
    std::vector<uint64_t> digests{digest64(&j[BLOCK_SIZE], j.size() - BLOCK_SIZE)};
    std::vector<unsigned char> buf;
    for (const Run& r : runs) {
        gather(r, &buf);
        digests.push_back(digest64(buf.data(), buf.size()));
    }
    put_quad(&j[16], journal_check(digests));
    return image;
}

// Writes the journal to fd: the head, then each run's blocks after it.
Status write_journal(int fd, const JournalImage& image) {
    if (Status s = write_file(fd, image.head.data(), image.head.size(), 0); !s.ok()) return s;
    uint64_t at = image.head.size();
    std::vector<unsigned char> buf;
    for (const Run& r : *image.runs) {
        gather(r, &buf);
        if (Status s = write_file(fd, buf.data(), buf.size(), at); !s.ok()) return s;
        at += buf.size();
    }
    return {};
}

// Writes the journal to a file of its own at path, made afresh, and makes
// it durable when the volume's write-outs are synced: success, or the
// failure without a message (EEXIST when something is in the way).
Status write_journal_file(const Volume* vol, const std::string& path, const JournalImage& j) {
    int fd = host_create_private(path.c_str());
    if (fd < 0) return Status::failure(nullptr, errno);
    Status written = write_journal(fd, j);
    if (written.ok() && vol->synced_write_out && host_datasync(fd) != 0)
        written = Status::failure(nullptr, errno);
    if (host_close(fd) != 0 && written.ok()) written = Status::failure(nullptr, errno);
    if (!written.ok()) host_unlink(path.c_str());
    return written;
}

// Commits the write-out: writes its journal at the volume's place for it.
// Where a write-out of this run failed after its commit, its journal is
// still there and still needed until this one replaces it in one step:
// success, or "error writing journal".
Status commit_journal(Volume* vol, const JournalImage& j) {
    const std::string& path = vol->journal;
    if (!vol->journal_left) {
        if (Status s = write_journal_file(vol, path, j); !s.ok())
            return Status::failure("error writing journal", s.error());
    } else {
        // Only this run makes that name, under the medium's lock.
        std::string fresh = path + ".new";
        host_unlink(fresh.c_str());
        if (Status s = write_journal_file(vol, fresh, j); !s.ok())
            return Status::failure("error writing journal", s.error());
        if (host_rename(fresh.c_str(), path.c_str()) != 0) {
            int error = errno;
            host_unlink(fresh.c_str());
            return Status::failure("error writing journal", error);
        }
    }
    vol->journal_left = true;
    return {};
}

Status sync_medium(int fd) {
    if (host_datasync(fd) == 0 || errno == EINVAL) return {};
    return Status::failure("error writing to device", errno);
}

// The order of a write-out's steps holds for the host's cache whatever
// happens to the run; syncing makes it hold on the medium too.
Status sync_write_out(const Volume* vol) {
    return vol->synced_write_out ? sync_medium(vol->fd) : Status();
}

// The checked contents of a committed journal.
struct Journal {
    uint32_t vstart = 0;
    uint32_t vlen = 0;
    const unsigned char* mdb = nullptr;  // both as on the medium at the commit
    const unsigned char* alternate = nullptr;
    std::vector<Run> runs;
    std::vector<DirectRun> direct;
};

// What lies at a journal's place.
enum class Found {
    committed,   // a whole journal: applied where it fits the medium
    incomplete,  // the start of one whose write-out never committed: dropped
    older,       // a whole journal of an earlier version: set aside
    foreign,     // not a journal of ours: set aside
};

// An empty file is one whose write-out was killed before its first write.
bool starts_as_journal(const std::vector<unsigned char>& bytes) {
    if (bytes.empty()) return true;
    size_t n = std::min(bytes.size(), MAGIC_STEM);
    return std::memcmp(bytes.data(), JOURNAL_MAGIC, n) == 0;
}

// Whether the version 1 journal in bytes is whole: a 512-byte header, its
// runs and FNV-1a check as that version wrote them.
bool whole_older_journal(const std::vector<unsigned char>& bytes) {
    if (bytes.size() < BLOCK_SIZE || std::memcmp(bytes.data(), "QVJRNL01", 8) != 0) return false;
    uint64_t runs = static_cast<uint32_t>(get_long(&bytes[8]));
    uint64_t blocks = static_cast<uint32_t>(get_long(&bytes[12]));
    if (bytes.size() != BLOCK_SIZE + round_block(runs * RUN_SIZE) + blocks * BLOCK_SIZE)
        return false;
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = BLOCK_SIZE; i < bytes.size(); i++) h = (h ^ bytes[i]) * 0x100000001b3ull;
    return get_quad(&bytes[16]) == h;
}

// Decodes a whole current journal from bytes into j: false when it is not one.
bool decode_journal(const std::vector<unsigned char>& bytes, Journal* j) {
    if (bytes.size() < HEADER_SIZE ||
        std::memcmp(bytes.data(), JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) != 0)
        return false;
    uint64_t nruns = static_cast<uint32_t>(get_long(&bytes[8]));
    uint64_t nblocks = static_cast<uint32_t>(get_long(&bytes[12]));
    uint64_t ndirect = static_cast<uint32_t>(get_long(&bytes[32]));
    uint64_t table = round_block(nruns * RUN_SIZE + ndirect * DIRECT_SIZE);
    if (bytes.size() != HEADER_SIZE + table + nblocks * BLOCK_SIZE) return false;
    j->vstart = static_cast<uint32_t>(get_long(&bytes[24]));
    j->vlen = static_cast<uint32_t>(get_long(&bytes[28]));
    j->mdb = &bytes[BLOCK_SIZE];
    j->alternate = &bytes[2 * BLOCK_SIZE];
    const unsigned char* t = &bytes[HEADER_SIZE];
    const unsigned char* d = t + table;
    uint64_t total = 0;
    for (uint64_t i = 0; i < nruns; i++, t += RUN_SIZE) {
        Run r{get_quad(t), static_cast<uint32_t>(get_long(t + 8)), {}};
        total += r.count;
        if (r.count == 0 || total > nblocks) return false;
        for (uint32_t k = 0; k < r.count; k++, d += BLOCK_SIZE) r.data.push_back(d);
        j->runs.push_back(std::move(r));
    }
    for (uint64_t i = 0; i < ndirect; i++, t += DIRECT_SIZE)
        j->direct.push_back(
            {get_quad(t), static_cast<uint32_t>(get_long(t + 8)), get_quad(t + 12)});
    if (total != nblocks) return false;
    std::vector<uint64_t> digests{digest64(&bytes[BLOCK_SIZE], HEADER_SIZE + table - BLOCK_SIZE)};
    for (const Run& r : j->runs)
        digests.push_back(digest64(r.data[0], size_t{r.count} * BLOCK_SIZE));
    return get_quad(&bytes[16]) == journal_check(digests);
}

Found classify(const std::vector<unsigned char>& bytes, Journal* j) {
    if (decode_journal(bytes, j)) return Found::committed;
    if (whole_older_journal(bytes)) return Found::older;
    return starts_as_journal(bytes) ? Found::incomplete : Found::foreign;
}

// The new contents the journal gives medium block mb, or null.
const unsigned char* journal_block(const Journal& j, uint64_t mb) {
    for (const Run& r : j.runs)
        if (mb >= r.first && mb - r.first < r.count) return r.data[mb - r.first];
    return nullptr;
}

// Whether every run lies in the volume the journal names and on the medium.
bool runs_within(const Volume* medium, const Journal& j) {
    const uint64_t size = device_size_blocks(medium);
    const uint64_t start = j.vstart;
    const uint64_t end = j.vlen ? start + j.vlen : size;
    auto inside = [&](uint64_t first, uint32_t count) {
        return first >= start && first + count <= end && (size == 0 || first + count <= size);
    };
    for (const Run& r : j.runs)
        if (!inside(r.first, r.count)) return false;
    for (const DirectRun& r : j.direct)
        if (!inside(r.first, r.count)) return false;
    return true;
}

// Whether medium block mb holds what it held at the commit (before) or
// what the journal puts there: true, false, or the failure to read it.
Result<bool> block_as_committed(Volume* medium, const Journal& j, uint64_t mb,
                                const unsigned char* before) {
    unsigned char buf[BLOCK_SIZE];
    if (Status s = read_medium(medium, mb, 1, buf); !s.ok()) return s;
    if (std::memcmp(buf, before, BLOCK_SIZE) == 0) return true;
    const unsigned char* after = journal_block(j, mb);
    return after && std::memcmp(buf, after, BLOCK_SIZE) == 0;
}

// Whether the medium is still in the state the journal was committed over,
// but for the journal's own blocks: true, false, or the failure to read it.
Result<bool> journal_fits(Volume* medium, const Journal& j) {
    if (!runs_within(medium, j)) return false;
    Result<bool> fits = block_as_committed(medium, j, uint64_t{j.vstart} + MDB_BLOCK, j.mdb);
    if (!fits.ok() || !*fits) return fits;
    if (uint64_t alt = alternate_mdb(j.vstart, j.vlen); alt != 0) {
        fits = block_as_committed(medium, j, alt, j.alternate);
        if (!fits.ok() || !*fits) return fits;
    }
    std::vector<unsigned char> buf;
    for (const DirectRun& r : j.direct) {
        buf.resize(size_t{r.count} * BLOCK_SIZE);
        if (Status s = read_medium(medium, r.first, r.count, buf.data()); !s.ok()) return s;
        if (digest64(buf.data(), buf.size()) != r.digest) return false;
    }
    return true;
}

// The largest journal a medium of size blocks may have: every block of it
// in a run and in a direct run, with the header; anything larger is no
// journal of it.
uint64_t plausible_size(uint64_t size) {
    if (size == 0) size = UINT32_MAX;
    return HEADER_SIZE + size * (BLOCK_SIZE + RUN_SIZE + DIRECT_SIZE) + BLOCK_SIZE;
}

// Removes the journal at path, which may be gone already: success, or
// "error removing journal".
Status remove_journal(const std::string& path) {
    if (host_unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return Status::failure("error removing journal", errno);
}

// Writes the journal's runs to their places, then makes them durable:
// success, or the failure.
Status replay(Volume* medium, const Journal& j) {
    std::vector<unsigned char> buf;
    for (const Run& run : j.runs) {
        buf.resize(size_t{run.count} * BLOCK_SIZE);
        for (uint32_t i = 0; i < run.count; i++)
            std::memcpy(&buf[size_t{i} * BLOCK_SIZE], run.data[i], BLOCK_SIZE);
        if (Status s = write_medium(medium, buf.data(), buf.size(), run.first * BLOCK_SIZE);
            !s.ok())
            return Status::failure("error writing to device", s.error());
    }
    if (Status s = backing_detach(medium); !s.ok()) return s;
    return sync_medium(medium->fd);
}

// Sets the journal at path aside and tells the session why: success, or
// the failure to move it ("cannot set aside a journal that does not fit
// the medium").
Status set_aside(const Session& session, const char* medium_path, const std::string& path,
                 const char* why) {
    Result<std::string> aside = set_journal_aside(path);
    if (!aside.ok())
        return Status::made_failure(
            why + std::string(" and cannot be set aside: \"") + path + "\"; move it away",
            aside.status().error());
    if (const JournalAsideHook& told = session.journal_aside; told.notify)
        told.notify(told.context, medium_path, aside->c_str(), why);
    return {};
}

// Reads the regular file at path, no larger than limit bytes: its bytes,
// or "error reading journal".
Result<std::vector<unsigned char>> load_journal(const std::string& path, uint64_t limit) {
    int fd = host_open_regular(path.c_str());
    if (fd < 0) return Status::failure("error reading journal", errno);
    HostEntry entry;
    Status read;
    std::vector<unsigned char> bytes;
    if (host_fd_entry(fd, &entry) != 0) {
        read = Status::failure(nullptr, errno);
    } else if (static_cast<uint64_t>(entry.size) > limit) {
        read = Status::failure(nullptr, EFBIG);
    } else {
        bytes.resize(static_cast<size_t>(entry.size));
        read = file_transfer(fd, false, bytes.data(), bytes.size(), 0);
    }
    host_close(fd);
    if (!read.ok()) return Status::failure("error reading journal", read.error());
    return bytes;
}

// Finishes, drops or sets aside the journal at path, over the medium (open,
// its image format attached): success, or the failure.
Status apply_journal(Volume* medium, const std::string& path, const char* medium_path,
                     const Session& session) {
    HostEntry entry;
    if (host_entry(path.c_str(), &entry) != 0) {
        // The run that wrote it has finished meanwhile.
        if (errno == ENOENT) return {};
        return Status::failure("error reading journal", errno);
    }
    uint64_t limit = plausible_size(device_size_blocks(medium));
    if (static_cast<uint64_t>(entry.size) > limit)
        return set_aside(session, medium_path, path, "a file too large to be its journal");
    Result<std::vector<unsigned char>> bytes = load_journal(path, limit);
    if (!bytes.ok()) return bytes.status();
    Journal j;
    switch (classify(*bytes, &j)) {
        case Found::incomplete:
            return remove_journal(path);
        case Found::older:
            return set_aside(session, medium_path, path, "a journal of an earlier version");
        case Found::foreign:
            return set_aside(session, medium_path, path, "a file that is not a journal");
        case Found::committed:
            break;
    }
    Result<bool> fits = journal_fits(medium, j);
    if (!fits.ok()) return fits.status();
    if (!*fits)
        return set_aside(
            session, medium_path, path,
            "a journal made for the volume as it was before another program changed it");
    if (Status s = replay(medium, j); !s.ok()) return s;
    return remove_journal(path);
}

// The kind of thing at a journal's place, in words, for an entry that is
// not a regular file.
const char* kind_in_words(HostEntryKind kind) {
    switch (kind) {
        case HostEntryKind::directory:
            return "a directory";
        case HostEntryKind::symlink:
            return "a symbolic link";
        case HostEntryKind::fifo:
            return "a FIFO";
        case HostEntryKind::device:
            return "a device";
        default:
            return "a special file";
    }
}

// Whether a journal of ours may lie at path: true (a regular file of this
// user's or of the medium's owner), false (nothing there), or the failure
// that names what is in the way. Nothing found is followed, opened or
// waited on.
Result<bool> journal_present(const std::string& path, const char* medium) {
    HostEntry entry;
    if (host_entry(path.c_str(), &entry) != 0) {
        if (errno == ENOENT) return false;
        return Status::failure("error reading journal", errno);
    }
    if (entry.kind != HostEntryKind::regular)
        return Status::made_failure(
            "\"" + path + "\" is " + kind_in_words(entry.kind) + ", not a journal; remove it", 0);
    HostEntry owner;
    bool medium_owner = host_stat_entry(medium, &owner) == 0 && owner.owner == entry.owner;
    if (entry.owner != host_user() && !medium_owner)
        return Status::made_failure(
            "\"" + path + "\" belongs to another user, not to this run or the medium; remove it",
            0);
    return true;
}

// Opens the medium and applies or drops the journal at path to it: success
// or the failure.
Status recover_at(const char* medium, const std::string& path, const Session& session) {
    Result<std::unique_ptr<Volume>> made = new_volume(0);
    if (!made.ok()) return made.status();
    Volume* vol = made->get();
    // The lock waits for a run that is still writing the medium.
    Result<int> opened = device_open(medium, HOST_READ | HOST_WRITE, &session.lock_wait);
    if (!opened.ok()) {
        return Status::failure(
            "an unfinished write-out waits in the journal, and the medium cannot be opened for "
            "writing to finish it",
            opened.status().error());
    }
    vol->fd = *opened;
    vol->path = medium;
    Status result = backing_attach(vol, &session.layer_hook);
    if (result.ok()) result = apply_journal(vol, path, medium, session);
    // A replacement journal that was never renamed into place never committed.
    HostEntry fresh;
    if (result.ok() && host_entry((path + ".new").c_str(), &fresh) == 0 &&
        fresh.kind == HostEntryKind::regular)
        host_unlink((path + ".new").c_str());
    // A DiskCopy 4.2 image the journal changed gets its checksum anew; a
    // failure to do so is the one told.
    if (Status s = backing_detach(vol); !s.ok()) result = s;
    device_close(vol->fd);
    return result;
}

bool bit_set(const std::vector<unsigned char>& bitmap, uint32_t n) {
    return (bitmap[n >> 3] & (0x80 >> (n & 7))) != 0;
}

}  // namespace

Status recover_journal(const char* medium, const Session& session) {
    for (const std::string& path : journal_places(medium, session.journal_dir)) {
        Result<bool> present = journal_present(path, medium);
        if (!present.ok()) return present.status();
        if (!*present) continue;
        if (Status s = recover_at(medium, path, session); !s.ok()) return s;
    }
    return {};
}

bool unused_on_medium(const Volume* vol, uint32_t first, uint32_t count) {
    if (vol->committed_bitmap.empty() || vol->lpa == 0 || count == 0) return false;
    const Mdb& m = vol->mdb;
    if (first < m.drAlBlSt) return false;
    uint64_t a = (first - m.drAlBlSt) / vol->lpa;
    uint64_t b = (uint64_t{first} + count - 1 - m.drAlBlSt) / vol->lpa;
    if (b >= m.drNmAlBlks || b >= vol->committed_bitmap.size() * 8) return false;
    for (uint64_t n = a; n <= b; n++)
        if (bit_set(vol->committed_bitmap, static_cast<uint32_t>(n))) return false;
    return true;
}

namespace {

// What the medium holds after the write-out: its bitmap and MDB.
void note_committed(Volume* vol, const std::vector<PendingBlock>& blocks) {
    uint32_t bitmap_end = vol->mdb.drVBMSt + (uint32_t{vol->mdb.drNmAlBlks} + 4095) / 4096;
    for (const PendingBlock& b : blocks) {
        if (b.bnum == MDB_BLOCK && vol->committed_mdb_known)
            std::memcpy(vol->committed_mdb.data(), b.data, BLOCK_SIZE);
        if (b.bnum + 2 == vol->vlen && vol->committed_alternate_known)
            std::memcpy(vol->committed_alternate.data(), b.data, BLOCK_SIZE);
        if (!vol->committed_bitmap.empty() && b.bnum >= vol->mdb.drVBMSt && b.bnum < bitmap_end) {
            size_t at = size_t{b.bnum - vol->mdb.drVBMSt} * BLOCK_SIZE;
            size_t n = std::min<size_t>(BLOCK_SIZE, vol->committed_bitmap.size() -
                                                        std::min(at, vol->committed_bitmap.size()));
            std::memcpy(vol->committed_bitmap.data() + at, b.data, n);
        }
    }
}

}  // namespace

void note_alternate_mdb(Volume* vol) {
    vol->committed_alternate_known = false;
    if (alternate_mdb(vol->vstart, vol->vlen) == 0) return;
    unsigned char* buf = vol->committed_alternate.data();
    vol->committed_alternate_known = device_read_block(vol, vol->vlen - 2, buf).ok();
}

Status write_out(Volume* vol, const std::vector<PendingBlock>& blocks) {
    std::vector<PendingBlock> direct, logged;
    for (const PendingBlock& b : blocks)
        (unused_on_medium(vol, b.bnum, 1) ? direct : logged).push_back(b);
    if (Status s = write_runs(vol, make_runs(vol, direct), &vol->direct_log); !s.ok()) return s;
    if (logged.empty()) return backing_seal(vol);
    // Both copies of the MDB go to their places last, so that a write-out
    // that fails there (rather than being killed) leaves the old MDB on
    // the medium.
    std::stable_partition(logged.begin(), logged.end(), [vol](const PendingBlock& b) {
        return b.bnum != MDB_BLOCK && b.bnum + 2 != vol->vlen;
    });
    std::vector<Run> runs = make_runs(vol, logged);
    // One block is written whole or not at all: it needs no journal.
    // A volume made in memory without a medium (tests) has no journal.
    const bool journal = logged.size() > 1 && !vol->journal.empty();
    // The blocks written above, and the runs that went straight to the
    // medium before, must be on it before the block or journal that makes
    // the volume use them.
    if (!direct.empty() || (vol->flags & VOL_DIRECT_UNSYNCED)) {
        if (Status s = sync_write_out(vol); !s.ok()) return s;
    }
    vol->flags &= ~VOL_DIRECT_UNSYNCED;
    if (journal) {
        Result<JournalImage> j = encode_journal(vol, runs);
        if (!j.ok()) return j.status();
        if (Status s = commit_journal(vol, *j); !s.ok()) return s;
    }
    // The image's checksum is right again before the journal goes, so a kill
    // until then leaves a journal whose replay seals it.
    if (Status s = write_runs(vol, runs, nullptr); !s.ok()) return s;
    if (Status s = backing_seal(vol); !s.ok()) return s;
    if (Status s = sync_write_out(vol); !s.ok()) return s;
    if (journal && host_unlink(vol->journal.c_str()) != 0)
        return Status::failure("error removing journal", errno);
    vol->journal_left = false;
    note_committed(vol, logged);
    // What went straight to the medium is in use now, or free again.
    vol->direct_log.clear();
    return {};
}

}  // namespace quivane
