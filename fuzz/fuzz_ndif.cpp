// Arbitrary bytes as an NDIF image: the first four bytes the length of its
// resource fork (the 'bcem' chunk table's), which follows them, the rest
// its data fork. The table is read and every sector of the disk read
// through the layer, up to a bound. Nothing may crash, hang or overrun.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "hfs/io/ndif.h"

using namespace quivane;

namespace {

constexpr uint64_t kMaxRead = 8u << 20;

class ForksLayer final : public MediumLayer {
   public:
    ForksLayer(std::vector<unsigned char> data, std::vector<unsigned char> rsrc)
        : MediumLayer(nullptr), data_(std::move(data)), rsrc_(std::move(rsrc)) {}
    Result<size_t> pread(void* buf, size_t size, uint64_t offset) override {
        if (offset >= data_.size()) return size_t{0};
        size_t n = std::min<size_t>(size, data_.size() - offset);
        std::memcpy(buf, data_.data() + offset, n);
        return n;
    }
    Result<size_t> pwrite(const void*, size_t, uint64_t) override {
        return Status::failure(nullptr, EROFS);
    }
    uint64_t size() const override { return data_.size(); }
    Result<std::vector<unsigned char>> resource_fork(size_t limit) override {
        if (rsrc_.size() > limit) return Status::failure(nullptr, EFBIG);
        return rsrc_;
    }

   private:
    std::vector<unsigned char> data_, rsrc_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    size_t rsize = size_t{data[0]} << 24 | size_t{data[1]} << 16 | size_t{data[2]} << 8 | data[3];
    rsize = std::min(rsize, size - 4);
    std::vector<unsigned char> rsrc(data + 4, data + 4 + rsize);
    std::vector<unsigned char> fork(data + 4 + rsize, data + size);
    auto file = std::make_unique<ForksLayer>(std::move(fork), std::move(rsrc));
    if (!ndif_recognised(*file)) return 0;
    Result<std::unique_ptr<MediumLayer>> layer = ndif_attach(std::move(file));
    if (!layer.ok()) return 0;
    static unsigned char buf[65536];
    uint64_t disk = std::min<uint64_t>((*layer)->size(), kMaxRead);
    for (uint64_t at = 0; at < disk; at += sizeof buf) {
        Result<size_t> n = (*layer)->pread(buf, sizeof buf, at);
        if (n.ok() && *n > sizeof buf) __builtin_trap();
    }
    return 0;
}
