// One operation on a volume: the changes made while it is open are kept
// together (commit) or undone together in memory, so that a failed
// operation leaves the volume as it was and nothing of it reaches the
// medium. An operation that runs out of free blocks takes back those it
// freed itself (a file it deleted), which reach the medium through the
// journal with the rest of it.
#pragma once

#include <utility>

#include "util/result.h"

namespace quivane {

struct DriverVolume;
class FileSystem;
class VolumeRef;

// Begun by VolumeRef::begin_operation. Destroyed open, it is undone and
// what the undoing reports is dropped: commit() or undo() where the outcome
// counts. Movable; a moved-from or ended operation does nothing. It must end
// before its volume is unmounted (the unmount would undo it first).
class [[nodiscard]] VolumeOperation {
   public:
    VolumeOperation() = default;
    VolumeOperation(VolumeOperation&& other) noexcept
        : fs_(std::exchange(other.fs_, nullptr)), vol_(std::exchange(other.vol_, nullptr)) {}
    VolumeOperation& operator=(VolumeOperation&& other) noexcept;
    VolumeOperation(const VolumeOperation&) = delete;
    VolumeOperation& operator=(const VolumeOperation&) = delete;
    ~VolumeOperation();

    // Whether it is still open.
    bool open() const { return vol_ != nullptr; }

    // Ends it keeping its changes; beyond the volume's budget of changed
    // blocks held in memory they are written out now. Success, or the
    // failure of that write-out.
    Status commit() &&;
    // Ends it undoing its changes: success, or the failure.
    Status undo() &&;
    // Keeps what it has changed so far and writes that out; the operation
    // stays open, and what follows can still be undone. Success, or the
    // failure.
    Status checkpoint();

   private:
    friend class VolumeRef;
    VolumeOperation(const FileSystem* fs, DriverVolume* vol) : fs_(fs), vol_(vol) {}
    // Ends it as keep says: the outcome.
    Status end(bool keep);

    const FileSystem* fs_ = nullptr;
    DriverVolume* vol_ = nullptr;
};

}  // namespace quivane
