// The Apple driver descriptor and partition map: where the volume lies on
// the medium.
#pragma once

namespace quivane {

struct Medium;

// Decides from block 0 whether the medium is partitioned and sets vstart,
// vlen (0 when unknown) and pnum (0 when unpartitioned): 0, or -1 with the
// error state set.
int probe_medium(Medium* disk);
// Finds the pnum-th "Apple_HFS" partition and sets vstart and vlen: 0, or -1
// with the error state set (EINVAL for an unusable map, EIO for a damaged one).
int find_hfs_partition(Medium* disk);

// Writes a driver descriptor (512-byte blocks) and a partition map onto the
// medium open on fd: the map's own partition in blocks 1-63, then count
// Apple_HFS partitions of equal size from block 64 to the end of the medium
// (the last takes the rest): 0, or -1 with the error state set (EINVAL for a
// medium too small for partitions of 800K).
int write_partition_map(int fd, int count);

}  // namespace quivane
