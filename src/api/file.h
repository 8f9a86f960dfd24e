// An open file: reading and writing one of its forks at a position, its
// length, and its catalog entry; each call goes to the file system of the
// volume it was opened on (api/file_system.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "api/entry.h"
#include "api/extended_attribute.h"
#include "util/result.h"

namespace quivane {

struct File;  // the lower interface's (hfs/library.h)
struct DriverFork;
class FileSystem;
class VolumeRef;

enum class Fork : uint8_t {
    data,
    resource,
};

// Where a seek counts from.
enum class SeekFrom : uint8_t {
    start,
    position,
    end,
};

// Opened by VolumeRef::open, on the data fork at position 0. Owning and
// movable: destroyed, it is closed and what closing reports is dropped;
// close() where the outcome counts. A moved-from or closed file does
// nothing and every call on it fails with EBADF. It must go before its
// volume is unmounted: the unmount closes what is still open, and the
// handle would be left pointing at nothing.
class OpenFork {
   public:
    OpenFork() = default;
    OpenFork(OpenFork&& other) noexcept
        : fs_(std::exchange(other.fs_, nullptr)), file_(std::exchange(other.file_, nullptr)) {}
    OpenFork& operator=(OpenFork&& other) noexcept;
    OpenFork(const OpenFork&) = delete;
    OpenFork& operator=(const OpenFork&) = delete;
    ~OpenFork();

    explicit operator bool() const { return file_ != nullptr; }

    // The medium's block, in bytes: a read of a fork that ends on a
    // multiple of it from the fork's start takes the medium's blocks whole,
    // one that ends inside a block reads that block on a system call of its
    // own. Copies of whole forks read multiples of it.
    static constexpr size_t block_size = 512;

    // Moves to the start of that fork, first giving back what the fork left
    // holds beyond its length: success, or the failure of that.
    Status select(Fork fork);
    Fork fork() const;

    // Reads from the position on into buffer: the number of bytes read, 0
    // at the end of the fork, or the failure.
    Result<size_t> read(std::span<std::byte> buffer);
    // Writes the bytes at the position, the fork growing as needed: the
    // number written, or the failure (ENOSPC when the volume is full).
    Result<size_t> write(std::span<const std::byte> bytes);
    // Shortens the fork to length (a longer length changes nothing); the
    // blocks beyond it are given back when the file is closed or the other
    // fork selected. Success, or the failure (a locked file).
    Status truncate(uint64_t length);
    // Moves the position by offset from `from`, kept within the fork: the new
    // position, or the failure.
    Result<uint64_t> seek(int64_t offset, SeekFrom from);

    // The file's entry as it stands, changes not yet written back included.
    Result<Entry> stat() const;
    // The file's extended attributes, in the volume's order: them (none on
    // a volume that keeps none), or the failure.
    Result<std::vector<ExtendedAttribute>> extended_attributes() const;
    // Takes entry's changeable attributes (dates, Finder fields, locked
    // bit, type and creator; never the name, ids or sizes), written back
    // with the file: success, or the failure (a volume for reading only).
    Status set_attributes(const Entry& entry);

    // Gives back the blocks the fork holds beyond its length and writes the
    // file's record back: success, or the first failure (the file is closed
    // all the same).
    Status close() &&;

    // The lower interface's handle, still owned here: for the tests, which
    // look below this interface (as does release()); null for a file of
    // another file system than HFS.
    File* raw() const;
    // Hands the lower handle over to a caller who closes it with vl_close.
    // A file of another file system has none to hand over: null, and it
    // stays open here.
    File* release();

   private:
    friend class VolumeRef;
    OpenFork(const FileSystem* fs, DriverFork* file) : fs_(fs), file_(file) {}

    const FileSystem* fs_ = nullptr;
    DriverFork* file_ = nullptr;
};

}  // namespace quivane
