// The Apple driver descriptor and partition map: where the volume lies on
// the medium.
#pragma once

#include "util/result.h"

namespace quivane {

struct Medium;

// Decides from block 0 whether the medium is partitioned and sets vstart,
// vlen (0 when unknown) and pnum (0 when unpartitioned): success, or the
// failure.
Status probe_medium(Medium* disk);
// Finds the pnum-th "Apple_HFS" partition and sets vstart and vlen: success,
// or the failure (EINVAL for an unusable map, EIO for a damaged one).
Status find_hfs_partition(Medium* disk);

// Writes a driver descriptor (512-byte blocks) and a partition map onto the
// medium open on fd: the map's own partition in blocks 1-63, then count
// Apple_HFS partitions of equal size from block 64 to the end of the medium
// (the last takes the rest): success, or the failure (EINVAL for a medium
// too small for partitions of 800K).
Status write_partition_map(int fd, int count);

}  // namespace quivane
