// What lies between the device and the host file: the file itself, the data
// of a DiskCopy 4.2 image after its header, or the chunks of a UDIF image.
// Every transfer of the medium's bytes goes through here, so the layers
// above see the medium alone, counted from its byte 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/result.h"

namespace quivane {

struct Medium;
struct UdifImage;

enum class BackingKind { diskcopy, udif };

// The image format around the medium; a medium without one reads its file
// as it is.
struct Backing {
    BackingKind kind;
    uint64_t offset;  // file offset of the medium's byte 0
    uint64_t size;    // the medium's length in bytes
    bool written;     // the medium changed since it was attached
    UdifImage* udif;  // owned; kind udif only
};

// Recognises the image format in the open medium and attaches it to the medium;
// an image that must not be written sets medium->readonly_reason: success
// (also for a plain file), or the failure (a damaged image).
Status backing_attach(Medium* medium);
// Completes the image when the volume is released (a DiskCopy 4.2 image
// gets its data checksum) and frees the backing: success, or the failure.
// The medium stays open.
Status backing_detach(Medium* medium);
// Completes the image's own bookkeeping after a write-out (a DiskCopy 4.2
// image gets its data checksum), keeping the backing: success, or the
// failure.
Status backing_seal(Medium* medium);
// Frees the backing without touching the file.
void backing_free(Medium* medium);

// size bytes at byte offset of the medium, as pread and pwrite count them:
// the bytes moved (0 at the end of the medium), or the failure without a
// message (the host's error number; EROFS writing a UDIF image, EIO for a
// UDIF chunk that cannot be decoded).
Result<size_t> medium_pread(Medium* medium, void* buf, size_t size, uint64_t offset);
Result<size_t> medium_pwrite(Medium* medium, const void* buf, size_t size, uint64_t offset);
// The medium's length in bytes, 0 when the host cannot tell.
uint64_t medium_size(const Medium* medium);

// Moves all size bytes at byte offset of the host file fd, retrying short
// transfers: success, or the failure without a message (the host's error
// number; EIO when the file ends early).
Status file_transfer(int fd, bool write, unsigned char* buf, size_t size, uint64_t offset);

}  // namespace quivane
