// The daemon's loop: it serves the kernel's requests one at a time and
// writes the volume's changes out (the journal commits) about a second
// after the last one, or five seconds after the first still in memory
// when changes keep coming, so that a daemon killed at any moment loses
// at most those seconds. SIGINT, SIGTERM and SIGHUP end it between
// requests, never inside one.
#pragma once

#include <chrono>

#include "fuse/fuse_requests.h"

namespace quivane {

inline constexpr std::chrono::milliseconds WRITE_OUT_AFTER_LAST{1000};
inline constexpr std::chrono::milliseconds WRITE_OUT_AFTER_FIRST{5000};

// When the tree's changes are due to be written out; only while it is
// dirty.
std::chrono::steady_clock::time_point write_out_due(const MountedTree& tree);

// Serves the session until it ends (unmounted, or a signal), then writes
// out what is left: success, or the failure of that write-out.
Status serve(fuse_session* se, Daemon& daemon);

}  // namespace quivane
