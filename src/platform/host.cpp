// POSIX implementation of the host layer. Binary is the only descriptor
// mode here; the buffered reader emulates text-mode input (CR LF -> LF).
#include "platform/host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace quivane {

namespace {

// O_CLOEXEC is set whatever flags holds, so a program started by exec does not inherit the
// descriptor.
int open_flags(int flags) {
    int f = O_CLOEXEC;
    bool rd = flags & HOST_READ, wr = flags & HOST_WRITE;
    // HOST_READ | HOST_WRITE (3) gives O_RDWR and HOST_WRITE alone O_WRONLY; anything else, even
    // no access flag at all, ends as O_RDONLY.
    f |= rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
    if (flags & HOST_CREATE) f |= O_CREAT;
    if (flags & HOST_TRUNCATE) f |= O_TRUNC;
    if (flags & HOST_EXCLUSIVE) f |= O_EXCL;
    return f;
}

void fill_stat(const struct stat& s, HostStat* st) {
    st->size = static_cast<int64_t>(s.st_size);
    st->mtime = s.st_mtime;
    st->is_directory = S_ISDIR(s.st_mode);
    st->is_regular = S_ISREG(s.st_mode);
    st->is_device = S_ISBLK(s.st_mode) || S_ISCHR(s.st_mode);
}

}  // namespace

int host_open(const char* path, int flags) {
    int fd;
    // The mode 0666 counts only when O_CREAT makes a new file; for an existing one it is ignored.
    do fd = open(path, open_flags(flags), 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int host_close(int fd) {
    // A close interrupted by a signal has still released the descriptor here.
    if (close(fd) != 0 && errno != EINTR) return -1;
    return 0;
}

long host_read(int fd, void* buf, size_t count) {
    // A read that would wait (a pipe or terminal with nothing to give)
    // waits in poll instead, which no signal restarts: the only handlers
    // are the user's interruption, which then ends the read (EINTR).
    pollfd ready = {fd, POLLIN, 0};
    // Only EINTR ends the call here. After any other poll failure the read below still runs and
    // reports its own result, and a hung-up pipe also wakes poll, so that read can return 0.
    if (poll(&ready, 1, -1) < 0 && errno == EINTR) return -1;
    ssize_t n;
    do n = read(fd, buf, count);
    while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

// Loops because write may take less than asked: with count 10 and 4 bytes taken, the next round
// passes p + 4 and 6. On -1 some bytes may already have been written. A count of 0 returns 0
// without a system call.
long host_write(int fd, const void* buf, size_t count) {
    const auto* p = static_cast<const unsigned char*>(buf);
    size_t done = 0;
    while (done < count) {
        ssize_t n = write(fd, p + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        // No progress and no errno: going round again could loop forever, so it is turned into
        // EIO.
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(count);
}

// Gathers short transfers until count bytes or the end, leaving the descriptor's own position
// alone. With offset 100 and count 50, a first transfer of 20 bytes makes the next ask for 30 at
// 120; if that finds the end, the result is 20.
long host_pread(int fd, void* buf, size_t count, int64_t offset) {
    auto* p = static_cast<unsigned char*>(buf);
    size_t done = 0;
    while (done < count) {
        ssize_t n = pread(fd, p + done, count - done,
                          static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

long host_pwrite(int fd, const void* buf, size_t count, int64_t offset) {
    const auto* p = static_cast<const unsigned char*>(buf);
    size_t done = 0;
    while (done < count) {
        ssize_t n = pwrite(fd, p + done, count - done,
                           static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(count);
}

int64_t host_seek(int fd, int64_t offset, int whence) {
    // Any whence other than HOST_SEEK_CUR or HOST_SEEK_END counts from the start.
    int w = whence == HOST_SEEK_CUR ? SEEK_CUR : whence == HOST_SEEK_END ? SEEK_END : SEEK_SET;
    return static_cast<int64_t>(lseek(fd, static_cast<off_t>(offset), w));
}

int host_truncate(int fd, int64_t length) {
    int r;
    do r = ftruncate(fd, static_cast<off_t>(length));
    while (r != 0 && errno == EINTR);
    return r;
}

int host_dup(int fd) {
    // F_DUPFD_CLOEXEC sets close-on-exec on the copy, which plain dup would leave off. Both
    // descriptors share one file position, so a seek through either moves the other.
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int host_memory_file(const char* name) {
    return memfd_create(name, MFD_CLOEXEC);
}

int host_protect_standard_descriptors() {
    // Must go upwards: when fd is reached, every lower descriptor is already open, which makes fd
    // the lowest free one.
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is taken, which is fd itself.
        int opened = open("/dev/null", O_RDONLY);
        if (opened < 0) return -1;
        // Another number means fd was taken since the check, for example by another thread, so the
        // spare descriptor is given back.
        if (opened != fd) {
            close(opened);
            errno = EBADF;
            return -1;
        }
    }
    return 0;
}

int host_set_binary(int) {
    return 0;
}

int host_set_text(int) {
    return 0;
}

int host_stat(const char* path, HostStat* st) {
    struct stat s;
    // On failure st is left unfilled.
    if (stat(path, &s) != 0) return -1;
    fill_stat(s, st);
    return 0;
}

int host_fstat(int fd, HostStat* st) {
    struct stat s;
    if (fstat(fd, &s) != 0) return -1;
    fill_stat(s, st);
    return 0;
}

bool host_is_terminal(int fd) {
    // isatty gives 0 for a bad descriptor too, so an error reads as "not a terminal".
    return isatty(fd) == 1;
}

int host_unlink(const char* path) {
    return unlink(path);
}

char* host_getcwd(char* buf, size_t size) {
    return getcwd(buf, size);
}

bool host_is_raw_drive(const char*) {
    return false;
}

std::string host_absolute_path(const char* path) {
    // realpath hands its result out of malloc: it goes back to free.
    struct FreeChars {
        void operator()(char* p) const { std::free(p); }
    };
    // The owner frees the string on each way out, also if building the std::string throws.
    std::unique_ptr<char, FreeChars> resolved(realpath(path, nullptr));
    if (!resolved) return {};
    return resolved.get();
}

}  // namespace quivane
