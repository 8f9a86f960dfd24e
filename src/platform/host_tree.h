// Host calls for copying whole directory trees: what kind of thing a path
// names without following a final symbolic link, directory listings,
// creating directories and files that never follow a link planted in their
// place, and setting modification times.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "platform/host.h"

namespace quivane {

enum class HostKind { missing, regular, directory, symlink, device, fifo, socket, other };

struct HostNode {
    HostKind kind = HostKind::missing;
    int64_t size = 0;
    time_t mtime = 0;
};

// What path names; follow: follow a final symbolic link. 0 (kind missing
// when nothing is there), or -1 with errno for any other failure.
int host_inspect(const std::string& path, bool follow, HostNode* node);

// The names in the directory, sorted bytewise, without "." and "..": 0, or
// -1 with errno.
int host_list_directory(const std::string& path, std::vector<std::string>* names);

// Creates the directory (mode 0777 less the umask): 0, or -1 with errno
// (EEXIST when anything, a link included, is in the way).
int host_make_directory(const std::string& path);

// Opens path for writing, created (0666 less the umask) or truncated; a
// symbolic link in its place is refused (ELOOP), and so is anything but a
// regular file (EEXIST), without blocking on a FIFO. A descriptor, or -1
// with errno.
int host_create_regular(const std::string& path);

// Sets the modification (and access) time of the open file or of path, a
// final symbolic link not followed: 0, or -1 with errno.
int host_set_mtime_fd(int fd, time_t mtime);
int host_set_mtime(const std::string& path, time_t mtime);

}  // namespace quivane
