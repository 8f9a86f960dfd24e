// The partition map of a device image, as a listing: its driver descriptor
// and every entry of its Apple partition map, read through the image's
// container (a DiskCopy 4.2 or UDIF image of a device as well as a raw one).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace quivane {

// A driver that block 0 names.
struct DriverInfo {
    uint32_t block = 0;   // first device block
    uint16_t blocks = 0;  // in 512-byte blocks
    uint16_t type = 0;    // 1: Mac OS
};

// One entry of the map, in the map's order.
struct PartitionInfo {
    uint32_t start = 0;  // first block, in map blocks
    uint32_t blocks = 0;
    std::string name;  // the map's bytes (Mac Roman), up to the first NUL
    std::string type;  // "Apple_HFS", "Apple_Driver43", "Apple_Free", ...
    uint32_t status = 0;
    // Whether it holds a driver or what drivers need (Apple_Driver*,
    // Apple_FWDriver, Apple_Patches): what a new map copies.
    bool driver = false;
    // For an Apple_HFS entry, the partition number a mount takes for it
    // (1 for the first Apple_HFS entry); else 0.
    int hfs_partition = 0;
};

struct MediumPartitions {
    uint32_t device_block_size = 0;  // sbBlkSize
    uint32_t device_blocks = 0;      // sbBlkCount; 0 without a driver descriptor
    uint32_t map_block_size = 0;     // bytes of the blocks the entries count
    std::vector<DriverInfo> drivers;
    std::vector<PartitionInfo> partitions;
};

// The partition map of the medium at path: it, or the failure (EINVAL for
// a medium that has none, EIO for a damaged one).
Result<MediumPartitions> list_partitions(const char* path);

}  // namespace quivane
