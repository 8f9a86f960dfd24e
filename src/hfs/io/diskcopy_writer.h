// Writing DiskCopy 4.2 images of a disk read from another medium: the
// header (diskcopy.h) with its data checksum, then the disk's data, no tag
// data.
#pragma once

#include <cstdint>
#include <string_view>

#include "hfs/io/medium_layer.h"
#include "util/result.h"

namespace quivane {

// Whether a DiskCopy 4.2 image can hold a disk of this many bytes: a 400K,
// 720K, 800K or 1440K floppy.
bool diskcopy_floppy_size(uint64_t bytes);

// Writes the bytes bytes at offset of source as a DiskCopy 4.2 image named
// name (at most 63 bytes are kept) to the empty file open on fd: success, or
// the failure (EINVAL for a size no floppy has; EINTR when the user
// interrupted the run, see platform/interrupt.h).
Status diskcopy_write(int fd, MediumLayer& source, uint64_t offset, uint64_t bytes,
                      std::string_view name);

}  // namespace quivane
