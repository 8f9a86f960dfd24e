// The defaults of FileSystem: what a file system that cannot change its
// volumes answers to the operations that would.
#include "api/file_system.h"

#include <cerrno>
#include <string>

namespace quivane {

// Answers for a driver that leaves an operation out: changes fail with EROFS, queries give an
// empty answer, and write-outs and operation brackets succeed. The failure takes its text from the
// driver's own name(), so a driver named "Demo" reports "Demo volumes are read-only". can_write()
// is not consulted here: a driver that answers true but omits a change still gets this failure,
// with no compile error to point it out.
Status FileSystem::read_only() const {
    return Status::made_failure(std::string(name()) + " volumes are read-only", EROFS);
}

const char* FileSystem::readonly_reason(DriverVolume*) const {
    return nullptr;
}

Result<std::vector<ExtendedAttribute>> FileSystem::extended_attributes(DriverFork*) const {
    // An empty list is a success, so a caller copying attributes needs no special case for such a
    // volume.
    return std::vector<ExtendedAttribute>();
}

Status FileSystem::set_attributes(DriverVolume*, const char*, const Entry&) const {
    return read_only();
}

Status FileSystem::set_attributes_in(DriverVolume*, uint32_t, const char*, const Entry&) const {
    return read_only();
}

Status FileSystem::make_dir(DriverVolume*, const char*) const {
    return read_only();
}

Status FileSystem::make_dir_in(DriverVolume*, uint32_t, const char*) const {
    return read_only();
}

Status FileSystem::remove_dir(DriverVolume*, const char*) const {
    return read_only();
}

Status FileSystem::remove_dir_in(DriverVolume*, uint32_t, const char*) const {
    return read_only();
}

Status FileSystem::remove(DriverVolume*, const char*) const {
    return read_only();
}

Status FileSystem::remove_in(DriverVolume*, uint32_t, const char*) const {
    return read_only();
}

Status FileSystem::rename(DriverVolume*, const char*, const char*) const {
    return read_only();
}

Status FileSystem::rename_in(DriverVolume*, uint32_t, const char*, uint32_t, const char*) const {
    return read_only();
}

Status FileSystem::create(DriverVolume*, const char*, FourCC, FourCC) const {
    return read_only();
}

Status FileSystem::create_in(DriverVolume*, uint32_t, const char*, FourCC, FourCC) const {
    return read_only();
}

Result<bool> FileSystem::replacement_fits(DriverVolume*, const char*, uint64_t, uint64_t) const {
    // A failure and not false, which would say that the volume lacks the room.
    return read_only();
}

Result<bool> FileSystem::replacement_fits_in(DriverVolume*, uint32_t, const char*, uint64_t,
                                             uint64_t) const {
    return read_only();
}

Result<size_t> FileSystem::write(DriverFork*, std::span<const std::byte>) const {
    // Fails for an empty span too, where a count of 0 would look like success.
    return read_only();
}

Status FileSystem::truncate(DriverFork*, uint64_t) const {
    return read_only();
}

Status FileSystem::set_fork_attributes(DriverFork*, const Entry&) const {
    return read_only();
}

Status FileSystem::flush(DriverVolume*) const {
    return {};
}

Status FileSystem::begin_operation(DriverVolume*) const {
    // Succeeds so that the caller goes on to its changes, which then fail one by one with the
    // read-only failure.
    return {};
}

Status FileSystem::end_operation(DriverVolume*, bool) const {
    // Keeping and undoing come to the same here, so the flag is ignored.
    return {};
}

Status FileSystem::checkpoint(DriverVolume*) const {
    return {};
}

}  // namespace quivane
