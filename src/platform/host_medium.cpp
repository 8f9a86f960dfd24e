// POSIX implementation of the media calls.
#include "platform/host_medium.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quivane {

namespace {

// Builds the record for both lock calls. The empty braces zero l_pid as well, which the F_OFD_
// commands require. A length of 0 means up to the end of the file, however far it grows.
flock byte_range(short type, int64_t start, int64_t length) {
    flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(start);
    lock.l_len = static_cast<off_t>(length);
    return lock;
}

// Shared by the path and descriptor lookups, so identities from either can be compared.
void fill_id(const struct stat& s, HostFileId* id) {
    id->device = static_cast<uint64_t>(s.st_dev);
    id->inode = static_cast<uint64_t>(s.st_ino);
    id->block_device = S_ISBLK(s.st_mode);
    id->rdev = static_cast<uint64_t>(s.st_rdev);
}

}  // namespace

long host_pread_part(int fd, void* buf, size_t count, int64_t offset) {
    ssize_t n;
    // EINTR means nothing was moved, so repeating with the same buffer and offset is right. A
    // short count is returned as it is, unlike in host_pread.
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
    // A successful lseek also moves the descriptor's position; the transfers above carry their own
    // offset and do not depend on it.
    return static_cast<int64_t>(lseek(fd, static_cast<off_t>(offset), SEEK_DATA));
}

int host_lock_range(int fd, int64_t start, int64_t length) {
    flock lock = byte_range(F_WRLCK, start, length);
    // F_OFD_SETLK does not wait: a conflicting lock fails at once. The lock belongs to the open
    // file description, so it lasts until unlocked or until the last descriptor sharing that
    // description is closed.
    return fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : -1;
}

bool host_locked_elsewhere(int fd) {
    // A write lock conflicts with read and write locks alike, and start 0 with length 0 spans the
    // whole file, so this probe meets any lock held through another description.
    flock probe = byte_range(F_WRLCK, 0, 0);
    // F_OFD_GETLK takes no lock: it overwrites probe with a conflicting one, or sets l_type to
    // F_UNLCK when there is none. A failed call yields false, the same as no lock.
    return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

int host_datasync(int fd) {
    return fdatasync(fd);
}

int host_create_private(const char* path) {
    int fd;
    // O_CREAT with O_EXCL makes the check and the creation one step, so no other process can slip
    // a file in between.
    do fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int host_can_create_in(const char* dir) {
    // Adding or removing a name takes both write and search permission on the directory.
    return access(dir, W_OK | X_OK);
}

namespace {

// Sockets end as other. The symlink kind can come only from lstat in host_entry, since stat
// follows links.
HostEntryKind entry_kind(mode_t mode) {
    if (S_ISREG(mode)) return HostEntryKind::regular;
    if (S_ISDIR(mode)) return HostEntryKind::directory;
    if (S_ISLNK(mode)) return HostEntryKind::symlink;
    if (S_ISFIFO(mode)) return HostEntryKind::fifo;
    if (S_ISBLK(mode) || S_ISCHR(mode)) return HostEntryKind::device;
    return HostEntryKind::other;
}

void fill_entry(const struct stat& s, HostEntry* entry) {
    entry->kind = entry_kind(s.st_mode);
    entry->owner = static_cast<uint32_t>(s.st_uid);
    entry->size = static_cast<int64_t>(s.st_size);
}

}  // namespace

int host_entry(const char* path, HostEntry* entry) {
    struct stat s;
    if (lstat(path, &s) != 0) return -1;
    fill_entry(s, entry);
    return 0;
}

int host_stat_entry(const char* path, HostEntry* entry) {
    struct stat s;
    if (stat(path, &s) != 0) return -1;
    fill_entry(s, entry);
    return 0;
}

int host_fd_entry(int fd, HostEntry* entry) {
    struct stat s;
    if (fstat(fd, &s) != 0) return -1;
    fill_entry(s, entry);
    return 0;
}

int host_open_regular(const char* path) {
    int fd;
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the type check
    // below can refuse it; O_NOCTTY keeps a terminal from becoming the controlling one.
    do fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat s;
    // The type is checked on the open descriptor, not the path, so a rename in between cannot swap
    // the file. The error is held in a variable because close may change errno.
    int error = fstat(fd, &s) != 0 ? errno : S_ISREG(s.st_mode) ? 0 : EINVAL;
    if (error == 0) return fd;
    close(fd);
    errno = error;
    return -1;
}

uint32_t host_user() {
    return static_cast<uint32_t>(geteuid());
}

int host_rename_new(const char* from, const char* to) {
    // A hard link fails where the name is taken; the old name then goes. A
    // file system without hard links gets a rename after a look, which a
    // name made in between could lose to.
    if (link(from, to) != 0) {
        // Only these errors are taken to mean that hard links are unavailable; others, EEXIST
        // among them, go straight to the caller.
        if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return -1;
        struct stat s;
        if (lstat(to, &s) == 0) {
            errno = EEXIST;
            return -1;
        }
        return std::rename(from, to);
    }
    // If the old name cannot be removed, the new one is taken back so the file does not keep both,
    // and the first errno is restored.
    if (unlink(from) != 0) {
        int error = errno;
        unlink(to);
        errno = error;
        return -1;
    }
    return 0;
}

int host_rename(const char* from, const char* to) {
    return std::rename(from, to);
}

int host_make_private_dir(const char* path) {
    if (mkdir(path, 0700) == 0) return 0;
    if (errno != EEXIST) return -1;
    struct stat s;
    // lstat sees a symbolic link as itself, so a link to a directory fails the next test with
    // ENOTDIR.
    if (lstat(path, &s) != 0) return -1;
    if (!S_ISDIR(s.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    if (s.st_uid != geteuid()) {
        errno = EPERM;
        return -1;
    }
    return 0;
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
    // Two device nodes may have different inodes yet name one device, so rdev decides. If only one
    // side is a block device, the inode comparison applies.
    if (a.block_device && b.block_device) return a.rdev == b.rdev;
    return a.device == b.device && a.inode == b.inode;
}

}  // namespace quivane
