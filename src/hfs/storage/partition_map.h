// The Apple driver descriptor and partition map: where the volume lies on
// the medium.
#pragma once

struct Volume;

// Decides from block 0 whether the medium is partitioned and sets vstart,
// vlen (0 when unknown) and pnum (0 when unpartitioned): 0, or -1 with the
// error state set.
int probe_medium(Volume* vol);
// Finds the pnum-th "Apple_HFS" partition and sets vstart and vlen: 0, or -1
// with the error state set (EINVAL for an unusable map, EIO for a damaged one).
int find_hfs_partition(Volume* vol);
