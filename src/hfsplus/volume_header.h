// The HFS Plus volume header and the fork data records it and the catalog
// hold. Layouts in volume_header.cpp.
#pragma once

#include "hfsplus/plus_format.h"
#include "util/result.h"

namespace quivane {

// Bytes of an HFSPlusForkData on disk.
constexpr unsigned FORK_DATA_SIZE = 80;
constexpr unsigned EXTENT_RECORD_BYTES = 64;

HFSPlusExtentRecord decode_extent_record(const unsigned char* p);
HFSPlusForkData decode_fork_data(const unsigned char* p);
// The header at p (VOLUME_HEADER_SIZE bytes): it, or the failure (EINVAL
// "not an HFS Plus volume header" for another signature; EIO for a block
// size that is no power of two of at least 512, or no blocks).
Result<HFSPlusVolumeHeader> decode_volume_header(const unsigned char* p);

}  // namespace quivane
