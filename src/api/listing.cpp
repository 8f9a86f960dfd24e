// DirListing over vl_readdir and vl_closedir.
#include "api/listing.h"

#include <cerrno>

#include "api/lower.h"

namespace quivane {

DirListing& DirListing::operator=(DirListing&& other) noexcept {
    if (this != &other) {
        close();
        dir_ = other.dir_;
        other.dir_ = nullptr;
    }
    return *this;
}

Result<bool> DirListing::next(Entry& entry) {
    // One result on every way out, so that it is built in the caller's
    // place and never moved: a listing reads many entries.
    DirEntry ent;
    Result<bool> more =
        dir_ ? vl_readdir(dir_, &ent) : Result<bool>(Status::failure(nullptr, EBADF));
    if (more.ok() && *more) to_entry(ent, entry);
    return more;
}

void DirListing::close() {
    if (!dir_) return;
    vl_closedir(dir_);
    dir_ = nullptr;
}

}  // namespace quivane
