// VolumeOperation: its end goes to the file system of its volume.
#include "api/operation.h"

#include <cerrno>

#include "api/file_system.h"

namespace quivane {

namespace {

// Every way of ending an operation goes through end(), which clears both pointers as it calls the
// file system, so one operation is ended once. A non-null vol_ is what marks it open, and
// checkpoint() leaves it set.
Status not_open() {
    return Status::failure("no operation is open", EINVAL);
}

}  // namespace

VolumeOperation& VolumeOperation::operator=(VolumeOperation&& other) noexcept {
    if (this != &other) {
        if (vol_) static_cast<void>(end(false));
        fs_ = std::exchange(other.fs_, nullptr);
        vol_ = std::exchange(other.vol_, nullptr);
    }
    return *this;
}

VolumeOperation::~VolumeOperation() {
    if (vol_) static_cast<void>(end(false));
}

Status VolumeOperation::end(bool keep) {
    if (!vol_) return not_open();
    // Both members are nulled whatever the file system returns, so after a failed commit() the
    // destructor undoes nothing.
    const FileSystem* fs = std::exchange(fs_, nullptr);
    return fs->end_operation(std::exchange(vol_, nullptr), keep);
}

Status VolumeOperation::commit() && {
    return end(true);
}

Status VolumeOperation::undo() && {
    return end(false);
}

Status VolumeOperation::checkpoint() {
    return vol_ ? fs_->checkpoint(vol_) : not_open();
}

}  // namespace quivane
