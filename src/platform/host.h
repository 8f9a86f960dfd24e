// The host layer: every call the program makes on host files and media goes
// through here. Offsets are 64-bit. The system calls know only binary mode;
// text mode is emulated by the buffered reader and writer below: reading in
// text mode turns CR LF into LF, writing in text mode writes LF unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

namespace quivane {

enum : int {
    HOST_READ = 1,        // open for reading
    HOST_WRITE = 2,       // open for writing
    HOST_CREATE = 4,      // create when missing (mode 0666 less the umask)
    HOST_TRUNCATE = 8,    // truncate to length 0
    HOST_EXCLUSIVE = 16,  // with HOST_CREATE: fail (EEXIST) when it exists
};

enum : int { HOST_SEEK_SET = 0, HOST_SEEK_CUR = 1, HOST_SEEK_END = 2 };

// Unbuffered descriptor calls; each returns -1 with errno on failure and is
// retried when interrupted by a signal, except a read waiting for input,
// which the signal ends (EINTR).
int host_open(const char* path, int flags);                        // a descriptor
int host_close(int fd);                                            // 0
long host_read(int fd, void* buf, size_t count);                   // bytes read, 0 at the end
long host_write(int fd, const void* buf, size_t count);            // count, writing it all
long host_pread(int fd, void* buf, size_t count, int64_t offset);  // bytes read
long host_pwrite(int fd, const void* buf, size_t count, int64_t offset);  // count
int64_t host_seek(int fd, int64_t offset, int whence);                    // the new offset
int host_truncate(int fd, int64_t length);                                // 0
int host_dup(int fd);                                                     // a new descriptor
// A file held in memory alone, with no name in any directory, readable
// and writable by this process only: a descriptor, or -1 with errno.
int host_memory_file(const char* name);

// Makes sure descriptors 0, 1 and 2 are open, so that no file opened later
// takes their place and receives what is meant for standard output or
// error: a closed one is opened on the null device, read-only, so that
// writes to it still fail. 0, or -1 with errno.
int host_protect_standard_descriptors();

// Descriptor mode switches: on this host every descriptor is binary, so both
// succeed (0) without effect; text conversion is the buffered layer's job.
int host_set_binary(int fd);
int host_set_text(int fd);

struct HostStat {
    int64_t size;
    time_t mtime;
    bool is_directory;
    bool is_regular;
    bool is_device;  // block or character device
};

int host_stat(const char* path, HostStat* st);  // 0, or -1 with errno
int host_fstat(int fd, HostStat* st);           // 0, or -1 with errno
bool host_is_terminal(int fd);
int host_unlink(const char* path);  // 0, or -1 with errno

// The working directory, written to buf (size bytes): buf, or null with errno.
char* host_getcwd(char* buf, size_t size);
// The absolute path of an existing file with every "..", "." and symbolic
// link resolved, so that two spellings of one file compare equal; empty
// with errno when it cannot be resolved.
std::string host_absolute_path(const char* path);

// Raw drives: this host has none. A bare drive letter such as "A:" is an
// ordinary path.
bool host_is_raw_drive(const char* path);

// Buffered reading and writing of host files, binary or text.
enum : size_t { HOST_BUFFER_SIZE = 65536 };

struct HostReader {
    int fd;                                // -1 when closed
    bool text;                             // CR LF arrives as LF
    bool owns_fd;                          // close fd at host_reader_close
    bool at_end;                           // the descriptor reported its end
    int error;                             // errno of a failed read: every later read fails with it
    std::unique_ptr<unsigned char[]> buf;  // HOST_BUFFER_SIZE bytes
    size_t pos;                            // next unread byte in buf
    size_t len;                            // bytes valid in buf
};

// Opens path for reading: 0, or -1 with errno.
int host_reader_open(HostReader* r, const char* path, bool text);
// Reads from an open descriptor (not closed by host_reader_close): 0, or -1 (ENOMEM).
int host_reader_attach(HostReader* r, int fd, bool text);
// Up to count bytes (fewer only at the end): the number read, 0 at the end, -1 with errno.
long host_reader_read(HostReader* r, void* dst, size_t count);
// The next byte, -1 at the end, -2 on a read error (errno set).
int host_reader_getc(HostReader* r);
// Frees the buffer and closes what it opened: 0, or -1 with errno.
int host_reader_close(HostReader* r);

struct HostWriter {
    int fd;
    bool text;  // LF is written unchanged on this host
    bool owns_fd;
    bool failed;  // an earlier write failed; errno kept in error
    int error;
    std::unique_ptr<unsigned char[]> buf;  // HOST_BUFFER_SIZE bytes
    size_t len;
};

// Opens path for writing with HOST_* flags (HOST_WRITE implied): 0, or -1 with errno.
int host_writer_open(HostWriter* w, const char* path, int flags, bool text);
// Writes to an open descriptor (not closed by host_writer_close): 0, or -1 (ENOMEM).
int host_writer_attach(HostWriter* w, int fd, bool text);
// Buffers count bytes: count, or -1 with errno (also after an earlier failure).
long host_writer_write(HostWriter* w, const void* src, size_t count);
int host_writer_flush(HostWriter* w);  // 0, or -1 with errno
// Flushes, frees the buffer and closes what it opened: 0, or -1 with errno
// (the first failure of any write, the flush or the close).
int host_writer_close(HostWriter* w);

}  // namespace quivane
