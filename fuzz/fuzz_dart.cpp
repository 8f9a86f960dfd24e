// Arbitrary bytes as the data fork of a DART image: its header and chunk
// table read, every byte of the disk read through the layer, so that every
// chunk is decoded (run-length or LZHUF). Nothing may crash, hang or
// overrun; a chunk decodes to its size or fails.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "hfs/io/dart.h"

using namespace quivane;

namespace {

// The input as a file of its own.
class BytesLayer final : public MediumLayer {
   public:
    BytesLayer(const uint8_t* data, size_t size)
        : MediumLayer(nullptr), bytes_(data, data + size) {}
    Result<size_t> pread(void* buf, size_t size, uint64_t offset) override {
        if (offset >= bytes_.size()) return size_t{0};
        size_t n = std::min<size_t>(size, bytes_.size() - offset);
        std::memcpy(buf, bytes_.data() + offset, n);
        return n;
    }
    Result<size_t> pwrite(const void*, size_t, uint64_t) override {
        return Status::failure(nullptr, EROFS);
    }
    uint64_t size() const override { return bytes_.size(); }

   private:
    std::vector<unsigned char> bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto file = std::make_unique<BytesLayer>(data, size);
    if (!dart_recognised(*file)) return 0;
    Result<std::unique_ptr<MediumLayer>> layer = dart_attach(std::move(file));
    if (!layer.ok()) return 0;
    static unsigned char buf[20480];
    uint64_t disk = (*layer)->size();
    if (disk > 1440u * 1024) __builtin_trap();
    for (uint64_t at = 0; at < disk; at += sizeof buf) {
        Result<size_t> n = (*layer)->pread(buf, sizeof buf, at);
        if (n.ok() && *n > sizeof buf) __builtin_trap();
    }
    return 0;
}
