// What lies between the device and the host file: the stack of layers
// (medium_layer.h) from the host file up, through the image container found
// when the medium was attached: the file itself, the data of a DiskCopy 4.2
// image after its header, or the chunks of a UDIF image. Every transfer of
// the medium's bytes goes through here, so the layers above see the medium
// alone, counted from its byte 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hfs/io/file_layer.h"  // file_transfer, for the journal's own file
#include "hfs/io/medium_layer.h"
#include "util/result.h"

namespace quivane {

struct Medium;

// Stacks the layers of the open medium: the host file's, the one hook
// stacks over it (when given and set), then the image container recognised
// on it, if any; an image that must not be written sets
// medium->readonly_reason: success (also for a plain file), or the failure
// (a damaged image), the medium's layers left as they were. The hook's
// layer sees every transfer of the containers above it.
Status backing_attach(Medium* medium, const LayerHook* hook = nullptr);
// Completes the image when the volume is released (a DiskCopy 4.2 image
// gets its data checksum) and drops the layers: success, or the failure.
// The medium stays open.
Status backing_detach(Medium* medium);
// Completes the image's own bookkeeping after a write-out (a DiskCopy 4.2
// image gets its data checksum), keeping the layers: success, or the
// failure.
Status backing_seal(Medium* medium);
// Drops the layers without touching the file.
void backing_free(Medium* medium);
// Whether the host file open on fd holds an image in one of the container
// formats (DiskCopy 4.2, UDIF, DART; an NDIF image's "._" file needs its
// path) or wrappers (MacBinary, BinHex, AppleSingle), damaged or not.
bool backing_recognised(int fd);

// size bytes at byte offset of the medium, as pread and pwrite count them:
// the bytes moved (0 at the end of the medium), or the failure without a
// message (the host's error number; EROFS writing a UDIF image, EIO for a
// UDIF chunk that cannot be decoded). A medium with no layers attached is
// its file as it is.
Result<size_t> medium_pread(Medium* medium, void* buf, size_t size, uint64_t offset);
Result<size_t> medium_pwrite(Medium* medium, const void* buf, size_t size, uint64_t offset);
// The medium's length in bytes, 0 when the host cannot tell.
uint64_t medium_size(const Medium* medium);
// The first byte of the medium at or after offset that the host stores data
// for (the bytes before it read as zeros): offset when it cannot tell,
// UINT64_MAX when only a hole follows.
uint64_t medium_next_data(Medium* medium, uint64_t offset);
// Whether the medium is an image (a regular file, or one in a container)
// rather than a device, so that a length too short for a volume is damage.
bool medium_is_image(const Medium* medium);

}  // namespace quivane
