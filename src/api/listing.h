// An open listing of one folder's entries in the catalog's order (or of the
// mounted volumes' roots, for the empty path).
#pragma once

#include "api/entry.h"
#include "util/result.h"

namespace quivane {

struct Dir;  // the lower interface's (hfs/library.h)
class VolumeRef;

// Opened by VolumeRef::list. Owning and movable: destroyed (or closed), it
// lets go of the folder. A moved-from or closed listing has no entries and
// next() fails with EBADF. Like an open file it must go before its volume
// is unmounted.
class DirListing {
   public:
    DirListing() = default;
    DirListing(DirListing&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }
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

    // The lower interface's handle, still owned here (transitional).
    Dir* raw() const { return dir_; }

   private:
    friend class VolumeRef;
    explicit DirListing(Dir* dir) : dir_(dir) {}

    Dir* dir_ = nullptr;
};

}  // namespace quivane
