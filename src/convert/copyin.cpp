// Copy-in conversions: a host file becomes an HFS file. Each opens the host
// file, creates the HFS file (replacing an older file of that name), fills
// its forks, sets the Finder information its format carries and closes both.
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "codec/binhex_header.h"
#include "codec/line_ends.h"
#include "codec/macbinary.h"
#include "convert/binhex_stream.h"
#include "convert/convert.h"
#include "convert/copy_steps.h"
#include "hfs/format/volume_format.h"
#include "platform/charset.h"
#include "platform/host.h"
#include "platform/interrupt.h"
#include "util/codec.h"

namespace quivane {

namespace {

// Data moves through a buffer of each copy loop, one write per fill: at
// 1 MiB the system calls cost little beside the copying (at 128 KiB a raw
// copy in took a fifth longer). A multiple of the MacBinary padding, so a
// MacBinary chunk reads whole padded units.
constexpr size_t COPY_CHUNK = 1024 * 1024;
static_assert(COPY_CHUNK % MACBINARY_PAD == 0);

std::unique_ptr<unsigned char[]> copy_buffer() {
    return std::make_unique_for_overwrite<unsigned char[]>(COPY_CHUNK);
}

// Finder flags taken over from a header: clear is-on-desk (0x0001),
// inited (0x0100) and changed (0x0200); BinHex also clears invisible (0x4000).
constexpr uint16_t MACBINARY_FLAG_MASK = 0xFCFE;
constexpr uint16_t BINHEX_FLAG_MASK = 0xBEFE;

// Reads until count bytes or the end: the number read, or -1 with errno.
long read_full(int fd, void* buf, size_t count) {
    auto* p = static_cast<unsigned char*>(buf);
    size_t done = 0;
    while (done < count) {
        long n = host_read(fd, p + done, count - done);
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

// A name from a file header is one HFS name: ':' would make it a path.
void make_single_name(char* name) {
    for (char* p = name; *p; p++)
        if (*p == ':') *p = '-';
}

// Derives the HFS name from the host path into *name_out (see
// open_host_source): success, or the failure when the name has a character
// the volume's script lacks.
Status derive_name(char* path, const char* suffix, std::string* name_out) {
    char* p = (path[0] && path[1] == ':') ? path + 2 : path;
    for (char* q = path; *q; q++)
        if (*q == '\\') *q = '/';
    if (const char* slash = strrchr(p, '/')) p = const_cast<char*>(slash + 1);
    std::string name = p;
    if (suffix)
        if (const char* at = strstr(p, suffix)) name.resize(static_cast<size_t>(at - p));
    for (char& c : name) {
        if (c == ':')
            c = '/';
        else if (c == '_')
            c = ' ';
    }
    Converted hfs = hfs_name_from_host(name, HFS_NAME_MAX);
    if (!hfs.ok()) return Status::made_failure(std::move(hfs.error), 0);
    *name_out = std::move(hfs.text);
    return Status();
}

// Opens the source ("-": standard input) and derives the HFS name from the
// path: a skipped drive prefix, the text after the last '/', cut at the
// first occurrence of suffix, at most 31 characters, ':' -> '/' (a host ':'
// is macOS's spelling of an HFS '/', as in tree copies), '_' -> ' '.
// A descriptor, or the failure.
Result<int> open_host_source(char* path, std::string* name_out, const char* suffix) {
    bool text = suffix && strcmp(suffix, ".txt") == 0;
    int fd;
    if (strcmp(path, "-") == 0) {
        fd = host_dup(0);
        if (fd < 0) return host_failure("error opening source file");
        if (!text && host_set_binary(fd) != 0) {
            Status failed = host_failure("cannot change file mode");
            host_close(fd);
            return failed;
        }
        name_out->clear();
        return fd;
    }
    fd = host_open(path, HOST_READ);
    if (fd < 0) return host_failure("error opening source file");
    // A host directory opens for reading here but is no file to copy.
    HostStat st;
    if (host_fstat(fd, &st) == 0 && st.is_directory) {
        host_close(fd);
        return Status::failure("error opening source file", EISDIR);
    }
    if (Status named = derive_name(path, suffix, name_out); !named.ok()) {
        host_close(fd);
        return named;
    }
    return fd;
}

// Success unless the place holds a file this run created: then the failure
// that says so. *absent: the place was looked at and holds nothing.
Status not_created_by_this_run(VolumeRef vol, const HfsPlace& at, const CopyInNames* names,
                               bool* absent) {
    *absent = false;
    if (!names) return Status();
    Result<Entry> old = place_stat(vol, at);
    if (!old.ok()) {
        *absent = old.status().error() == ENOENT;
        return Status();
    }
    if (!names->created.count(old->id)) return Status();
    return Status::made_failure("an earlier source of this copy became \"" +
                                    host_display(old->name.c_str()) + "\"; not replaced",
                                0);
}

// Whether a failed deletion found no file to delete there (nothing, a
// folder, the root) or a volume that cannot change: the creation then
// reports it in its own words.
bool no_file_to_delete(const Status& deleted) {
    switch (deleted.error()) {
        case ENOENT:
        case EISDIR:
        case EINVAL:
        case EROFS:
            return true;
        default:
            return false;
    }
}

// Creates and opens the HFS file: in the directory dest names, under name;
// otherwise as dest itself. An older file of that name is deleted first,
// unless this run created it, in the same operation: its blocks are taken
// again only when the free ones do not suffice, and then reach the medium
// through the journal with the rest of the copy. The open file, or the
// failure (ENOSPC before anything changed when forks cannot fit even in
// the older file's place).
Result<OpenFork> create_hfs_dest(VolumeRef vol, const HfsPlace& dest, const char* name, FourCC type,
                                 FourCC creator, const NewForks& forks, CopyInNames* names) {
    HfsPlace at = dest;
    if (Result<Entry> ent = place_stat(vol, dest); ent.ok() && ent->is_folder())
        at = HfsPlace(ent->id, name);
    bool absent;
    if (Status s = not_created_by_this_run(vol, at, names, &absent); !s.ok()) return s;
    // No file to replace, or one that cannot go, is left to the deletion
    // and the creation to report.
    if (!absent && forks.known) {
        Result<bool> fits = place_replacement_fits(vol, at, forks.data, forks.rsrc);
        if (fits.ok() && !*fits) return Status::failure("volume full", ENOSPC);
    }
    // Where the look just taken found nothing, no delete looks again: a
    // lookup of a name not there costs a second one, of its directory.
    Status deleted = absent ? Status() : place_delete(vol, at);
    if (!deleted.ok() && !no_file_to_delete(deleted)) {
        // An older file that cannot go (a locked one, or one whose deletion
        // failed to read or write the volume) is reported as such, not as
        // the file the creation would then find in the way.
        return deleted;
    }
    if (Status s = place_create(vol, at, type, creator); !s.ok()) return s;
    Result<OpenFork> file = place_open(vol, at);
    if (!file.ok()) return file;
    if (names)
        if (Result<Entry> made = file->stat(); made.ok()) names->created.insert(made->id);
    return file;
}

// Closes the HFS file (when one is open) and the descriptor; the first
// failure decides the outcome. The outcome.
Status finish_copyin(int fd, OpenFork file, Status result) {
    if (file) {
        if (Status closed = std::move(file).close(); !closed.ok() && result.ok()) result = closed;
    }
    if (host_close(fd) != 0 && result.ok()) result = host_failure("error closing source file");
    return result;
}

// Writes n bytes of buf to the current fork: success, or the failure.
Status write_piece(OpenFork& file, const unsigned char* buf, size_t n) {
    if (interrupted()) return own_failure("interrupted");
    if (Result<size_t> written = file.write(bytes_of(buf, n)); !written.ok())
        return written.status();
    return Status();
}

// Copies the rest of the host file into the data fork, unchanged: success,
// or the failure.
Status copy_raw_data(int fd, OpenFork& file) {
    auto buf = copy_buffer();
    for (;;) {
        long n = host_read(fd, buf.get(), COPY_CHUNK);
        if (n < 0) return host_failure("error reading source file");
        if (n == 0) return Status();
        if (Status s = write_piece(file, buf.get(), static_cast<size_t>(n)); !s.ok()) return s;
    }
}

void lf_to_cr(unsigned char* p, size_t n) {
    replace_byte(p, n, '\n', '\r');
}

// Writes converted text, its LFs turned into CR: success, or the failure.
Status write_converted(OpenFork& file, std::string& text) {
    if (interrupted()) return own_failure("interrupted");
    lf_to_cr(reinterpret_cast<unsigned char*>(text.data()), text.size());
    if (Result<size_t> written = file.write(bytes_of(text.data(), text.size())); !written.ok())
        return written.status();
    return Status();
}

// Converts n bytes of host text at buf (the end of the text when n is 0) and
// writes them: success, or the failure (and *unconvertible when the text
// holds what the volume's script cannot).
Status convert_text_piece(OpenFork& file, TextConverter& conv, const unsigned char* buf, size_t n,
                          bool* unconvertible) {
    std::string out;
    bool ok = n ? conv.convert(std::string_view(reinterpret_cast<const char*>(buf), n), out)
                : conv.finish(out);
    if (!ok) {
        *unconvertible = true;
        return Status::made_failure(conv.error(), 0);
    }
    return write_converted(file, out);
}

// Copies the rest of the host file, read in text mode, into the data fork
// with every LF turned into CR, and its characters into the volume's script
// when the host's character set is converted: success, or the failure (and
// *unconvertible when a character has no form in the volume's script).
Status copy_text_data(int fd, OpenFork& file, bool* unconvertible) {
    HostReader reader;
    if (host_reader_attach(&reader, fd, true) != 0)
        return host_failure("error reading source file");
    Charset cs = charset_in_force();
    std::optional<TextConverter> conv;
    if (cs.converts()) conv.emplace(TextConverter::Direction::to_hfs, cs);
    Status result;
    auto buf = copy_buffer();
    for (;;) {
        long n = host_reader_read(&reader, buf.get(), COPY_CHUNK);
        if (n < 0) {
            result = host_failure("error reading source file");
            break;
        }
        if (n == 0) break;
        if (conv) {
            result =
                convert_text_piece(file, *conv, buf.get(), static_cast<size_t>(n), unconvertible);
        } else {
            lf_to_cr(buf.get(), static_cast<size_t>(n));
            result = write_piece(file, buf.get(), static_cast<size_t>(n));
        }
        if (!result.ok()) break;
    }
    if (result.ok() && conv) result = convert_text_piece(file, *conv, buf.get(), 0, unconvertible);
    host_reader_close(&reader);
    return result;
}

// Copies one MacBinary fork of length bytes with its padding to the current
// fork; the host file is read no further than the padding. Success, or the
// failure.
Status copy_macbinary_fork(int fd, OpenFork& file, uint32_t length) {
    size_t remaining = length;
    auto buf = copy_buffer();
    while (remaining > 0) {
        size_t chunk = remaining >= COPY_CHUNK
                           ? COPY_CHUNK
                           : (remaining + MACBINARY_PAD - 1) / MACBINARY_PAD * MACBINARY_PAD;
        long got = read_full(fd, buf.get(), chunk);
        if (got < 0) return host_failure("error reading data");
        size_t n = remaining < chunk ? remaining : chunk;
        // The file ends inside the fork; only the padding after the last
        // fork may be missing, as some writers leave it out.
        if (static_cast<size_t>(got) < n) return own_failure("error reading data");
        if (Status s = write_piece(file, buf.get(), n); !s.ok()) return s;
        remaining -= n;
    }
    return Status();
}

// Copies one BinHex fork of length bytes from the open stream and checks its
// CRC: success, or the failure.
Status copy_binhex_fork(BinHexDecoder& decoder, OpenFork& file, uint32_t length) {
    size_t remaining = length;
    auto buf = copy_buffer();
    while (remaining > 0) {
        size_t n = remaining < COPY_CHUNK ? remaining : COPY_CHUNK;
        if (Status s = binhex_decode(&decoder, buf.get(), n); !s.ok()) return s;
        if (Status s = write_piece(file, buf.get(), n); !s.ok()) return s;
        remaining -= n;
    }
    return binhex_decode_crc(&decoder);
}

// Sets the Finder flags (and, when with_dates, both dates) of the open file:
// success, or the failure.
Status set_finder_info(OpenFork& file, uint16_t fdflags, bool with_dates, uint32_t crdate,
                       uint32_t mddate) {
    Result<Entry> ent = file.stat();
    if (!ent.ok()) return ent.status();
    ent->finder_flags = fdflags;
    if (with_dates) {
        ent->created = host_time_from_mac(crdate);
        ent->modified = host_time_from_mac(mddate);
    }
    return file.set_attributes(*ent);
}

// A 4-byte code of a header, its bytes as they are.
FourCC make_code(const char* bytes) {
    return FourCC::of(std::string_view(bytes, 4));
}

// Copies a host file in as raw data or as text: success, or the failure.
Status copy_plain(char* path, VolumeRef vol, const HfsPlace& dest, bool text, CopyInNames* names) {
    std::string name;
    Result<int> source = open_host_source(path, &name, text ? ".txt" : nullptr);
    if (!source.ok()) return source.status();
    int fd = *source;
    // Raw data too long for a fork is refused before anything is written.
    HostStat st;
    bool regular = host_fstat(fd, &st) == 0 && st.is_regular;
    if (!text && regular && st.size > int64_t{FORK_MAX_LENGTH}) {
        host_close(fd);
        return Status::failure(FORK_TOO_LARGE, EFBIG);
    }
    // A named host file tells its length; as text it can only shrink (CR LF
    // becomes one CR) unless its characters are converted. Standard input
    // may have been read from already.
    NewForks forks;
    if (regular && strcmp(path, "-") != 0 && !(text && charset_in_force().converts()))
        forks = known_forks(static_cast<uint64_t>(st.size), 0);
    Result<OpenFork> made =
        create_hfs_dest(vol, dest, name.c_str(), text ? FourCC("TEXT") : FourCC("????"),
                        FourCC("UNIX"), forks, names);
    if (!made.ok()) {
        host_close(fd);
        return made.status();
    }
    OpenFork file = std::move(*made);
    bool unconvertible = false;
    Status result = text ? copy_text_data(fd, file, &unconvertible) : copy_raw_data(fd, file);
    std::optional<Entry> discard;
    if (unconvertible)
        if (Result<Entry> ent = file.stat(); ent.ok()) discard = *ent;
    result = finish_copyin(fd, std::move(file), result);
    // A text cut short at a character the volume cannot hold is no copy of
    // it; the copy has failed already, whatever the deletion gives.
    if (discard) static_cast<void>(vol.remove(discard->parent, discard->name.c_str()));
    return result;
}

}  // namespace

Status copyin_raw(char* path, VolumeRef vol, const HfsPlace& dest, CopyInNames* names) {
    return copy_plain(path, vol, dest, false, names);
}

Status copyin_text(char* path, VolumeRef vol, const HfsPlace& dest, CopyInNames* names) {
    return copy_plain(path, vol, dest, true, names);
}

Status copyin_macbinary(char* path, VolumeRef vol, const HfsPlace& dest, CopyInNames* names) {
    std::string unused;
    Result<int> source = open_host_source(path, &unused, ".bin");
    if (!source.ok()) return source.status();
    int fd = *source;
    unsigned char block[MACBINARY_HEADER_SIZE];
    long got = read_full(fd, block, sizeof block);
    Result<MacBinaryHeader> header =
        got == static_cast<long>(sizeof block) ? macbinary_decode(block)
        : got < 0 ? Result<MacBinaryHeader>(host_failure("error reading MacBinary file header"))
                  : Result<MacBinaryHeader>(own_failure("error reading MacBinary file header"));
    if (!header.ok()) {
        host_close(fd);
        return header.status();
    }
    make_single_name(header->name);
    Result<OpenFork> made = create_hfs_dest(vol, dest, header->name, make_code(header->type),
                                            make_code(header->creator),
                                            known_forks(header->dsize, header->rsize), names);
    if (!made.ok()) {
        host_close(fd);
        return made.status();
    }
    OpenFork file = std::move(*made);
    Status result = copy_macbinary_fork(fd, file, header->dsize);
    if (result.ok()) result = file.select(Fork::resource);
    if (result.ok()) result = copy_macbinary_fork(fd, file, header->rsize);
    if (result.ok())
        result = set_finder_info(file, header->fdflags & MACBINARY_FLAG_MASK, true, header->crdate,
                                 header->mddate);
    return finish_copyin(fd, std::move(file), result);
}

Status copyin_binhex(char* path, VolumeRef vol, const HfsPlace& dest, CopyInNames* names) {
    std::string unused;
    Result<int> source = open_host_source(path, &unused, ".hqx");
    if (!source.ok()) return source.status();
    int fd = *source;
    BinHexInput binhex;
    if (Status opened = binhex_input_open(&binhex, fd); !opened.ok()) {
        host_close(fd);
        return opened;
    }
    Result<BinHexHeader> header = binhex_read_header(&binhex.decoder);
    Result<OpenFork> made = header.status();
    if (header.ok()) {
        make_single_name(header->name);
        made = create_hfs_dest(vol, dest, header->name, make_code(header->type),
                               make_code(header->creator),
                               known_forks(header->dsize, header->rsize), names);
    }
    if (!made.ok()) {
        static_cast<void>(binhex_input_close(&binhex));
        host_close(fd);
        return made.status();
    }
    OpenFork file = std::move(*made);
    Status result = copy_binhex_fork(binhex.decoder, file, header->dsize);
    if (result.ok()) result = file.select(Fork::resource);
    if (result.ok()) result = copy_binhex_fork(binhex.decoder, file, header->rsize);
    Status closed = binhex_input_close(&binhex);
    if (result.ok()) result = closed;
    if (result.ok())
        result = set_finder_info(file, header->fdflags & BINHEX_FLAG_MASK, false, 0, 0);
    return finish_copyin(fd, std::move(file), result);
}

Result<int> copyin_open_source(char* path, std::string* name_out, const char* suffix) {
    return open_host_source(path, name_out, suffix);
}

Result<OpenFork> copyin_create_dest(VolumeRef vol, const HfsPlace& dest, const char* name,
                                    FourCC type, FourCC creator, const NewForks& forks,
                                    CopyInNames* names) {
    return create_hfs_dest(vol, dest, name, type, creator, forks, names);
}

Status copyin_finish(int fd, OpenFork file, Status result) {
    return finish_copyin(fd, std::move(file), result);
}

}  // namespace quivane
