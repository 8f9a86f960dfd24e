// DirListing: each call goes to the file system of the listed volume.
#include "api/listing.h"

#include <cerrno>

#include "api/file_system.h"
#include "api/hfs_driver.h"

namespace quivane {

DirListing& DirListing::operator=(DirListing&& other) noexcept {
    if (this != &other) {
        close();
        fs_ = std::exchange(other.fs_, nullptr);
        dir_ = std::exchange(other.dir_, nullptr);
    }
    return *this;
}

Result<bool> DirListing::next(Entry& entry) {
    if (!dir_) return Status::failure(nullptr, EBADF);
    return fs_->next_entry(dir_, entry);
}

void DirListing::close() {
    if (!dir_) return;
    fs_->close_listing(std::exchange(dir_, nullptr));
    fs_ = nullptr;
}

Dir* DirListing::raw() const {
    return hfs_dir(fs_, dir_);
}

}  // namespace quivane
