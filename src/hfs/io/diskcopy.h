// DiskCopy 4.2 images: an 84-byte header, the disk's data, its tag data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "hfs/io/medium_layer.h"
#include "util/result.h"

namespace quivane {

constexpr uint64_t DC42_HEADER_SIZE = 84;
constexpr uint16_t DC42_PRIVATE = 0x0100;  // the header's last field

// Whether the medium of below begins with a DiskCopy 4.2 header.
bool diskcopy_recognised(MediumLayer& below);
// Checks the header of the DiskCopy 4.2 image on below and stacks the
// layer of its disk data on it: the layer (read-only when the header's sizes
// do not match the file, see readonly_reason; with a note when only its data
// checksum is stale, see note), or the failure when its data is not whole
// (EIO, EINVAL). The layer writes the data checksum when sealed after a
// change.
Result<std::unique_ptr<MediumLayer>> diskcopy_attach(std::unique_ptr<MediumLayer> below);
// The data checksum of a DiskCopy 4.2 image over size bytes (even).
uint32_t diskcopy_checksum(const unsigned char* data, size_t size, uint32_t sum = 0);

// Whether a DiskCopy 4.2 image can hold a disk of this many bytes.
bool diskcopy_standard_size(uint64_t bytes);
// Writes a new DiskCopy 4.2 image of a standard floppy size, all zeros, named
// name, to the open descriptor fd (truncated to the image): success, or the
// failure.
Status diskcopy_create(int fd, uint64_t bytes, const char* name);

}  // namespace quivane
