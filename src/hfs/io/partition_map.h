// The Apple driver descriptor and partition map: where the volume lies on
// the medium.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace quivane {

struct Medium;

// A driver descriptor entry of block 0: where a driver lies and for what.
struct DriverDescriptor {
    uint32_t ddBlock;  // first block, in device blocks
    uint16_t ddSize;   // in 512-byte blocks
    uint16_t ddType;   // 1: Mac OS
};

// One entry of the partition map, its numbers in the map's own blocks.
struct PartitionMapEntry {
    uint32_t pmPyPartStart;
    uint32_t pmPartBlkCnt;
    std::string pmPartName;  // up to the first NUL, as the map's bytes
    std::string pmParType;
    uint32_t pmPartStatus;
    unsigned char bytes[512];  // the whole entry, as on the medium
};

// Block 0 and the map of a partitioned medium.
struct PartitionLayout {
    uint16_t sbBlkSize;   // device block size in bytes
    uint32_t sbBlkCount;  // device blocks
    uint32_t map_unit;    // bytes of the blocks the map's numbers count
    std::vector<DriverDescriptor> drivers;
    std::vector<PartitionMapEntry> entries;  // in the map's order
};

// Whether a partition of this type holds a driver, or what a driver needs
// (Apple_Driver*, Apple_FWDriver, Apple_Patches).
bool is_driver_partition(const std::string& pmParType);

// Block 0 and every entry of the medium's partition map, read through its
// layers while vstart is 0: the layout, or the failure (EINVAL for a medium
// without a map, EIO for a damaged one).
Result<PartitionLayout> read_partition_layout(Medium* disk);
// The layout of the medium at path, opened for reading through its image
// container; with driver_bytes, also its bytes from block 0 to the end of
// its last driver partition (none: empty). The layout, or the failure.
Result<PartitionLayout> read_image_layout(const char* path,
                                          std::vector<unsigned char>* driver_bytes = nullptr);

// Decides from block 0 whether the medium is partitioned and sets vstart,
// vlen (0 when unknown) and pnum (0 when unpartitioned): success, or the
// failure.
Status probe_medium(Medium* disk);
// Finds the pnum-th "Apple_HFS" partition and sets vstart and vlen: success,
// or the failure (EINVAL for an unusable map, EIO for a damaged one).
Status find_hfs_partition(Medium* disk);

// Writes a driver descriptor (512-byte blocks) and a partition map onto the
// medium open on fd: the map's own partition in blocks 1-63, the driver
// area, then count Apple_HFS partitions of equal size to the end of the
// medium (the last takes the rest). The driver area holds the driver
// partitions of drivers (a layout read from another medium, with their
// bytes in driver_bytes, from block 0 of that medium up to the end of its
// last driver partition) where that medium has them, and their driver
// descriptor entries; without drivers, or where they leave room, it is
// free space (Apple_Free) up to block 1824, room for the drivers a Mac's
// disk utility installs. Success, or the failure (EINVAL for a medium too
// small for partitions of 800K, or drivers that do not fit).
Status write_partition_map(int fd, int count, const PartitionLayout* drivers = nullptr,
                           const std::vector<unsigned char>* driver_bytes = nullptr);

}  // namespace quivane
