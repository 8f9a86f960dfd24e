// The file systems a mount offers a medium to, in order, and the mount that
// offers it: a new file system is a driver in a file of its own and a row of
// the table in file_systems.cpp.
#pragma once

#include <span>

#include "api/file_system.h"
#include "util/result.h"

namespace quivane {

// A mounted volume and the file system that mounted it.
struct DriverMount {
    const FileSystem* fs = nullptr;
    DriverVolume* vol = nullptr;
};

// Offers the medium to the file systems added to the session (added, in
// that order), then to the table's, until one takes it: the volume, or the
// failure: the refusal of the file system that found the medium its own,
// else the first word of those that declined it.
Result<DriverMount> mount_medium(const MountRequest& request,
                                 std::span<const FileSystem* const> added);

}  // namespace quivane
