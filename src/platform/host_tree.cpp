// POSIX implementation of the tree calls.
#include "platform/host_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace quivane {

namespace {

// Describes host paths, lists directories, creates files and directories and sets their times
// through POSIX calls, with -1 and errno for every failure. Reading goes through host_inspect,
// which sorts the mode bits into a HostKind, and host_list_directory. The descriptor from
// host_create_regular belongs to the caller, who can pass it to host_set_mtime_fd before closing
// it.
HostKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return HostKind::regular;
    if (S_ISDIR(mode)) return HostKind::directory;
    if (S_ISLNK(mode)) return HostKind::symlink;
    if (S_ISBLK(mode) || S_ISCHR(mode)) return HostKind::device;
    if (S_ISFIFO(mode)) return HostKind::fifo;
    if (S_ISSOCK(mode)) return HostKind::socket;
    return HostKind::other;
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

int host_inspect(const std::string& path, bool follow, HostNode* node) {
    struct stat s;
    int r = follow ? stat(path.c_str(), &s) : lstat(path.c_str(), &s);
    if (r != 0) {
        // Only ENOENT counts as missing; with follow, so does a link whose target is gone. Other
        // failures leave *node untouched.
        if (errno != ENOENT) return -1;
        *node = HostNode{};
        return 0;
    }
    node->kind = kind_of(s.st_mode);
    node->size = static_cast<int64_t>(s.st_size);
    node->mtime = s.st_mtime;
    return 0;
}

int host_list_directory(const std::string& path, std::vector<std::string>* names) {
    std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
    if (!dir) return -1;
    names->clear();
    for (;;) {
        // readdir returns null both at the end and on an error, so errno is cleared before each
        // call to tell them apart below.
        errno = 0;
        const dirent* e = readdir(dir.get());
        if (!e) break;
        std::string name = e->d_name;
        if (name != "." && name != "..") names->push_back(name);
    }
    if (errno != 0) return -1;
    std::sort(names->begin(), names->end());
    return 0;
}

int host_make_directory(const std::string& path) {
    return mkdir(path.c_str(), 0777);
}

int host_create_regular(const std::string& path) {
    int fd;
    // Without O_TRUNC nothing is cut off before the fstat check. O_NONBLOCK is needed only for the
    // open and is cleared again by F_SETFL.
    do fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat s;
    int r = fstat(fd, &s);
    if (r != 0 || !S_ISREG(s.st_mode)) {
        // Saved because close may overwrite errno.
        int err = r != 0 ? errno : EEXIST;
        close(fd);
        errno = err;
        return -1;
    }
    // Truncated only once it is known to be a regular file.
    if (fcntl(fd, F_SETFL, 0) != 0 || ftruncate(fd, 0) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int host_set_mtime_fd(int fd, time_t mtime) {
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    return futimens(fd, times);
}

int host_set_mtime(const std::string& path, time_t mtime) {
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace quivane
