// OpenFork: each call goes to the file system the file was opened on.
#include "api/file.h"

#include <cerrno>

#include "api/file_system.h"
#include "api/hfs_driver.h"
#include "hfs/format/volume_format.h"

namespace quivane {

// Passes each call on an open file to the driver that opened it, with the driver's opaque handle.
// fs_ and file_ are set and cleared together, so testing file_ alone tells whether fs_ may be
// used. The assertion ties the number written out in the header to the volume format's block size.
static_assert(OpenFork::block_size == BLOCK_SIZE);

namespace {

Status not_open() {
    return Status::failure(nullptr, EBADF);
}

}  // namespace

OpenFork& OpenFork::operator=(OpenFork&& other) noexcept {
    // A self-move would otherwise close the file and keep the handle just closed.
    if (this != &other) {
        if (file_) static_cast<void>(fs_->close_fork(file_));
        fs_ = std::exchange(other.fs_, nullptr);
        file_ = std::exchange(other.file_, nullptr);
    }
    return *this;
}

OpenFork::~OpenFork() {
    if (file_) static_cast<void>(fs_->close_fork(file_));
}

Status OpenFork::select(Fork fork) {
    return file_ ? fs_->select_fork(file_, fork) : not_open();
}

Fork OpenFork::fork() const {
    // The return type has no room for a failure, so a closed file answers data here instead of
    // EBADF.
    return file_ ? fs_->fork_of(file_) : Fork::data;
}

Result<size_t> OpenFork::read(std::span<std::byte> buffer) {
    if (!file_) return not_open();
    return fs_->read(file_, buffer);
}

Result<size_t> OpenFork::write(std::span<const std::byte> bytes) {
    if (!file_) return not_open();
    return fs_->write(file_, bytes);
}

Status OpenFork::truncate(uint64_t length) {
    return file_ ? fs_->truncate(file_, length) : not_open();
}

Result<uint64_t> OpenFork::seek(int64_t offset, SeekFrom from) {
    if (!file_) return not_open();
    return fs_->seek(file_, offset, from);
}

Result<Entry> OpenFork::stat() const {
    if (!file_) return not_open();
    return fs_->fork_entry(file_);
}

Result<std::vector<ExtendedAttribute>> OpenFork::extended_attributes() const {
    if (!file_) return not_open();
    return fs_->extended_attributes(file_);
}

Status OpenFork::set_attributes(const Entry& entry) {
    return file_ ? fs_->set_fork_attributes(file_, entry) : not_open();
}

Status OpenFork::close() && {
    if (!file_) return not_open();
    // Both fields are emptied before the driver is called, so the destructor cannot close the
    // handle again, even when this close fails.
    const FileSystem* fs = std::exchange(fs_, nullptr);
    return fs->close_fork(std::exchange(file_, nullptr));
}

File* OpenFork::raw() const {
    return hfs_file(fs_, file_);
}

File* OpenFork::release() {
    File* file = hfs_file(fs_, file_);
    // Nothing is cleared until a handle is certain: without one the file stays owned here and the
    // destructor still closes it.
    if (!file) return nullptr;
    fs_ = nullptr;
    file_ = nullptr;
    return file;
}

}  // namespace quivane
