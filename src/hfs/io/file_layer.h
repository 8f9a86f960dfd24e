// The bottom layer of every medium: the host file (a raw image, or a device)
// as it is, transferred with pread and pwrite on its descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "hfs/io/medium_layer.h"
#include "util/result.h"

namespace quivane {

// The host file open on fd, which stays open when the layer goes: the
// medium owns the descriptor. path, when known, names the file, so that the
// resource fork of an image in it can come from the "._" AppleDouble file
// beside it.
class FileLayer final : public MediumLayer {
   public:
    explicit FileLayer(int fd, std::string path = {})
        : MediumLayer(nullptr), fd_(fd), path_(std::move(path)) {}

    Result<size_t> pread(void* buf, size_t size, uint64_t offset) override;
    Result<size_t> pwrite(const void* buf, size_t size, uint64_t offset) override;
    uint64_t size() const override;
    uint64_t next_data(uint64_t offset) override;
    bool image_file() const override;
    Result<std::vector<unsigned char>> resource_fork(size_t limit) override;

   private:
    int fd_;
    std::string path_;
};

// Moves all size bytes at byte offset of the host file fd, retrying short
// transfers: success, or the failure without a message (the host's error
// number; EIO when the file ends early).
Status file_transfer(int fd, bool write, unsigned char* buf, size_t size, uint64_t offset);

}  // namespace quivane
