// Copy-out conversions: an HFS file becomes a host file. Each opens the HFS
// file, opens (creates or truncates) the host file, writes it and closes both.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "convert/binhex_header.h"
#include "convert/convert.h"
#include "convert/line_ends.h"
#include "convert/macbinary.h"
#include "hfs/format/volume_format.h"
#include "hfs/io/block_cache.h"
#include "hfs/library.h"
#include "platform/charset.h"
#include "platform/host.h"
#include "platform/interrupt.h"
#include "util/codec.h"

namespace quivane {

const char* copyout_error = "no error";

namespace {

// Data moves through a buffer of each copy loop, one vl_read and one host
// write per fill.
constexpr size_t COPY_CHUNK = 128 * 1024;

std::unique_ptr<unsigned char[]> copy_buffer() {
    return std::make_unique_for_overwrite<unsigned char[]>(COPY_CHUNK);
}

// Text behind copyout_error when the message is made for the case.
std::string made_message;

// Leaves message in copyout_error: -1.
int fail(const char* message) {
    copyout_error = message;
    return -1;
}

// Passes the library's message on to copyout_error: -1.
int fail_library() {
    return fail(last_error_message);
}

// Leaves a message made for the case in copyout_error: -1 (errno 0).
int fail_with(std::string message) {
    made_message = std::move(message);
    errno = 0;
    return fail(made_message.c_str());
}

// Opens the HFS file and derives the host name from its name, in the host's
// characters: ' ' -> '_', '/' -> '-', then the extension. The open file, or
// null with copyout_error set.
File* open_hfs_source(Volume* vol, const HfsPlace& path, std::string* name_out,
                      const char* extension) {
    File* file = place_open(vol, path);
    if (!file) {
        fail_library();
        return nullptr;
    }
    DirEntry ent;
    if (vl_fstat(file, &ent) != 0) {
        fail_library();
        vl_close(file);
        return nullptr;
    }
    Converted host = host_name_from_hfs(std::string_view(ent.name, strnlen(ent.name, 31)));
    if (!host.ok()) {
        fail_with(host.error);
        vl_close(file);
        return nullptr;
    }
    std::string& host_name = *name_out;
    host_name = std::move(host.text);
    for (char& c : host_name) {
        if (c == ' ')
            c = '_';
        else if (c == '/')
            c = '-';
    }
    if (extension) host_name += extension;
    return file;
}

// Joins a and b with '/' into out (PATH_MAX bytes): false when too long.
bool join_path(char* out, const char* a, const char* b) {
    size_t la = strlen(a), lb = strlen(b);
    bool slash = la > 0 && a[la - 1] != '/';
    if (la + slash + lb + 1 > PATH_MAX) return false;
    memcpy(out, a, la);
    if (slash) out[la++] = '/';
    memcpy(out + la, b, lb + 1);
    return true;
}

// Opens the host destination for writing: "-" is standard output; an
// existing directory receives the file under name; anything else is the
// file itself, created or truncated. The file is opened by its full path in
// the directory, so the working directory never changes and a derived name
// is only ever a file name there. A descriptor, or -1 with copyout_error set.
int open_host_dest(const char* dest, const char* name, CopyOutNames* names) {
    if (strcmp(dest, "-") == 0) {
        int fd = host_dup(1);
        if (fd < 0) return fail("error opening destination file");
        host_set_binary(fd);
        return fd;
    }
    char absolute[PATH_MAX];
    if (dest[0] == '/') {
        if (strlen(dest) >= PATH_MAX) return fail("error making absolute pathname");
        strcpy(absolute, dest);
    } else {
        char cwd[PATH_MAX];
        if (!host_getcwd(cwd, sizeof cwd) || !join_path(absolute, cwd, dest))
            return fail("error making absolute pathname");
    }
    HostStat st;
    char target[PATH_MAX];
    const char* path = absolute;
    if (host_stat(absolute, &st) == 0 && st.is_directory) {
        if (!join_path(target, absolute, name)) return fail("error opening destination file");
        path = target;
    }
    if (vl_is_medium(path)) {
        errno = EBUSY;
        return fail("destination is the medium of a mounted volume");
    }
    if (names && names->written.count(path))
        return fail_with(std::string("an earlier source of this copy became \"") + path +
                         "\"; not overwritten");
    int fd = host_open(path, HOST_WRITE | HOST_CREATE | HOST_TRUNCATE);
    if (fd < 0) return fail("error opening destination file");
    if (names) names->written.insert(path);
    return fd;
}

// Closes the descriptor, then the HFS file; the first failure decides the
// message. The result.
int finish_copyout(File* file, int fd, int result) {
    if (host_close(fd) != 0 && result == 0) result = fail("error closing destination file");
    if (vl_close(file) != 0 && result == 0) result = fail_library();
    return result;
}

// Writes all n bytes to the host file: 0, or -1 with copyout_error set.
int write_host(int fd, const void* data, size_t n) {
    if (host_write(fd, data, n) != static_cast<long>(n)) return fail("error writing data");
    return 0;
}

// Converts n bytes of text at buf (the end of the text when n is 0) to the
// host's characters and writes them: 0, or -1 with copyout_error set.
int write_converted(int fd, TextConverter& conv, const unsigned char* buf, size_t n) {
    std::string out;
    bool ok = n ? conv.convert(std::string_view(reinterpret_cast<const char*>(buf), n), out)
                : conv.finish(out);
    if (!ok) return fail_with(conv.error());
    return write_host(fd, out.data(), out.size());
}

// The host file's bytes on their way out: the first `waiting` bytes of buf
// still wait to be written. A MacBinary header and the padding after a fork
// share a write with the data after them, so that every write but the last
// fills the buffer and starts where the one before ended, on a multiple of
// its size: the host then fills whole pages. Reads from the fork stay on
// whole volume blocks even when waiting bytes put them off the buffer's
// start: a read may run up to a block past the buffer's size, and what lies
// beyond it moves to the front once the full buffer is written. Cut to the
// buffer instead, every read would end in a part of a block, read again
// through the block cache on its own system call.
struct HostOut {
    int fd;
    std::unique_ptr<unsigned char[]> buf =
        std::make_unique_for_overwrite<unsigned char[]>(COPY_CHUNK + BLOCK_SIZE);
    size_t waiting = 0;
};

// Appends n bytes to the waiting ones, writing out each full buffer: 0, or
// -1 with copyout_error set.
int put_waiting(HostOut& out, const unsigned char* p, size_t n) {
    while (n > 0) {
        size_t take = std::min(n, COPY_CHUNK - out.waiting);
        std::memcpy(out.buf.get() + out.waiting, p, take);
        out.waiting += take;
        p += take;
        n -= take;
        if (out.waiting == COPY_CHUNK) {
            if (write_host(out.fd, out.buf.get(), COPY_CHUNK) != 0) return -1;
            out.waiting = 0;
        }
    }
    return 0;
}

// Writes a full buffer when the waiting bytes fill one, keeping the bytes
// past it waiting: 0, or -1 with copyout_error set.
int write_full(HostOut& out) {
    if (out.waiting < COPY_CHUNK) return 0;
    if (write_host(out.fd, out.buf.get(), COPY_CHUNK) != 0) return -1;
    out.waiting -= COPY_CHUNK;
    std::memmove(out.buf.get(), out.buf.get() + COPY_CHUNK, out.waiting);
    return 0;
}

// Writes the waiting bytes: 0, or -1 with copyout_error set.
int flush_waiting(HostOut& out) {
    size_t n = out.waiting;
    out.waiting = 0;
    return n ? write_host(out.fd, out.buf.get(), n) : 0;
}

// Copies the current fork to the host file, padded with zeros to a multiple
// of pad bytes (pad 0: no padding); with text, every CR becomes LF and the
// characters are converted when the host's character set is. Plain data
// joins the waiting bytes and leaves its last partial buffer waiting.
int copy_fork_to_host(File* file, HostOut& out, uint32_t pad, bool text) {
    uint64_t total = 0;
    std::optional<TextConverter> conv;
    Charset cs = charset_in_force();
    if (text && cs.converts()) conv.emplace(TextConverter::Direction::to_host, cs);
    if (conv && flush_waiting(out) != 0) return -1;
    for (;;) {
        if (interrupted()) return fail("interrupted");
        unsigned char* at = out.buf.get() + out.waiting;
        size_t room = COPY_CHUNK - out.waiting;
        long n = vl_read(file, at, room + (BLOCK_SIZE - room % BLOCK_SIZE) % BLOCK_SIZE);
        if (n < 0) return fail_library();
        if (n == 0) break;
        if (text) replace_byte(at, static_cast<size_t>(n), '\r', '\n');
        if (conv) {
            if (write_converted(out.fd, *conv, at, static_cast<size_t>(n)) != 0) return -1;
        } else {
            out.waiting += static_cast<size_t>(n);
            if (write_full(out) != 0) return -1;
        }
        total += static_cast<uint64_t>(n);
    }
    if (conv && write_converted(out.fd, *conv, out.buf.get(), 0) != 0) return -1;
    if (pad && total % pad) {
        static const unsigned char zeros[MACBINARY_PAD] = {};
        return put_waiting(out, zeros, pad - total % pad);
    }
    return 0;
}

// Copies the current fork into the open stream and ends its section: 0, or
// -1 with copyout_error set.
int copy_fork_to_hqx(HqxStream& hqx, File* file) {
    auto buf = copy_buffer();
    for (;;) {
        if (interrupted()) return fail("interrupted");
        long n = vl_read(file, buf.get(), COPY_CHUNK);
        if (n < 0) return fail_library();
        if (n == 0) break;
        if (hqx_write(&hqx, buf.get(), static_cast<size_t>(n)) != 0) return fail(hqx_error);
    }
    if (hqx_write_crc(&hqx) != 0) return fail(hqx_error);
    return 0;
}

// The writers put the open HFS file into the host file in their format:
// each returns 0, or -1 with copyout_error set.
int write_macbinary(File* file, int fd) {
    DirEntry ent;
    if (vl_fstat(file, &ent) != 0) return fail_library();
    if (ent.dsize > FORK_MAX_LENGTH || ent.rsize > FORK_MAX_LENGTH) return fail(FORK_TOO_LARGE);
    MacBinaryHeader header{};
    memcpy(header.name, ent.name, strnlen(ent.name, 31));
    memcpy(header.type, ent.type, 4);
    memcpy(header.creator, ent.creator, 4);
    header.fdflags = ent.fdflags;
    header.dsize = ent.dsize;
    header.rsize = ent.rsize;
    header.crdate = mac_time_from_host(ent.crdate);
    header.mddate = mac_time_from_host(ent.mddate);
    unsigned char block[MACBINARY_HEADER_SIZE];
    macbinary_encode(&header, block);
    HostOut out{fd};
    if (put_waiting(out, block, sizeof block) != 0) return -1;
    if (copy_fork_to_host(file, out, MACBINARY_PAD, false) != 0) return -1;
    if (vl_setfork(file, 1) != 0) return fail_library();
    if (copy_fork_to_host(file, out, MACBINARY_PAD, false) != 0) return -1;
    return flush_waiting(out);
}

int write_binhex(File* file, int fd) {
    HqxStream hqx;
    if (hqx_open_write(&hqx, fd) != 0) return fail(hqx_error);
    int result = 0;
    DirEntry ent;
    if (vl_fstat(file, &ent) != 0) result = fail_library();
    if (result == 0 && (ent.dsize > FORK_MAX_LENGTH || ent.rsize > FORK_MAX_LENGTH))
        result = fail(FORK_TOO_LARGE);
    if (result == 0) {
        BinHexHeader header{};
        memcpy(header.name, ent.name, strnlen(ent.name, 31));
        memcpy(header.type, ent.type, 4);
        memcpy(header.creator, ent.creator, 4);
        header.fdflags = ent.fdflags;
        header.dsize = ent.dsize;
        header.rsize = ent.rsize;
        if (binhex_write_header(&hqx, &header) != 0) result = fail(hqx_error);
    }
    if (result == 0) result = copy_fork_to_hqx(hqx, file);
    if (result == 0 && vl_setfork(file, 1) != 0) result = fail_library();
    if (result == 0) result = copy_fork_to_hqx(hqx, file);
    if (hqx_close_write(&hqx) != 0 && result == 0) result = fail(hqx_error);
    return result;
}

using Writer = int (*)(File* file, int fd);

int write_text(File* file, int fd) {
    host_set_text(fd);
    HostOut out{fd};
    if (copy_fork_to_host(file, out, 0, true) != 0) return -1;
    return flush_waiting(out);
}

int write_raw(File* file, int fd) {
    HostOut out{fd};
    if (copy_fork_to_host(file, out, 0, false) != 0) return -1;
    return flush_waiting(out);
}

// Copies the HFS file path out to dest through writer: 0, or -1 with
// copyout_error set.
int copy_out(Volume* vol, const HfsPlace& path, const char* dest, const char* extension,
             Writer writer, CopyOutNames* names) {
    std::string name;
    File* file = open_hfs_source(vol, path, &name, extension);
    if (!file) return -1;
    int fd = open_host_dest(dest, name.c_str(), names);
    if (fd < 0) {
        vl_close(file);
        return -1;
    }
    return finish_copyout(file, fd, writer(file, fd));
}

}  // namespace

int copyout_macbinary(Volume* vol, const HfsPlace& path, const char* dest, CopyOutNames* names) {
    return copy_out(vol, path, dest, ".bin", write_macbinary, names);
}

int copyout_binhex(Volume* vol, const HfsPlace& path, const char* dest, CopyOutNames* names) {
    return copy_out(vol, path, dest, ".hqx", write_binhex, names);
}

int copyout_text(Volume* vol, const HfsPlace& path, const char* dest, CopyOutNames* names) {
    return copy_out(vol, path, dest, ".txt", write_text, names);
}

int copyout_raw(Volume* vol, const HfsPlace& path, const char* dest, CopyOutNames* names) {
    return copy_out(vol, path, dest, nullptr, write_raw, names);
}

File* copyout_open_source(Volume* vol, const HfsPlace& path, std::string* name_out,
                          const char* extension) {
    return open_hfs_source(vol, path, name_out, extension);
}

int copyout_open_dest(const char* dest, const char* name, CopyOutNames* names) {
    return open_host_dest(dest, name, names);
}

int copyout_finish(File* file, int fd, int result) {
    return finish_copyout(file, fd, result);
}

}  // namespace quivane
