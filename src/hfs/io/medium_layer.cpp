// What a layer does by default: a container passes its bookkeeping, its
// read-only reason and its note on to the layers below, knows no holes, and is an image
// file whatever holds it.
#include "hfs/io/medium_layer.h"

#include <cerrno>

namespace quivane {

Status MediumLayer::seal() {
    return below_ ? below_->seal() : Status{};
}

const char* MediumLayer::readonly_reason() const {
    return below_ ? below_->readonly_reason() : nullptr;
}

const char* MediumLayer::note() const {
    return below_ ? below_->note() : nullptr;
}

uint64_t MediumLayer::next_data(uint64_t offset) {
    return offset;
}

bool MediumLayer::image_file() const {
    return true;
}

Result<std::vector<unsigned char>> MediumLayer::resource_fork(size_t) {
    return std::vector<unsigned char>();
}

Status layer_transfer(MediumLayer& layer, bool write, unsigned char* buf, size_t size,
                      uint64_t offset) {
    while (size > 0) {
        Result<size_t> n = write ? layer.pwrite(buf, size, offset) : layer.pread(buf, size, offset);
        if (!n.ok()) return n.status();
        if (*n == 0) return Status::failure(nullptr, EIO);
        buf += *n;
        size -= *n;
        offset += *n;
    }
    return {};
}

}  // namespace quivane
