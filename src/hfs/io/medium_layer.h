// One layer of what lies between a volume and its host file: the host file
// itself at the bottom (file_layer.h), an image container over the layer
// that holds it (diskcopy.h, udif.h), or a test's fault layer
// (fault_layer.h). Each layer owns the one below it and shows the layer
// above a medium of its own, counted from its byte 0; backing.h stacks them
// when a medium is attached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/result.h"

namespace quivane {

class MediumLayer {
   public:
    // Dropping a layer leaves the file as it is: what its bookkeeping needs
    // written goes out through seal(), which detaching calls first.
    virtual ~MediumLayer() = default;

    // size bytes at byte offset of this layer's medium, as pread and pwrite
    // count them: the bytes moved (0 at the end of the medium), or the
    // failure without a message (the host's error number; EROFS writing a
    // layer that is only read, EIO for data that cannot be decoded).
    virtual Result<size_t> pread(void* buf, size_t size, uint64_t offset) = 0;
    virtual Result<size_t> pwrite(const void* buf, size_t size, uint64_t offset) = 0;
    // The medium's length in bytes, 0 when the host cannot tell.
    virtual uint64_t size() const = 0;

    // Completes the layer's own bookkeeping after a write-out (a DiskCopy
    // 4.2 image's data checksum), then that of the layers below it:
    // success, or the failure.
    virtual Status seal();
    // Why the medium may only be read, or null: the layer's own reason, else
    // that of the layers below it.
    virtual const char* readonly_reason() const;
    // What the user should be told of the image when it is introduced (a
    // stale DiskCopy 4.2 checksum, a UDIF checksum that does not match), or
    // null: the layer's own note, else that of the layers below it.
    virtual const char* note() const;
    // The first byte at or after offset that the host stores data for, the
    // bytes before it being a hole that reads as zeros: offset when the
    // layer cannot tell, UINT64_MAX when only a hole follows.
    virtual uint64_t next_data(uint64_t offset);
    // Whether the medium is an image of a length of its own (a container,
    // or a regular host file) rather than a device.
    virtual bool image_file() const;
    // The resource fork of the file whose data fork this layer's medium is
    // (a wrapper's file, or the host file's "._" AppleDouble file), up to
    // limit bytes: its bytes, none when the file has none or the layer does
    // not carry one (an image container), or the failure (a fork longer
    // than limit, damage).
    virtual Result<std::vector<unsigned char>> resource_fork(size_t limit);

   protected:
    explicit MediumLayer(std::unique_ptr<MediumLayer> below) : below_(std::move(below)) {}
    // The layer this one is stacked on; null for the host file's.
    MediumLayer* below() const { return below_.get(); }

   private:
    std::unique_ptr<MediumLayer> below_;
};

// Stacks a layer over the host file's when a medium is attached, before its
// image format is recognised (a test stacks a fault layer there): given the
// file's layer and the context unchanged, it returns the layer to build on,
// the one given or one stacked over it. Unset: the file as it is.
struct LayerHook {
    std::unique_ptr<MediumLayer> (*stack)(void* context,
                                          std::unique_ptr<MediumLayer> file) = nullptr;
    void* context = nullptr;
};

// Moves all size bytes at byte offset of the layer's medium, going on after
// short transfers: success, or the failure without a message (the layer's
// error number; EIO when the medium ends early).
Status layer_transfer(MediumLayer& layer, bool write, unsigned char* buf, size_t size,
                      uint64_t offset);

}  // namespace quivane
