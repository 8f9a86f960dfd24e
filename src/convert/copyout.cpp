// Copy-out conversions: an HFS file becomes a host file. Each opens the HFS
// file, opens (creates or truncates) the host file, writes it and closes both.
#include <algorithm>
#include <cerrno>
#include <climits>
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

// Data moves through a buffer of each copy loop, one read of the fork and
// one host write per fill: 1 MiB takes a tenth less time than 128 KiB for a large
// file, in fewer system calls.
constexpr size_t COPY_CHUNK = 1024 * 1024;

std::unique_ptr<unsigned char[]> copy_buffer() {
    return std::make_unique_for_overwrite<unsigned char[]>(COPY_CHUNK);
}

// Opens the HFS file and derives the host name from its name, in the host's
// characters: ' ' -> '_', '/' -> ':' (as macOS shows an HFS name, and as
// tree copies name files), then the extension. The open file, or the
// failure.
Result<OpenFork> open_hfs_source(VolumeRef vol, const HfsPlace& path, std::string* name_out,
                                 const char* extension) {
    Result<OpenFork> file = place_open(vol, path);
    if (!file.ok()) return file;
    Result<Entry> ent = file->stat();
    if (!ent.ok()) return ent.status();
    // The name up to a NUL in it, as a path would name the file.
    Converted host = host_name_from_hfs(std::string_view(ent->name.c_str()));
    if (!host.ok()) return Status::made_failure(std::move(host.error), 0);
    std::string& host_name = *name_out;
    host_name = std::move(host.text);
    for (char& c : host_name) {
        if (c == ' ')
            c = '_';
        else if (c == '/')
            c = ':';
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
// is only ever a file name there. A descriptor, or the failure.
Result<int> open_host_dest(VolumeRef vol, const char* dest, const char* name, CopyOutNames* names) {
    if (strcmp(dest, "-") == 0) {
        int fd = host_dup(1);
        if (fd < 0) return host_failure("error opening destination file");
        host_set_binary(fd);
        return fd;
    }
    char absolute[PATH_MAX];
    if (dest[0] == '/') {
        if (strlen(dest) >= PATH_MAX)
            return Status::failure("error making absolute pathname", ENAMETOOLONG);
        strcpy(absolute, dest);
    } else {
        char cwd[PATH_MAX];
        if (!host_getcwd(cwd, sizeof cwd)) return host_failure("error making absolute pathname");
        if (!join_path(absolute, cwd, dest))
            return Status::failure("error making absolute pathname", ENAMETOOLONG);
    }
    HostStat st;
    char target[PATH_MAX];
    const char* path = absolute;
    if (host_stat(absolute, &st) == 0 && st.is_directory) {
        if (!join_path(target, absolute, name))
            return Status::failure("error opening destination file", ENAMETOOLONG);
        path = target;
    }
    if (vol.is_medium(path))
        return Status::failure("destination is the medium of a mounted volume", EBUSY);
    if (names && names->written.count(path))
        return Status::made_failure(
            std::string("an earlier source of this copy became \"") + path + "\"; not overwritten",
            0);
    int fd = host_open(path, HOST_WRITE | HOST_CREATE | HOST_TRUNCATE);
    if (fd < 0) return host_failure("error opening destination file");
    if (names) names->written.insert(path);
    return fd;
}

// Closes the descriptor, then the HFS file; the first failure decides the
// outcome. The outcome.
Status finish_copyout(OpenFork file, int fd, Status result) {
    if (host_close(fd) != 0 && result.ok()) result = host_failure("error closing destination file");
    if (Status closed = std::move(file).close(); !closed.ok() && result.ok()) result = closed;
    return result;
}

// Writes all n bytes to the host file: success, or the failure.
Status write_host(int fd, const void* data, size_t n) {
    if (host_write(fd, data, n) != static_cast<long>(n)) return host_failure("error writing data");
    return Status();
}

// Converts n bytes of text at buf (the end of the text when n is 0) to the
// host's characters and writes them: success, or the failure.
Status write_converted(int fd, TextConverter& conv, const unsigned char* buf, size_t n) {
    std::string out;
    bool ok = n ? conv.convert(std::string_view(reinterpret_cast<const char*>(buf), n), out)
                : conv.finish(out);
    if (!ok) return Status::made_failure(conv.error(), 0);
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
        std::make_unique_for_overwrite<unsigned char[]>(COPY_CHUNK + OpenFork::block_size);
    size_t waiting = 0;
};

// Appends n bytes to the waiting ones, writing out each full buffer:
// success, or the failure.
Status put_waiting(HostOut& out, const unsigned char* p, size_t n) {
    while (n > 0) {
        size_t take = std::min(n, COPY_CHUNK - out.waiting);
        std::memcpy(out.buf.get() + out.waiting, p, take);
        out.waiting += take;
        p += take;
        n -= take;
        if (out.waiting == COPY_CHUNK) {
            if (Status s = write_host(out.fd, out.buf.get(), COPY_CHUNK); !s.ok()) return s;
            out.waiting = 0;
        }
    }
    return Status();
}

// Writes a full buffer when the waiting bytes fill one, keeping the bytes
// past it waiting: success, or the failure.
Status write_full(HostOut& out) {
    if (out.waiting < COPY_CHUNK) return Status();
    if (Status s = write_host(out.fd, out.buf.get(), COPY_CHUNK); !s.ok()) return s;
    out.waiting -= COPY_CHUNK;
    std::memmove(out.buf.get(), out.buf.get() + COPY_CHUNK, out.waiting);
    return Status();
}

// Writes the waiting bytes: success, or the failure.
Status flush_waiting(HostOut& out) {
    size_t n = out.waiting;
    out.waiting = 0;
    return n ? write_host(out.fd, out.buf.get(), n) : Status();
}

// Copies the current fork to the host file, padded with zeros to a multiple
// of pad bytes (pad 0: no padding); with text, every CR becomes LF and the
// characters are converted when the host's character set is. Plain data
// joins the waiting bytes and leaves its last partial buffer waiting.
// Success, or the failure.
Status copy_fork_to_host(OpenFork& file, HostOut& out, uint32_t pad, bool text) {
    uint64_t total = 0;
    std::optional<TextConverter> conv;
    Charset cs = charset_in_force();
    if (text && cs.converts()) conv.emplace(TextConverter::Direction::to_host, cs);
    if (conv)
        if (Status s = flush_waiting(out); !s.ok()) return s;
    for (;;) {
        if (interrupted()) return own_failure("interrupted");
        unsigned char* at = out.buf.get() + out.waiting;
        size_t room = COPY_CHUNK - out.waiting;
        constexpr size_t block = OpenFork::block_size;
        Result<size_t> read = file.read(room_of(at, room + (block - room % block) % block));
        if (!read.ok()) return read.status();
        size_t n = *read;
        if (n == 0) break;
        if (text) replace_byte(at, n, '\r', '\n');
        Status s;
        if (conv) {
            s = write_converted(out.fd, *conv, at, n);
        } else {
            out.waiting += n;
            s = write_full(out);
        }
        if (!s.ok()) return s;
        total += n;
    }
    if (conv)
        if (Status s = write_converted(out.fd, *conv, out.buf.get(), 0); !s.ok()) return s;
    if (pad && total % pad) {
        static const unsigned char zeros[MACBINARY_PAD] = {};
        return put_waiting(out, zeros, pad - total % pad);
    }
    return Status();
}

// Copies the current fork into the open stream and ends its section:
// success, or the failure.
Status copy_fork_to_hqx(BinHexEncoder& encoder, OpenFork& file) {
    auto buf = copy_buffer();
    for (;;) {
        if (interrupted()) return own_failure("interrupted");
        Result<size_t> read = file.read(room_of(buf.get(), COPY_CHUNK));
        if (!read.ok()) return read.status();
        size_t n = *read;
        if (n == 0) break;
        if (Status s = binhex_encode(&encoder, buf.get(), n); !s.ok()) return s;
    }
    return binhex_encode_crc(&encoder);
}

// The fork lengths no HFS file can have, which the formats' headers could
// not carry either.
Status check_fork_lengths(const Entry& ent) {
    if (ent.data_size > FORK_MAX_LENGTH || ent.resource_size > FORK_MAX_LENGTH)
        return Status::failure(FORK_TOO_LARGE, EFBIG);
    return Status();
}

// The writers put the open HFS file into the host file in their format:
// each returns success or the failure.
Status write_macbinary(OpenFork& file, int fd) {
    Result<Entry> found = file.stat();
    if (!found.ok()) return found.status();
    const Entry& ent = *found;
    if (Status s = check_fork_lengths(ent); !s.ok()) return s;
    MacBinaryHeader header{};
    memcpy(header.name, ent.name.c_str(), strlen(ent.name.c_str()));
    memcpy(header.type, ent.type.bytes.data(), 4);
    memcpy(header.creator, ent.creator.bytes.data(), 4);
    header.fdflags = ent.finder_flags;
    header.dsize = ent.data_size;
    header.rsize = ent.resource_size;
    header.crdate = mac_time_from_host(ent.created);
    header.mddate = mac_time_from_host(ent.modified);
    unsigned char block[MACBINARY_HEADER_SIZE];
    macbinary_encode(&header, block);
    HostOut out{fd};
    if (Status s = put_waiting(out, block, sizeof block); !s.ok()) return s;
    if (Status s = copy_fork_to_host(file, out, MACBINARY_PAD, false); !s.ok()) return s;
    if (Status s = file.select(Fork::resource); !s.ok()) return s;
    if (Status s = copy_fork_to_host(file, out, MACBINARY_PAD, false); !s.ok()) return s;
    return flush_waiting(out);
}

Status write_binhex(OpenFork& file, int fd) {
    BinHexOutput binhex;
    if (Status s = binhex_output_open(&binhex, fd); !s.ok()) return s;
    Result<Entry> found = file.stat();
    Status result = found.status();
    if (result.ok()) result = check_fork_lengths(*found);
    if (result.ok()) {
        const Entry& ent = *found;
        BinHexHeader header{};
        memcpy(header.name, ent.name.c_str(), strlen(ent.name.c_str()));
        memcpy(header.type, ent.type.bytes.data(), 4);
        memcpy(header.creator, ent.creator.bytes.data(), 4);
        header.fdflags = ent.finder_flags;
        header.dsize = ent.data_size;
        header.rsize = ent.resource_size;
        result = binhex_write_header(&binhex.encoder, &header);
    }
    if (result.ok()) result = copy_fork_to_hqx(binhex.encoder, file);
    if (result.ok()) result = file.select(Fork::resource);
    if (result.ok()) result = copy_fork_to_hqx(binhex.encoder, file);
    Status closed = binhex_output_close(&binhex);
    return result.ok() ? closed : result;
}

using Writer = Status (*)(OpenFork& file, int fd);

Status write_text(OpenFork& file, int fd) {
    host_set_text(fd);
    HostOut out{fd};
    if (Status s = copy_fork_to_host(file, out, 0, true); !s.ok()) return s;
    return flush_waiting(out);
}

Status write_raw(OpenFork& file, int fd) {
    HostOut out{fd};
    if (Status s = copy_fork_to_host(file, out, 0, false); !s.ok()) return s;
    return flush_waiting(out);
}

// Copies the HFS file path out to dest through writer: success, or the
// failure.
Status copy_out(VolumeRef vol, const HfsPlace& path, const char* dest, const char* extension,
                Writer writer, CopyOutNames* names) {
    std::string name;
    Result<OpenFork> source = open_hfs_source(vol, path, &name, extension);
    if (!source.ok()) return source.status();
    OpenFork& file = *source;
    Result<int> fd = open_host_dest(vol, dest, name.c_str(), names);
    if (!fd.ok()) return fd.status();
    Status written = writer(file, *fd);
    return finish_copyout(std::move(file), *fd, written);
}

}  // namespace

Status copyout_macbinary(VolumeRef vol, const HfsPlace& path, const char* dest,
                         CopyOutNames* names) {
    return copy_out(vol, path, dest, ".bin", write_macbinary, names);
}

Status copyout_binhex(VolumeRef vol, const HfsPlace& path, const char* dest, CopyOutNames* names) {
    return copy_out(vol, path, dest, ".hqx", write_binhex, names);
}

Status copyout_text(VolumeRef vol, const HfsPlace& path, const char* dest, CopyOutNames* names) {
    return copy_out(vol, path, dest, ".txt", write_text, names);
}

Status copyout_raw(VolumeRef vol, const HfsPlace& path, const char* dest, CopyOutNames* names) {
    return copy_out(vol, path, dest, nullptr, write_raw, names);
}

Result<OpenFork> copyout_open_source(VolumeRef vol, const HfsPlace& path, std::string* name_out,
                                     const char* extension) {
    return open_hfs_source(vol, path, name_out, extension);
}

Result<int> copyout_open_dest(VolumeRef vol, const char* dest, const char* name,
                              CopyOutNames* names) {
    return open_host_dest(vol, dest, name, names);
}

Status copyout_finish(OpenFork file, int fd, Status result) {
    return finish_copyout(std::move(file), fd, result);
}

}  // namespace quivane
