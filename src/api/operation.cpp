// VolumeOperation over vl_begin_operation, vl_end_operation and
// vl_commit_operation.
#include "api/operation.h"

#include <cerrno>

#include "hfs/library.h"

namespace quivane {

namespace {

Status not_open() {
    return Status::failure("no operation is open", EINVAL);
}

}  // namespace

VolumeOperation& VolumeOperation::operator=(VolumeOperation&& other) noexcept {
    if (this != &other) {
        if (vol_) static_cast<void>(end(false));
        vol_ = other.vol_;
        other.vol_ = nullptr;
    }
    return *this;
}

VolumeOperation::~VolumeOperation() {
    if (vol_) static_cast<void>(end(false));
}

Status VolumeOperation::end(bool keep) {
    if (!vol_) return not_open();
    Volume* vol = vol_;
    vol_ = nullptr;
    return vl_end_operation(vol, keep ? 1 : 0);
}

Status VolumeOperation::commit() && {
    return end(true);
}

Status VolumeOperation::undo() && {
    return end(false);
}

Status VolumeOperation::checkpoint() {
    return vol_ ? vl_commit_operation(vol_) : not_open();
}

}  // namespace quivane
