// The failures the catalog operations share, as values.
#pragma once

#include <cerrno>

#include "hfs/volume/volume.h"
#include "util/result.h"

namespace quivane {

// A failure that errno alone describes (null message).
inline Status errno_failure(int error) {
    return Status::failure(nullptr, error);
}

// A locked file (the Finder's lock) is not deleted, renamed or written.
inline Status locked_failure() {
    return Status::failure("file is locked", EPERM);
}

// A change refused on a read-only volume: EROFS, with the reason its image
// gives (or no message).
inline Status readonly_failure(const Volume* vol) {
    return Status::failure(vol->readonly_reason, EROFS);
}

// A lookup whose "not found" is a failure: success when found, ENOENT (null
// message) when not, or the lookup's failure.
inline Status must_exist(const Result<bool>& found) {
    if (!found.ok()) return found.status();
    return *found ? Status{} : errno_failure(ENOENT);
}

}  // namespace quivane
