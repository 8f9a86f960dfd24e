// The shared steps of the copy-in and copy-out conversions (see copyin.cpp
// and copyout.cpp), for the conversions kept in files of their own.
#pragma once

#include <cerrno>
#include <cstddef>
#include <span>
#include <string>

#include "api/file.h"
#include "api/volume.h"
#include "convert/hfs_place.h"
#include "util/result.h"

namespace quivane {

struct CopyInNames;
struct CopyOutNames;

// A failure of a host call, with the host's error number.
inline Status host_failure(const char* message) {
    return Status::failure(message, errno);
}

// A failure the message alone describes.
inline Status own_failure(const char* message) {
    return Status::failure(message, 0);
}

// Bytes of the host's buffers as an open fork reads and writes them.
inline std::span<const std::byte> bytes_of(const void* data, size_t n) {
    return {static_cast<const std::byte*>(data), n};
}
inline std::span<std::byte> room_of(void* data, size_t n) {
    return {static_cast<std::byte*>(data), n};
}

// The lengths of the new file's forks, where the source tells them before
// its data is read: a replacement that cannot fit is refused before the old
// file goes. Unknown (a pipe, a text whose characters are converted), the
// copy runs as one operation all the same, and the old file goes only with
// the new one written whole.
struct NewForks {
    bool known = false;
    uint64_t data = 0;
    uint64_t rsrc = 0;
};

inline NewForks known_forks(uint64_t data, uint64_t rsrc) {
    return NewForks{true, data, rsrc};
}

// Opens the host source ("-": standard input) and derives the HFS name,
// cut at suffix: a descriptor, or the failure.
Result<int> copyin_open_source(char* path, std::string* name_out, const char* suffix);
// Creates and opens the HFS file, in the directory dest names under name or
// as dest itself, replacing an older file unless names (when given) holds
// it; a replacement whose forks (as far as known) fit neither beside the
// older file nor in its place fails with ENOSPC before anything changes:
// the file, or the failure.
Result<OpenFork> copyin_create_dest(VolumeRef vol, const HfsPlace& dest, const char* name,
                                    FourCC type, FourCC creator, const NewForks& forks,
                                    CopyInNames* names);
// Closes both (file when open); the first failure, result's included,
// decides the outcome.
Status copyin_finish(int fd, OpenFork file, Status result);

// Opens the HFS file and derives the host name, with extension: the file,
// or the failure.
Result<OpenFork> copyout_open_source(VolumeRef vol, const HfsPlace& path, std::string* name_out,
                                     const char* extension);
// Opens the host destination ("-", a directory receiving name, or the file
// itself, refused when names holds it or when it is the medium of a volume
// of vol's session): a descriptor, or the failure.
Result<int> copyout_open_dest(VolumeRef vol, const char* dest, const char* name,
                              CopyOutNames* names);
// Closes both; the first failure, result's included, decides the outcome.
Status copyout_finish(OpenFork file, int fd, Status result);

}  // namespace quivane
