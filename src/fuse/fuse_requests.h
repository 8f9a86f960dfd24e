// The kernel's requests (libfuse's low-level interface) served from a
// MountedTree: each handler asks the tree, and a failure becomes an errno
// reply in one place, the damage behind an EIO logged with where it is.
#pragma once

#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

#include <cstddef>
#include <vector>

#include "fuse/daemon_log.h"
#include "fuse/mounted_tree.h"

namespace quivane {

// What the session's handlers reach through fuse_req_userdata.
struct Daemon {
    MountedTree& tree;
    const DaemonLog& log;
    // Where reads are put, kept from one to the next: requests are served
    // one at a time, and a read of 1 MiB need not clear that much first.
    std::vector<std::byte> read_buffer = {};
};

const fuse_lowlevel_ops& request_handlers();

}  // namespace quivane
