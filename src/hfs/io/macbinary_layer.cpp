// The data fork of a MacBinary file (codec/macbinary.h lays out the header):
// it follows the 128-byte header, and the resource fork follows it, padded
// to a multiple of 128 bytes.
#include "hfs/io/macbinary_layer.h"

#include <algorithm>
#include <cerrno>

#include "codec/macbinary.h"
#include "hfs/io/wrapped_file.h"

namespace quivane {

namespace {

// The header of the MacBinary file on below, or the failure.
Result<MacBinaryHeader> read_header(MediumLayer& below) {
    unsigned char block[MACBINARY_HEADER_SIZE];
    if (below.size() < sizeof block || !layer_transfer(below, false, block, sizeof block, 0).ok())
        return Status::failure("not a MacBinary file", EINVAL);
    return macbinary_decode(block);
}

class MacBinaryLayer final : public MediumLayer {
   public:
    MacBinaryLayer(std::unique_ptr<MediumLayer> file, uint64_t size)
        : MediumLayer(std::move(file)), size_(size) {}

    Result<size_t> pread(void* buf, size_t size, uint64_t offset) override {
        if (offset >= size_) return size_t{0};
        size = static_cast<size_t>(std::min<uint64_t>(size, size_ - offset));
        return below()->pread(buf, size, MACBINARY_HEADER_SIZE + offset);
    }

    Result<size_t> pwrite(const void*, size_t, uint64_t) override {
        return Status::failure(nullptr, EROFS);
    }

    uint64_t size() const override { return size_; }

    const char* readonly_reason() const override {
        return "images inside MacBinary are read-only; qimage convert makes a raw image of it that "
               "can be changed";
    }

   private:
    uint64_t size_;
};

}  // namespace

bool macbinary_recognised(MediumLayer& below) {
    return read_header(below).ok();
}

Result<std::unique_ptr<MediumLayer>> macbinary_attach(std::unique_ptr<MediumLayer> below) {
    Result<MacBinaryHeader> header = read_header(*below);
    if (!header.ok()) return header.status();
    if (Status s = check_wrapped_file(header->creator); !s.ok()) return s;
    if (header->dsize > below->size() - MACBINARY_HEADER_SIZE)
        return Status::damage("is truncated: the MacBinary file ends inside its data fork");
    return std::unique_ptr<MediumLayer>(
        std::make_unique<MacBinaryLayer>(std::move(below), header->dsize));
}

}  // namespace quivane
