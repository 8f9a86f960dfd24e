// An open listing of one folder's entries in the catalog's order (or of the
// mounted volumes' roots, for the empty path), read through the file system
// of its volume (api/file_system.h).
#pragma once

#include <utility>

#include "api/entry.h"
#include "util/result.h"

namespace quivane {

struct Dir;  // the lower interface's (hfs/library.h)
struct DriverListing;
class FileSystem;
class VolumeRef;

// Opened by VolumeRef::list. Owning and movable: destroyed (or closed), it
// lets go of the folder. A moved-from or closed listing has no entries and
// next() fails with EBADF. Like an open file it must go before its volume
// is unmounted.
class DirListing {
   public:
    DirListing() = default;
    DirListing(DirListing&& other) noexcept
        : fs_(std::exchange(other.fs_, nullptr)), dir_(std::exchange(other.dir_, nullptr)) {}
    DirListing& operator=(DirListing&& other) noexcept;
    DirListing(const DirListing&) = delete;
    DirListing& operator=(const DirListing&) = delete;
    ~DirListing() { close(); }

    explicit operator bool() const { return dir_ != nullptr; }

    // true with the next entry in entry (whose name's storage is reused),
    // false at the end, or the failure (damage found on the way, after
    // which the listing has ended).
    Result<bool> next(Entry& entry);

    void close();

    // The lower interface's handle, still owned here (transitional); null
    // for a listing of another file system than HFS.
    Dir* raw() const;

   private:
    friend class VolumeRef;
    DirListing(const FileSystem* fs, DriverListing* dir) : fs_(fs), dir_(dir) {}

    const FileSystem* fs_ = nullptr;
    DriverListing* dir_ = nullptr;
};

}  // namespace quivane
