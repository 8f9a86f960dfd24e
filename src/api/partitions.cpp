// Listing a medium's partition map through the io layer's reader of it.
#include "api/partitions.h"

#include <utility>

#include "hfs/io/partition_map.h"

namespace quivane {

// Copies the layout that the io layer reads into the listing's own types, keeping the map's order,
// or passes on the reader's failure.
Result<MediumPartitions> list_partitions(const char* path) {
    Result<PartitionLayout> layout = read_image_layout(path);
    if (!layout.ok()) return layout.status();
    MediumPartitions map;
    map.device_block_size = layout->sbBlkSize;
    map.device_blocks = layout->sbBlkCount;
    map.map_block_size = layout->map_unit;
    for (const DriverDescriptor& d : layout->drivers)
        map.drivers.push_back({d.ddBlock, d.ddSize, d.ddType});
    int hfs = 0;
    for (PartitionMapEntry& e : layout->entries) {
        PartitionInfo p;
        p.start = e.pmPyPartStart;
        p.blocks = e.pmPartBlkCnt;
        p.name = std::move(e.pmPartName);
        p.type = e.pmParType;
        p.status = e.pmPartStatus;
        p.driver = is_driver_partition(p.type);
        // Counts the Apple_HFS entries alone: types Apple_partition_map, Apple_HFS, Apple_Free,
        // Apple_HFS give the numbers 0, 1, 0, 2.
        if (p.type == "Apple_HFS") p.hfs_partition = ++hfs;
        map.partitions.push_back(std::move(p));
    }
    return map;
}

}  // namespace quivane
