// POSIX implementation of the media calls.
#include "platform/host_medium.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quivane {

namespace {

// A length of 0 reaches to the end of the file, however far it grows. The zeroed structure matters
// too: the F_OFD commands require l_pid to be 0.
flock byte_range(short type, int64_t start, int64_t length) {
    flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(start);
    lock.l_len = static_cast<off_t>(length);
    return lock;
}

void fill_id(const struct stat& s, HostFileId* id) {
    id->device = static_cast<uint64_t>(s.st_dev);
    id->inode = static_cast<uint64_t>(s.st_ino);
    id->block_device = S_ISBLK(s.st_mode);
    id->rdev = static_cast<uint64_t>(s.st_rdev);
}

}  // namespace

long host_pread_part(int fd, void* buf, size_t count, int64_t offset) {
    ssize_t n;
    // Only an interruption is retried; a short count goes back as it is, where host_pread would
    // read on.
    do n = pread(fd, buf, count, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

long host_pwrite_part(int fd, const void* buf, size_t count, int64_t offset) {
    ssize_t n;
    do n = pwrite(fd, buf, count, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

int64_t host_seek_data(int fd, int64_t offset) {
    // lseek moves the descriptor's position as well, which the offset-based transfers neither use
    // nor change.
    return static_cast<int64_t>(lseek(fd, static_cast<off_t>(offset), SEEK_DATA));
}

int host_lock_range(int fd, int64_t start, int64_t length) {
    flock lock = byte_range(F_WRLCK, start, length);
    // F_OFD_SETLK fails at once instead of waiting. The lock belongs to the open file description,
    // so closing another descriptor opened separately on the same file does not drop it.
    return fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : -1;
}

bool host_locked_elsewhere(int fd) {
    // A write lock conflicts with read and write locks alike, so probing with one finds both. The
    // call places no lock: it overwrites probe with a conflicting lock, or sets l_type to F_UNLCK
    // when there is none.
    flock probe = byte_range(F_WRLCK, 0, 0);
    return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

int host_datasync(int fd) {
    return fdatasync(fd);
}

int host_create_private(const char* path) {
    int fd;
    do fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int host_can_create_in(const char* dir) {
    // Adding or removing a directory entry takes both write and search permission.
    return access(dir, W_OK | X_OK);
}

int host_file_id(const char* path, HostFileId* id) {
    struct stat s;
    if (stat(path, &s) != 0) return -1;
    fill_id(s, id);
    return 0;
}

int host_fd_file_id(int fd, HostFileId* id) {
    struct stat s;
    if (fstat(fd, &s) != 0) return -1;
    fill_id(s, id);
    return 0;
}

bool host_same_medium(const HostFileId& a, const HostFileId& b) {
    // Two device nodes with different inodes can name one device, so rdev decides between them.
    if (a.block_device && b.block_device) return a.rdev == b.rdev;
    return a.device == b.device && a.inode == b.inode;
}

}  // namespace quivane
