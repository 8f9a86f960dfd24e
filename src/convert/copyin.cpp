// Copy-in conversions: a host file becomes an HFS file. Each opens the host
// file, creates the HFS file (replacing an older file of that name), fills
// its forks, sets the Finder information its format carries and closes both.
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "convert/binhex_header.h"
#include "convert/convert.h"
#include "convert/line_ends.h"
#include "convert/macbinary.h"
#include "hfs/format/volume_format.h"
#include "hfs/library.h"
#include "platform/charset.h"
#include "platform/host.h"
#include "platform/interrupt.h"
#include "util/codec.h"

namespace quivane {

const char* copyin_error = "no error";

namespace {

// Data moves through a buffer of each copy loop, one vl_write per fill. A
// multiple of the MacBinary padding, so a MacBinary chunk reads whole padded units.
constexpr size_t COPY_CHUNK = 128 * 1024;
static_assert(COPY_CHUNK % MACBINARY_PAD == 0);

std::unique_ptr<unsigned char[]> copy_buffer() {
    return std::make_unique_for_overwrite<unsigned char[]>(COPY_CHUNK);
}

// Text behind copyin_error when the message is made for the case.
std::string made_message;

// Finder flags taken over from a header: clear is-on-desk (0x0001),
// inited (0x0100) and changed (0x0200); BinHex also clears invisible (0x4000).
constexpr uint16_t MACBINARY_FLAG_MASK = 0xFCFE;
constexpr uint16_t BINHEX_FLAG_MASK = 0xBEFE;

// Leaves message in copyin_error: -1.
int fail(const char* message) {
    copyin_error = message;
    return -1;
}

// Passes the library's message on to copyin_error: -1.
int fail_library() {
    return fail(last_error_message);
}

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

// Leaves a message made for the case in copyin_error: -1.
int fail_with(std::string message) {
    made_message = std::move(message);
    return fail(made_message.c_str());
}

// Derives the HFS name from the host path into *name_out (see
// open_host_source): 0, or -1 with copyin_error set when the name has a
// character the volume's script lacks.
int derive_name(char* path, const char* suffix, std::string* name_out) {
    char* p = (path[0] && path[1] == ':') ? path + 2 : path;
    for (char* q = path; *q; q++)
        if (*q == '\\') *q = '/';
    if (const char* slash = strrchr(p, '/')) p = const_cast<char*>(slash + 1);
    std::string name = p;
    if (suffix)
        if (const char* at = strstr(p, suffix)) name.resize(static_cast<size_t>(at - p));
    for (char& c : name) {
        if (c == ':')
            c = '-';
        else if (c == '_')
            c = ' ';
    }
    Converted hfs = hfs_name_from_host(name, HFS_NAME_MAX);
    if (!hfs.ok()) {
        errno = 0;
        return fail_with(hfs.error);
    }
    *name_out = std::move(hfs.text);
    return 0;
}

// Opens the source ("-": standard input) and derives the HFS name from the
// path: a skipped drive prefix, the text after the last '/', cut at the
// first occurrence of suffix, at most 31 characters, ':' -> '-', '_' -> ' '.
// A descriptor, or -1 with copyin_error set.
int open_host_source(char* path, std::string* name_out, const char* suffix) {
    bool text = suffix && strcmp(suffix, ".txt") == 0;
    int fd;
    if (strcmp(path, "-") == 0) {
        fd = host_dup(0);
        if (fd < 0) return fail("error opening source file");
        if (!text && host_set_binary(fd) != 0) {
            host_close(fd);
            return fail("cannot change file mode");
        }
        name_out->clear();
        return fd;
    }
    fd = host_open(path, HOST_READ);
    if (fd < 0) return fail("error opening source file");
    // A host directory opens for reading here but is no file to copy.
    HostStat st;
    if (host_fstat(fd, &st) == 0 && st.is_directory) {
        host_close(fd);
        errno = EISDIR;
        return fail("error opening source file");
    }
    if (derive_name(path, suffix, name_out) != 0) {
        host_close(fd);
        return -1;
    }
    return fd;
}

// Puts the library's error state back after a call that must not change it.
struct SavedError {
    const char* message = last_error_message;
    int number = errno;
    void restore() const {
        last_error_message = message;
        errno = number;
    }
};

// Whether the place holds a file this run created: then copyin_error says so.
bool created_by_this_run(Volume* vol, const HfsPlace& at, const CopyInNames* names) {
    DirEntry old;
    if (!names || place_stat(vol, at, &old) != 0 || !names->created.count(old.cnid)) return false;
    errno = 0;
    fail_with("an earlier source of this copy became \"" + host_display(old.name) +
              "\"; not replaced");
    return true;
}

// Creates and opens the HFS file: in the directory dest names, under name;
// otherwise as dest itself. An older file of that name is deleted first,
// unless this run created it. The open file, or null with copyin_error set
// (and errno from the library).
File* create_hfs_dest(Volume* vol, const HfsPlace& dest, const char* name, const char* type,
                      const char* creator, CopyInNames* names) {
    DirEntry ent;
    HfsPlace at = dest;
    if (place_stat(vol, dest, &ent) == 0 && (ent.flags & ENTRY_DIRECTORY))
        at = HfsPlace(ent.cnid, name);
    if (created_by_this_run(vol, at, names)) return nullptr;
    // An older file that cannot go (a locked one) is reported as such.
    bool kept = false;
    if (place_delete(vol, at) == 0) {
        if (names) names->replaced = true;
        // Its blocks become free for the new file only once the medium
        // no longer needs them.
        if (names && names->delete_first && vl_commit_operation(vol) != 0) kept = true;
    } else if (errno == EPERM) {
        kept = true;
    }
    File* file = nullptr;
    if (!kept && place_create(vol, at, type, creator) == 0) file = place_open(vol, at);
    if (!file) {
        fail_library();
        return nullptr;
    }
    DirEntry made;
    if (names && vl_fstat(file, &made) == 0) names->created.insert(made.cnid);
    return file;
}

// Closes the HFS file (when there is one) and the descriptor; the first
// failure decides the message. The result.
int finish_copyin(int fd, File* file, int result) {
    if (file && vl_close(file) != 0 && result == 0) result = fail_library();
    if (host_close(fd) != 0 && result == 0) result = fail("error closing source file");
    return result;
}

// Writes n bytes of buf to the current fork: 0, or -1 with copyin_error.
int write_piece(File* file, const unsigned char* buf, size_t n) {
    if (interrupted()) return fail("interrupted");
    if (vl_write(file, buf, n) != static_cast<long>(n)) return fail_library();
    return 0;
}

// Copies the rest of the host file into the data fork, unchanged: 0, or -1
// with copyin_error set.
int copy_raw_data(int fd, File* file) {
    auto buf = copy_buffer();
    for (;;) {
        long n = host_read(fd, buf.get(), COPY_CHUNK);
        if (n < 0) return fail("error reading source file");
        if (n == 0) return 0;
        if (write_piece(file, buf.get(), static_cast<size_t>(n)) != 0) return -1;
    }
}

void lf_to_cr(unsigned char* p, size_t n) {
    replace_byte(p, n, '\n', '\r');
}

// Writes converted text, its LFs turned into CR: 0, or -1 with copyin_error.
int write_converted(File* file, std::string& text) {
    if (interrupted()) return fail("interrupted");
    lf_to_cr(reinterpret_cast<unsigned char*>(text.data()), text.size());
    if (vl_write(file, text.data(), text.size()) != static_cast<long>(text.size()))
        return fail_library();
    return 0;
}

// Converts n bytes of host text at buf (the end of the text when n is 0) and
// writes them: 0, or -1 with copyin_error set (and *unconvertible when the
// text holds what the volume's script cannot).
int convert_text_piece(File* file, TextConverter& conv, const unsigned char* buf, size_t n,
                       bool* unconvertible) {
    std::string out;
    bool ok = n ? conv.convert(std::string_view(reinterpret_cast<const char*>(buf), n), out)
                : conv.finish(out);
    if (!ok) {
        *unconvertible = true;
        errno = 0;
        return fail_with(conv.error());
    }
    return write_converted(file, out);
}

// Copies the rest of the host file, read in text mode, into the data fork
// with every LF turned into CR, and its characters into the volume's script
// when the host's character set is converted: 0, or -1 with copyin_error set
// (and *unconvertible when a character has no form in the volume's script).
int copy_text_data(int fd, File* file, bool* unconvertible) {
    HostReader reader;
    if (host_reader_attach(&reader, fd, true) != 0) return fail("error reading source file");
    Charset cs = charset_in_force();
    std::optional<TextConverter> conv;
    if (cs.converts()) conv.emplace(TextConverter::Direction::to_hfs, cs);
    int result = 0;
    auto buf = copy_buffer();
    for (;;) {
        long n = host_reader_read(&reader, buf.get(), COPY_CHUNK);
        if (n < 0) {
            result = fail("error reading source file");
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
        if (result != 0) break;
    }
    if (result == 0 && conv) result = convert_text_piece(file, *conv, buf.get(), 0, unconvertible);
    host_reader_close(&reader);
    return result;
}

// Copies one MacBinary fork of length bytes with its padding to the current
// fork; the host file is read no further than the padding. 0, or -1 with
// copyin_error set.
int copy_macbinary_fork(int fd, File* file, uint32_t length) {
    size_t remaining = length;
    auto buf = copy_buffer();
    while (remaining > 0) {
        size_t chunk = remaining >= COPY_CHUNK
                           ? COPY_CHUNK
                           : (remaining + MACBINARY_PAD - 1) / MACBINARY_PAD * MACBINARY_PAD;
        if (read_full(fd, buf.get(), chunk) != static_cast<long>(chunk))
            return fail("error reading data");
        size_t n = remaining < chunk ? remaining : chunk;
        if (write_piece(file, buf.get(), n) != 0) return -1;
        remaining -= n;
    }
    return 0;
}

// Copies one BinHex fork of length bytes from the open stream and checks its
// CRC: 0, or -1 with copyin_error set.
int copy_binhex_fork(HqxStream& hqx, File* file, uint32_t length) {
    size_t remaining = length;
    auto buf = copy_buffer();
    while (remaining > 0) {
        size_t n = remaining < COPY_CHUNK ? remaining : COPY_CHUNK;
        if (hqx_read(&hqx, buf.get(), n) != static_cast<long>(n)) return fail(hqx_error);
        if (write_piece(file, buf.get(), n) != 0) return -1;
        remaining -= n;
    }
    if (hqx_check_crc(&hqx) != 0) return fail(hqx_error);
    return 0;
}

// Sets the Finder flags (and, when with_dates, both dates) of the open file:
// 0, or -1 with copyin_error set.
int set_finder_info(File* file, uint16_t fdflags, bool with_dates, uint32_t crdate,
                    uint32_t mddate) {
    DirEntry ent;
    if (vl_fstat(file, &ent) != 0) return fail_library();
    ent.fdflags = fdflags;
    if (with_dates) {
        ent.crdate = host_time_from_mac(crdate);
        ent.mddate = host_time_from_mac(mddate);
    }
    if (vl_fsetattr(file, &ent) != 0) return fail_library();
    return 0;
}

// A 4-byte code as the terminated string vl_create takes.
struct Code {
    char text[5];
};

Code make_code(const char* bytes) {
    Code c{};
    memcpy(c.text, bytes, 4);
    return c;
}

// Deletes a file just made, keeping the error state: a text cut short at a
// character the volume cannot hold is no copy of it.
void discard_file(Volume* vol, const DirEntry& made) {
    SavedError saved;
    vl_delete_in(vol, made.parid, made.name);
    saved.restore();
}

// Copies a host file in as raw data or as text: 0, or -1 with copyin_error set.
int copy_plain(char* path, Volume* vol, const HfsPlace& dest, bool text, CopyInNames* names) {
    std::string name;
    int fd = open_host_source(path, &name, text ? ".txt" : nullptr);
    if (fd < 0) return -1;
    // Raw data too long for a fork is refused before anything is written.
    HostStat st;
    if (!text && host_fstat(fd, &st) == 0 && st.is_regular && st.size > int64_t{FORK_MAX_LENGTH}) {
        host_close(fd);
        return fail(FORK_TOO_LARGE);
    }
    File* file = create_hfs_dest(vol, dest, name.c_str(), text ? "TEXT" : "????", "UNIX", names);
    if (!file) {
        host_close(fd);
        return -1;
    }
    bool unconvertible = false;
    int result = text ? copy_text_data(fd, file, &unconvertible) : copy_raw_data(fd, file);
    DirEntry made;
    bool discard = unconvertible && vl_fstat(file, &made) == 0;
    result = finish_copyin(fd, file, result);
    if (discard) discard_file(vol, made);
    return result;
}

}  // namespace

int copyin_raw(char* path, Volume* vol, const HfsPlace& dest, CopyInNames* names) {
    return copy_plain(path, vol, dest, false, names);
}

int copyin_text(char* path, Volume* vol, const HfsPlace& dest, CopyInNames* names) {
    return copy_plain(path, vol, dest, true, names);
}

int copyin_macbinary(char* path, Volume* vol, const HfsPlace& dest, CopyInNames* names) {
    std::string unused;
    int fd = open_host_source(path, &unused, ".bin");
    if (fd < 0) return -1;
    unsigned char block[MACBINARY_HEADER_SIZE];
    MacBinaryHeader header;
    const char* problem = nullptr;
    if (read_full(fd, block, sizeof block) != static_cast<long>(sizeof block))
        problem = "error reading MacBinary file header";
    else
        problem = macbinary_decode(block, &header);
    if (problem) {
        fail(problem);
        host_close(fd);
        return -1;
    }
    make_single_name(header.name);
    File* file = create_hfs_dest(vol, dest, header.name, make_code(header.type).text,
                                 make_code(header.creator).text, names);
    if (!file) {
        host_close(fd);
        return -1;
    }
    int result = copy_macbinary_fork(fd, file, header.dsize);
    if (result == 0 && vl_setfork(file, 1) != 0) result = fail_library();
    if (result == 0) result = copy_macbinary_fork(fd, file, header.rsize);
    if (result == 0)
        result = set_finder_info(file, header.fdflags & MACBINARY_FLAG_MASK, true, header.crdate,
                                 header.mddate);
    return finish_copyin(fd, file, result);
}

int copyin_binhex(char* path, Volume* vol, const HfsPlace& dest, CopyInNames* names) {
    std::string unused;
    int fd = open_host_source(path, &unused, ".hqx");
    if (fd < 0) return -1;
    HqxStream hqx;
    if (hqx_open_read(&hqx, fd) != 0) {
        fail(hqx_error);
        host_close(fd);
        return -1;
    }
    BinHexHeader header;
    File* file = nullptr;
    if (const char* problem = binhex_read_header(&hqx, &header)) {
        fail(problem);
    } else {
        make_single_name(header.name);
        file = create_hfs_dest(vol, dest, header.name, make_code(header.type).text,
                               make_code(header.creator).text, names);
    }
    if (!file) {
        hqx_close_read(&hqx);
        host_close(fd);
        return -1;
    }
    int result = copy_binhex_fork(hqx, file, header.dsize);
    if (result == 0 && vl_setfork(file, 1) != 0) result = fail_library();
    if (result == 0) result = copy_binhex_fork(hqx, file, header.rsize);
    if (hqx_close_read(&hqx) != 0 && result == 0) result = fail(hqx_error);
    if (result == 0) result = set_finder_info(file, header.fdflags & BINHEX_FLAG_MASK, false, 0, 0);
    return finish_copyin(fd, file, result);
}

int copyin_open_source(char* path, std::string* name_out, const char* suffix) {
    return open_host_source(path, name_out, suffix);
}

File* copyin_create_dest(Volume* vol, const HfsPlace& dest, const char* name, const char* type,
                         const char* creator, CopyInNames* names) {
    return create_hfs_dest(vol, dest, name, type, creator, names);
}

int copyin_finish(int fd, File* file, int result) {
    return finish_copyin(fd, file, result);
}

}  // namespace quivane
