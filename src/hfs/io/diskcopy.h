// DiskCopy 4.2 images: an 84-byte header, the disk's data, its tag data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/result.h"

namespace quivane {

struct Medium;

constexpr uint64_t DC42_HEADER_SIZE = 84;

// Whether the first bytes of a file (count of them) are a DiskCopy 4.2 header.
bool diskcopy_recognised(const unsigned char* head, size_t count);
// Checks the header of the DiskCopy 4.2 image on the open medium (file_size
// bytes long) and attaches it: success, also when the image may only be
// read (readonly_reason set), or the failure when its data is not whole
// (EIO, EINVAL).
Status diskcopy_attach(Medium* medium, uint64_t file_size);
// Writes the data checksum of the attached image: success, or the failure.
Status diskcopy_seal(Medium* medium);
// The data checksum of a DiskCopy 4.2 image over size bytes (even).
uint32_t diskcopy_checksum(const unsigned char* data, size_t size, uint32_t sum = 0);

// Whether a DiskCopy 4.2 image can hold a disk of this many bytes.
bool diskcopy_standard_size(uint64_t bytes);
// Writes a new DiskCopy 4.2 image of a standard floppy size, all zeros, named
// name, to the open descriptor fd (truncated to the image): success, or the
// failure.
Status diskcopy_create(int fd, uint64_t bytes, const char* name);

}  // namespace quivane
