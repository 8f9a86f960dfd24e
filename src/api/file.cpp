// OpenFork over the lower interface's file calls.
#include "api/file.h"

#include <cerrno>
#include <climits>

#include "api/lower.h"
#include "hfs/io/block_cache.h"

namespace quivane {

static_assert(OpenFork::block_size == BLOCK_SIZE);

namespace {

Status not_open() {
    return Status::failure(nullptr, EBADF);
}

}  // namespace

OpenFork& OpenFork::operator=(OpenFork&& other) noexcept {
    if (this != &other) {
        if (file_) static_cast<void>(vl_close(file_));
        file_ = other.file_;
        other.file_ = nullptr;
    }
    return *this;
}

OpenFork::~OpenFork() {
    if (file_) static_cast<void>(vl_close(file_));
}

Status OpenFork::select(Fork fork) {
    if (!file_) return not_open();
    return vl_setfork(file_, fork == Fork::resource ? 1 : 0);
}

Fork OpenFork::fork() const {
    return file_ && vl_getfork(file_) ? Fork::resource : Fork::data;
}

Result<size_t> OpenFork::read(std::span<std::byte> buffer) {
    if (!file_) return not_open();
    Result<long> n = vl_read(file_, buffer.data(), buffer.size());
    if (!n.ok()) return n.status();
    return static_cast<size_t>(*n);
}

Result<size_t> OpenFork::write(std::span<const std::byte> bytes) {
    if (!file_) return not_open();
    Result<long> n = vl_write(file_, bytes.data(), bytes.size());
    if (!n.ok()) return n.status();
    return static_cast<size_t>(*n);
}

Status OpenFork::truncate(uint64_t length) {
    if (!file_) return not_open();
    if constexpr (sizeof(unsigned long) < sizeof length) {
        if (length > ULONG_MAX) return {};  // beyond any fork: nothing to cut
    }
    return vl_truncate(file_, static_cast<unsigned long>(length));
}

Result<uint64_t> OpenFork::seek(int64_t offset, SeekFrom from) {
    if (!file_) return not_open();
    if constexpr (sizeof(long) < sizeof offset) {
        if (offset > LONG_MAX || offset < LONG_MIN) return Status::failure(nullptr, EINVAL);
    }
    int origin = from == SeekFrom::start ? 0 : from == SeekFrom::position ? 1 : 2;
    Result<long> at = vl_lseek(file_, static_cast<long>(offset), origin);
    if (!at.ok()) return at.status();
    return static_cast<uint64_t>(*at);
}

Result<Entry> OpenFork::stat() const {
    if (!file_) return not_open();
    DirEntry ent;
    vl_fstat(file_, &ent);
    return to_entry(ent);
}

Status OpenFork::set_attributes(const Entry& entry) {
    if (!file_) return not_open();
    DirEntry ent = to_dir_entry(entry);
    return vl_fsetattr(file_, &ent);
}

Status OpenFork::close() && {
    File* file = release();
    return file ? vl_close(file) : not_open();
}

}  // namespace quivane
