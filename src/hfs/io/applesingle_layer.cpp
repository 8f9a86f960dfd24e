// The data fork of an AppleSingle file, where its entry table places it.
#include "hfs/io/applesingle_layer.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "codec/applesingle.h"

namespace quivane {

namespace {

// The header and entry table of the AppleSingle file on below, or the
// failure.
Result<AppleHeader> read_header(MediumLayer& below) {
    unsigned char prefix[APPLE_HEADER_SIZE];
    uint64_t size = below.size();
    if (size < sizeof prefix || !layer_transfer(below, false, prefix, sizeof prefix, 0).ok() ||
        !apple_has_magic(prefix, sizeof prefix, APPLESINGLE_MAGIC))
        return Status::failure("not an AppleSingle file", EINVAL);
    AppleHeader header;
    uint16_t count = 0;
    if (!apple_decode_prefix(prefix, &header, &count).ok())
        return Status::failure("not an AppleSingle file", EINVAL);
    std::vector<unsigned char> table(size_t{count} * APPLE_ENTRY_SIZE);
    // The magic number has matched by now, so a table that cannot be read or decoded is reported
    // as damage, not as a file of another kind.
    if (!layer_transfer(below, false, table.data(), table.size(), APPLE_HEADER_SIZE).ok() ||
        !apple_decode_entries(table.data(), count, size, &header).ok())
        return Status::damage("damaged AppleSingle file: its entries do not fit the file");
    return header;
}

// Presents the data fork as a medium of its own: offset 0 here is byte data_.offset of the layer
// below. Both entries are copied in when the layer is made, so reads never go back to the entry
// table.
class AppleSingleLayer final : public MediumLayer {
   public:
    AppleSingleLayer(std::unique_ptr<MediumLayer> file, AppleEntry data, AppleEntry rsrc)
        : MediumLayer(std::move(file)), data_(data), rsrc_(rsrc) {}

    Result<size_t> pread(void* buf, size_t size, uint64_t offset) override {
        // Returning here also keeps the subtraction in the next step from wrapping below zero.
        if (offset >= data_.length) return size_t{0};
        // In a fork of 1000 bytes, a read of 512 at offset 800 is cut to 200, so bytes stored
        // after the fork are not handed out as image data.
        size = static_cast<size_t>(std::min<uint64_t>(size, data_.length - offset));
        return below()->pread(buf, size, data_.offset + offset);
    }

    Result<size_t> pwrite(const void*, size_t, uint64_t) override {
        // Only the error number is given; the words for the user come from readonly_reason.
        return Status::failure(nullptr, EROFS);
    }

    // The fork's length rather than the file's, so a container looked for by its trailer is sought
    // at the end of the image.
    uint64_t size() const override { return data_.length; }

    const char* readonly_reason() const override {
        return "images inside AppleSingle are read-only; unpack the image to change it";
    }

    Result<std::vector<unsigned char>> resource_fork(size_t limit) override {
        if (rsrc_.length > limit)
            return Status::failure("the image's resource fork is too large to read", EFBIG);
        std::vector<unsigned char> fork(rsrc_.length);
        if (!layer_transfer(*below(), false, fork.data(), fork.size(), rsrc_.offset).ok())
            return Status::damage("damaged AppleSingle file: its resource fork cannot be read");
        return fork;
    }

   private:
    AppleEntry data_;
    AppleEntry rsrc_;  // length 0 when the file has none
};

}  // namespace

// Looks at the magic number alone, so a file with a damaged entry table is still claimed;
// applesingle_attach then fails, and the file is not taken for a raw disk.
bool applesingle_recognised(MediumLayer& below) {
    unsigned char prefix[8];
    return below.size() >= sizeof prefix &&
           layer_transfer(below, false, prefix, sizeof prefix, 0).ok() &&
           apple_has_magic(prefix, sizeof prefix, APPLESINGLE_MAGIC);
}

Result<std::unique_ptr<MediumLayer>> applesingle_attach(std::unique_ptr<MediumLayer> below) {
    // Read while below is still owned here; it moves into the new layer only once the data fork is
    // found.
    Result<AppleHeader> header = read_header(*below);
    if (!header.ok()) return header.status();
    const AppleEntry* data = header->find(APPLE_DATA_FORK);
    if (!data)
        return Status::failure("AppleSingle file without a data fork holds no image", EINVAL);
    const AppleEntry* rsrc = header->find(APPLE_RESOURCE_FORK);
    AppleEntry none{APPLE_RESOURCE_FORK, 0, 0};
    return std::unique_ptr<MediumLayer>(
        std::make_unique<AppleSingleLayer>(std::move(below), *data, rsrc ? *rsrc : none));
}

}  // namespace quivane
