// The crash-safe write-out. A write-out first writes the pending blocks that
// lie in allocation blocks the volume on the medium does not use: nothing
// reads them before the commit. The other blocks (the MDB, the bitmap, tree
// nodes and data in use) go to a journal file beside the medium in one write;
// once the journal is on the medium the write-out is committed, and the
// blocks are written to their places; the journal is removed when they are
// all there. The next mount applies a committed journal a killed run left
// behind, and drops one that is incomplete. Fields big-endian:
//
//   offset size field
//   0      8    jhMagic    "QVJRNL01"
//   8      4    jhRuns     number of runs of consecutive blocks
//   12     4    jhBlocks   blocks in all runs
//   16     8    jhCheck    FNV-1a (64 bits) of every byte after this block
//   24     4    jhVStart   first medium block of the volume written
//   28     4    jhCrDate   drCrDate of the volume on the medium; 0: not known
//   32     480  zeros
//   512    12n  the runs: first medium block (8), number of blocks (4),
//               zero-padded to a multiple of 512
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
#include "hfs/volume/volume.h"
#include "platform/host.h"
#include "platform/host_medium.h"
#include "util/codec.h"

namespace quivane {

namespace {

constexpr char JOURNAL_MAGIC[8] = {'Q', 'V', 'J', 'R', 'N', 'L', '0', '1'};
constexpr size_t RUN_SIZE = 12;
// Writes of consecutive blocks are joined up to this many bytes per call.
constexpr size_t MAX_TRANSFER = 1 << 20;

uint64_t fnv1a(const unsigned char* p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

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

// All size bytes at offset through put(buf, size, at), which gives the
// bytes it wrote: success, or the failure without a message (EIO for a
// short write).
template <typename Put>
Status write_all(Put put, const unsigned char* buf, size_t size, uint64_t at) {
    while (size > 0) {
        Result<size_t> n = put(buf, size, at);
        if (!n.ok() && n.status().error() == EINTR) continue;
        if (!n.ok()) return n.status();
        if (*n == 0) return Status::failure(nullptr, EIO);
        buf += *n;
        size -= *n;
        at += *n;
    }
    return {};
}

Status write_file(int fd, const unsigned char* buf, size_t size) {
    auto put = [fd](const unsigned char* p, size_t n, uint64_t at) -> Result<size_t> {
        long written = host_pwrite_part(fd, p, n, static_cast<int64_t>(at));
        if (written < 0) return Status::failure(nullptr, errno);
        return static_cast<size_t>(written);
    };
    return write_all(put, buf, size, 0);
}

Status write_medium(Volume* vol, const unsigned char* buf, size_t size, uint64_t at) {
    auto put = [vol](const unsigned char* p, size_t n, uint64_t o) {
        return medium_pwrite(vol, p, n, o);
    };
    return write_all(put, buf, size, at);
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

// Writes each run in one call: success, or "error writing to device".
Status write_runs(Volume* vol, const std::vector<Run>& runs) {
    std::vector<unsigned char> buf;
    for (const Run& r : runs) {
        buf.resize(size_t{r.count} * BLOCK_SIZE);
        for (uint32_t i = 0; i < r.count; i++)
            std::memcpy(&buf[size_t{i} * BLOCK_SIZE], r.data[i], BLOCK_SIZE);
        if (vol->observer.notify)
            for (uint32_t i = 0; i < r.count; i++) vol->observer(true, r.first + i);
        if (Status s = write_medium(vol, buf.data(), buf.size(), r.first * BLOCK_SIZE); !s.ok())
            return Status::failure("error writing to device", s.error());
    }
    return {};
}

uint32_t volume_crdate(const Volume* vol) {
    return vol->committed_mdb_known ? static_cast<uint32_t>(get_long(vol->committed_mdb.data() + 2))
                                    : 0;
}

std::vector<unsigned char> encode_journal(const Volume* vol, const std::vector<Run>& runs) {
    size_t blocks = 0;
    for (const Run& r : runs) blocks += r.count;
    size_t table = round_block(runs.size() * RUN_SIZE);
    std::vector<unsigned char> j(BLOCK_SIZE + table + blocks * BLOCK_SIZE, 0);
    unsigned char* t = &j[BLOCK_SIZE];
    unsigned char* d = t + table;
    for (const Run& r : runs) {
        put_quad(t, r.first);
        put_long(t + 8, r.count);
        t += RUN_SIZE;
        for (const unsigned char* p : r.data) {
            std::memcpy(d, p, BLOCK_SIZE);
            d += BLOCK_SIZE;
        }
    }
    std::memcpy(&j[0], JOURNAL_MAGIC, sizeof JOURNAL_MAGIC);
    put_long(&j[8], static_cast<uint32_t>(runs.size()));
    put_long(&j[12], static_cast<uint32_t>(blocks));
    put_quad(&j[16], fnv1a(&j[BLOCK_SIZE], j.size() - BLOCK_SIZE));
    put_long(&j[24], vol->vstart);
    put_long(&j[28], volume_crdate(vol));
    return j;
}

// Writes the journal beside the medium and, when the volume's write-outs
// are synced, makes it durable: success, or "error writing journal".
Status commit_journal(const Volume* vol, const std::vector<unsigned char>& j) {
    std::string path = journal_path(vol->medium_path);
    int fd = host_create_private(path.c_str());
    if (fd < 0) return Status::failure("error writing journal", errno);
    Status written = write_file(fd, j.data(), j.size());
    if (written.ok() && vol->synced_write_out && host_datasync(fd) != 0)
        written = Status::failure(nullptr, errno);
    if (host_close(fd) != 0 && written.ok()) written = Status::failure(nullptr, errno);
    if (!written.ok()) {
        host_unlink(path.c_str());
        return Status::failure("error writing journal", written.error());
    }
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

// The checked contents of a journal, or an empty list when it never
// committed (short, or its check fails).
struct Journal {
    uint32_t vstart = 0;
    uint32_t crdate = 0;
    std::vector<Run> runs;
    std::vector<unsigned char> bytes;
};

bool decode_journal(std::vector<unsigned char>& bytes, Journal* j) {
    if (bytes.size() < BLOCK_SIZE ||
        std::memcmp(bytes.data(), JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) != 0)
        return false;
    uint32_t nruns = static_cast<uint32_t>(get_long(&bytes[8]));
    uint64_t nblocks = static_cast<uint32_t>(get_long(&bytes[12]));
    size_t table = round_block(size_t{nruns} * RUN_SIZE);
    if (bytes.size() != BLOCK_SIZE + table + nblocks * BLOCK_SIZE) return false;
    if (get_quad(&bytes[16]) != fnv1a(&bytes[BLOCK_SIZE], bytes.size() - BLOCK_SIZE)) return false;
    j->vstart = static_cast<uint32_t>(get_long(&bytes[24]));
    j->crdate = static_cast<uint32_t>(get_long(&bytes[28]));
    const unsigned char* d = &bytes[BLOCK_SIZE + table];
    uint64_t total = 0;
    for (uint32_t i = 0; i < nruns; i++) {
        const unsigned char* t = &bytes[BLOCK_SIZE + i * RUN_SIZE];
        Run r{get_quad(t), static_cast<uint32_t>(get_long(t + 8)), {}};
        total += r.count;
        if (total > nblocks) return false;
        for (uint32_t k = 0; k < r.count; k++, d += BLOCK_SIZE) r.data.push_back(d);
        j->runs.push_back(std::move(r));
    }
    return total == nblocks;
}

// Whether the medium carries the volume the journal was written for.
bool journal_fits(Volume* medium, const Journal& j) {
    if (j.crdate == 0) return true;
    unsigned char mdb[BLOCK_SIZE];
    Result<size_t> n =
        medium_pread(medium, mdb, BLOCK_SIZE, (uint64_t{j.vstart} + MDB_BLOCK) * BLOCK_SIZE);
    if (!n.ok() || *n != BLOCK_SIZE) return false;
    return static_cast<uint16_t>(get_word(mdb)) == MDB_SIGNATURE &&
           static_cast<uint32_t>(get_long(mdb + 2)) == j.crdate;
}

// Reads the journal at path: true (read), false (gone), or "error reading
// journal".
Result<bool> load_journal(const std::string& path, std::vector<unsigned char>* bytes) {
    int fd = host_open(path.c_str(), HOST_READ);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        return Status::failure("error reading journal", errno);
    }
    HostStat st;
    Status read;
    if (host_fstat(fd, &st) != 0) {
        read = Status::failure(nullptr, errno);
    } else {
        bytes->resize(static_cast<size_t>(st.size));
        read = file_transfer(fd, false, bytes->data(), bytes->size(), 0);
    }
    host_close(fd);
    if (!read.ok()) return Status::failure("error reading journal", read.error());
    return true;
}

// Removes the journal at path, which may be gone already: success, or
// "error removing journal".
Status remove_journal(const std::string& path) {
    if (host_unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return Status::failure("error removing journal", errno);
}

// Applies a committed journal to the medium (open, its image format
// attached): success, or the failure.
Status apply_journal(Volume* medium, const std::string& path) {
    std::vector<unsigned char> bytes;
    Result<bool> loaded = load_journal(path, &bytes);
    if (!loaded.ok()) return loaded.status();
    if (!*loaded) return {};  // the run that wrote it has finished meanwhile
    Journal j;
    if (!decode_journal(bytes, &j)) return remove_journal(path);
    if (!journal_fits(medium, j))
        return Status::failure("the journal beside the medium belongs to another volume", EINVAL);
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
    if (Status s = sync_medium(medium->fd); !s.ok()) return s;
    return remove_journal(path);
}

bool bit_set(const std::vector<unsigned char>& bitmap, uint32_t n) {
    return (bitmap[n >> 3] & (0x80 >> (n & 7))) != 0;
}

}  // namespace

std::string journal_path(const std::string& medium) {
    return medium + "-journal";
}

Status check_journal_place(const char* medium) {
    std::string dir = medium;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    if (host_can_create_in(dir.c_str()) != 0)
        return Status::failure("cannot keep a journal beside the medium", errno);
    return {};
}

Status recover_journal(const char* medium, const LockWaitHook* wait) {
    std::string path = journal_path(medium);
    HostStat st;
    if (host_stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return Status::failure("error reading journal", errno);
    }
    Result<Volume*> made = new_volume(0);
    if (!made.ok()) return made.status();
    Volume* vol = *made;
    // The lock waits for a run that is still writing the medium.
    Result<int> opened = device_open(medium, HOST_READ | HOST_WRITE, wait);
    if (!opened.ok()) {
        release_volume(vol);
        return Status::failure(
            "an unfinished write-out waits in the journal, and the medium cannot be opened for "
            "writing to finish it",
            opened.status().error());
    }
    vol->fd = *opened;
    Status result = backing_attach(vol);
    if (result.ok()) result = apply_journal(vol, path);
    // A DiskCopy 4.2 image the journal changed gets its checksum anew; a
    // failure to do so is the one told.
    if (Status s = backing_detach(vol); !s.ok()) result = s;
    device_close(vol->fd);
    release_volume(vol);
    return result;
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
        if (!vol->committed_bitmap.empty() && b.bnum >= vol->mdb.drVBMSt && b.bnum < bitmap_end) {
            size_t at = size_t{b.bnum - vol->mdb.drVBMSt} * BLOCK_SIZE;
            size_t n = std::min<size_t>(BLOCK_SIZE, vol->committed_bitmap.size() -
                                                        std::min(at, vol->committed_bitmap.size()));
            std::memcpy(vol->committed_bitmap.data() + at, b.data, n);
        }
    }
}

}  // namespace

Status write_out(Volume* vol, const std::vector<PendingBlock>& blocks) {
    std::vector<PendingBlock> direct, logged;
    for (const PendingBlock& b : blocks)
        (unused_on_medium(vol, b.bnum, 1) ? direct : logged).push_back(b);
    if (Status s = write_runs(vol, make_runs(vol, direct)); !s.ok()) return s;
    if (logged.empty()) return backing_seal(vol);
    // Both copies of the MDB go to their places last, so that a write-out
    // that fails there (rather than being killed) leaves the old MDB on
    // the medium.
    std::stable_partition(logged.begin(), logged.end(), [vol](const PendingBlock& b) {
        return b.bnum != MDB_BLOCK && b.bnum + 2 != vol->vlen;
    });
    std::vector<Run> runs = make_runs(vol, logged);
    // One block is written whole or not at all: it needs no journal.
    // A volume made in memory without a medium path (tests) has no journal.
    const bool journal = logged.size() > 1 && !vol->medium_path.empty();
    // The blocks written above, and the runs that went straight to the
    // medium before, must be on it before the block or journal that makes
    // the volume use them.
    if (!direct.empty() || (vol->flags & VOL_DIRECT_UNSYNCED)) {
        if (Status s = sync_write_out(vol); !s.ok()) return s;
    }
    vol->flags &= ~VOL_DIRECT_UNSYNCED;
    if (journal) {
        if (Status s = commit_journal(vol, encode_journal(vol, runs)); !s.ok()) return s;
    }
    // The image's checksum is right again before the journal goes, so a kill
    // until then leaves a journal whose replay seals it.
    if (Status s = write_runs(vol, runs); !s.ok()) return s;
    if (Status s = backing_seal(vol); !s.ok()) return s;
    if (Status s = sync_write_out(vol); !s.ok()) return s;
    if (journal && host_unlink(journal_path(vol->medium_path).c_str()) != 0)
        return Status::failure("error removing journal", errno);
    note_committed(vol, logged);
    return {};
}

}  // namespace quivane
