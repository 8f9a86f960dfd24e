// Failures that carry no message of their own: errno alone describes them.
#pragma once

#include <cerrno>

#include "hfs/volume/volume.h"

namespace quivane {

// Null message and error; -1.
inline int fail_errno(int error) {
    return fail_with(nullptr, error);
}

// A locked file (the Finder's lock) is not deleted, renamed or written: -1.
inline int fail_locked() {
    return fail_with("file is locked", EPERM);
}

}  // namespace quivane
