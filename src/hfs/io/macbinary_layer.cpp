// The data fork of a MacBinary file (codec/macbinary.h lays out the header):
// it follows the 128-byte header, and the resource fork follows it, padded
// to a multiple of 128 bytes.
#include "hfs/io/macbinary_layer.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "codec/macbinary.h"

namespace quivane {

namespace {

// The header of the MacBinary file on below, or the failure.
Result<MacBinaryHeader> read_header(MediumLayer& below) {
    unsigned char block[MACBINARY_HEADER_SIZE];
    // The size is tested first, so a medium of unknown length (size 0) is refused too; a failed
    // read gives the same EINVAL.
    if (below.size() < sizeof block || !layer_transfer(below, false, block, sizeof block, 0).ok())
        return Status::failure("not a MacBinary file", EINVAL);
    return macbinary_decode(block);
}

// Holds only the two fork lengths from the header; the forks' positions follow from them. Holes
// are not reported, as next_data keeps its default.
class MacBinaryLayer final : public MediumLayer {
   public:
    MacBinaryLayer(std::unique_ptr<MediumLayer> file, uint64_t size, uint64_t rsize)
        : MediumLayer(std::move(file)), size_(size), rsize_(rsize) {}

    Result<size_t> pread(void* buf, size_t size, uint64_t offset) override {
        if (offset >= size_) return size_t{0};
        // Clamped so that a read never runs on into the padding or the resource fork: with size_
        // 1000, 512 bytes at 600 become 400 bytes at file offset 728.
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

    // The resource fork follows the data fork, padded.
    Result<std::vector<unsigned char>> resource_fork(size_t limit) override {
        // Tested before the buffer is allocated, so the header's length alone cannot demand more
        // memory than limit.
        if (rsize_ > limit)
            return Status::failure("the image's resource fork is too large to read", EFBIG);
        // Rounds the data fork up to the next multiple: 1000 bytes occupy 1024, so the resource
        // fork starts at 128 + 1024 = 1152.
        uint64_t at =
            MACBINARY_HEADER_SIZE + (size_ + MACBINARY_PAD - 1) / MACBINARY_PAD * MACBINARY_PAD;
        std::vector<unsigned char> fork(static_cast<size_t>(rsize_));
        // The first test keeps the subtraction in the second from wrapping below zero.
        if (at > below()->size() || rsize_ > below()->size() - at ||
            !layer_transfer(*below(), false, fork.data(), fork.size(), at).ok())
            return Status::damage("is truncated: the MacBinary file ends inside its resource fork");
        return fork;
    }

   private:
    uint64_t size_;
    uint64_t rsize_;
};

}  // namespace

bool macbinary_recognised(MediumLayer& below) {
    return read_header(below).ok();
}

Result<std::unique_ptr<MediumLayer>> macbinary_attach(std::unique_ptr<MediumLayer> below) {
    Result<MacBinaryHeader> header = read_header(*below);
    if (!header.ok()) return header.status();
    // read_header has already found room for the header, so this cannot wrap. Only the data fork
    // is checked here; a resource fork cut short is reported when resource_fork is called.
    if (header->dsize > below->size() - MACBINARY_HEADER_SIZE)
        return Status::damage("is truncated: the MacBinary file ends inside its data fork");
    return std::unique_ptr<MediumLayer>(
        std::make_unique<MacBinaryLayer>(std::move(below), header->dsize, header->rsize));
}

}  // namespace quivane
