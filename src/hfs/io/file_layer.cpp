// The host file as the medium: one host call per transfer.
#include "hfs/io/file_layer.h"

#include <cerrno>

#include "hfs/io/apple_double_beside.h"
#include "platform/host.h"
#include "platform/host_medium.h"

namespace quivane {

namespace {

// A host transfer's count as a value: the bytes moved, or the host's error.
Result<size_t> moved(long n) {
    if (n < 0) return Status::failure(nullptr, errno);
    return static_cast<size_t>(n);
}

}  // namespace

Result<size_t> FileLayer::pread(void* buf, size_t size, uint64_t offset) {
    return moved(host_pread_part(fd_, buf, size, static_cast<int64_t>(offset)));
}

Result<size_t> FileLayer::pwrite(const void* buf, size_t size, uint64_t offset) {
    return moved(host_pwrite_part(fd_, buf, size, static_cast<int64_t>(offset)));
}

uint64_t FileLayer::size() const {
    // A device the host cannot size has no end to seek to.
    int64_t end = host_seek(fd_, 0, HOST_SEEK_END);
    return end > 0 ? static_cast<uint64_t>(end) : 0;
}

uint64_t FileLayer::next_data(uint64_t offset) {
    int64_t at = host_seek_data(fd_, static_cast<int64_t>(offset));
    if (at < 0) return errno == ENXIO ? UINT64_MAX : offset;
    return static_cast<uint64_t>(at);
}

bool FileLayer::image_file() const {
    HostStat st;
    return host_fstat(fd_, &st) == 0 && st.is_regular;
}

Result<std::vector<unsigned char>> FileLayer::resource_fork(size_t limit) {
    if (path_.empty()) return std::vector<unsigned char>();
    return resource_fork_beside(path_, limit);
}

Status file_transfer(int fd, bool write, unsigned char* buf, size_t size, uint64_t offset) {
    FileLayer file(fd);
    return layer_transfer(file, write, buf, size, offset);
}

}  // namespace quivane
