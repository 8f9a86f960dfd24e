// Medium probing: an unpartitioned volume at block 0, or one "Apple_HFS"
// partition of an Apple partition map. Read while vstart is 0, so block
// numbers here are 512-byte medium blocks. All fields big-endian.
//
// Driver descriptor record, block 0 (only the first three fields are used):
//   offset size field
//   0      2    sbSig        0x4552 "ER": partitioned; 0x4C4B "LK": boot blocks
//   2      2    sbBlkSize    device block size: 512, or a multiple of it
//                            (2048 on CD-ROMs)
//   4      4    sbBlkCount   blocks on the device
//   8      2    sbDevType    10 2 sbDevId    12 4 sbData    16 2 sbDrvrCount
//   18     4    ddBlock      22 2 ddSize     24 2 ddType
//
// Partition map entry, one per device block from device block 1, in device
// blocks. Media with larger device blocks occur in two forms: entries a
// device block apart counting device blocks, or entries 512 bytes apart
// counting 512-byte blocks (the map of a CD-ROM also read in 512-byte
// blocks); where such a map's HFS partition holds no volume signature in
// its own units but does in device blocks, device blocks are taken.
//
// Partition map entry:
//   0   2  pmSig          0x504D "PM" (0x5453 "TS", the older map, is refused)
//   2   2  pmSigPad
//   4   4  pmMapBlkCnt    blocks of the map; bounds the walk
//   8   4  pmPyPartStart  first medium block of the partition
//   12  4  pmPartBlkCnt   partition length in blocks
//   16  32 pmPartName
//   48  32 pmParType      "Apple_HFS" selects HFS partitions
//   80  4  pmLgDataStart  must be 0
//   84  4  pmDataCnt      88 4 pmPartStatus  92 4 pmLgBootStart  96 4 pmBootSize
//   100 4  pmBootAddr     104 4 pmBootAddr2  108 4 pmBootEntry  112 4 pmBootEntry2
//   116 4  pmBootCksum    120 16 pmProcessor
//
// A map written here: sbBlkSize 512, sbBlkCount the medium, no drivers; the
// map's entry ("Apple_partition_map", blocks 1-63), then the Apple_HFS
// entries, pmDataCnt the whole partition, pmPartStatus valid, allocated, in
// use, readable and writable.
#include "hfs/io/partition_map.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "hfs/format/volume_format.h"
#include "hfs/io/block_cache.h"
#include "hfs/io/device.h"
#include "hfs/io/medium.h"
#include "platform/host.h"
#include "platform/host_medium.h"
#include "util/codec.h"

namespace quivane {

namespace {

constexpr uint32_t MAP_BLOCKS = 63;  // the map's own partition, blocks 1-63
constexpr uint32_t FIRST_PARTITION = 64;
constexpr uint32_t MIN_PARTITION = 1600;  // 800K, the smallest volume formatted
constexpr uint32_t PART_STATUS = 0x37;
constexpr int MAX_PARTITIONS = MAP_BLOCKS - 1;

struct PartitionEntry {
    uint16_t pmSig;
    uint32_t pmMapBlkCnt;
    uint32_t pmPyPartStart;
    uint32_t pmPartBlkCnt;
    unsigned char pmParType[32];
    uint32_t pmLgDataStart;
};

void decode_entry(const unsigned char* b, PartitionEntry* e) {
    e->pmSig = static_cast<uint16_t>(get_word(b + 0));
    e->pmMapBlkCnt = static_cast<uint32_t>(get_long(b + 4));
    e->pmPyPartStart = static_cast<uint32_t>(get_long(b + 8));
    e->pmPartBlkCnt = static_cast<uint32_t>(get_long(b + 12));
    std::memcpy(e->pmParType, b + 48, 32);
    e->pmLgDataStart = static_cast<uint32_t>(get_long(b + 80));
}

// Exactly "Apple_HFS", the rest of the field zero bytes.
bool is_hfs_type(const unsigned char* type) {
    static const char name[] = "Apple_HFS";
    if (std::memcmp(type, name, sizeof name - 1) != 0) return false;
    for (size_t i = sizeof name - 1; i < 32; ++i)
        if (type[i] != 0) return false;
    return true;
}

// How the map lies on the medium: the distance of its entries and the unit
// of its block numbers, both in 512-byte blocks.
struct MapGeometry {
    uint32_t step = 1;
    uint32_t unit = 1;
    uint32_t device = 1;  // sbBlkSize / 512
};

// Device block size from a driver descriptor, in 512-byte blocks; 0 when
// there is none or it is not a multiple of 512 up to 32768.
uint32_t device_blocks(const unsigned char* block0) {
    if (static_cast<uint16_t>(get_word(block0)) != DDR_SIGNATURE) return 0;
    uint16_t sbBlkSize = static_cast<uint16_t>(get_word(block0 + 2));
    return sbBlkSize >= BLOCK_SIZE && sbBlkSize % BLOCK_SIZE == 0 ? sbBlkSize / unsigned{BLOCK_SIZE}
                                                                  : 0;
}

// Whether a volume signature lies at 512-byte block `start` + 2.
bool volume_at(Medium* disk, uint64_t start) {
    unsigned char b[BLOCK_SIZE];
    if (start + 2 > UINT32_MAX || !block_read(disk, static_cast<uint32_t>(start + 2), b).ok())
        return false;
    uint16_t sig = static_cast<uint16_t>(get_word(b));
    return sig == MDB_SIGNATURE || sig == HFS_PLUS_SIGNATURE || sig == HFSX_SIGNATURE;
}

// Sets vstart and vlen from the chosen entry, which must describe a
// non-empty partition on the medium: success, or the failure (EINVAL, EIO).
Status place_partition(Medium* disk, const PartitionEntry& e, const MapGeometry& g,
                       uint64_t medium) {
    if (e.pmLgDataStart != 0)
        return Status::failure("unsupported start of partition logical data", EINVAL);
    if (e.pmPartBlkCnt == 0) return Status::damage("empty HFS partition");
    uint32_t unit = g.unit;
    if (unit != g.device && !volume_at(disk, uint64_t{e.pmPyPartStart} * unit) &&
        volume_at(disk, uint64_t{e.pmPyPartStart} * g.device))
        unit = g.device;
    uint64_t start = uint64_t{e.pmPyPartStart} * unit;
    uint64_t length = uint64_t{e.pmPartBlkCnt} * unit;
    if (start + length > UINT32_MAX || (medium && start + length > medium))
        return Status::damage("partition lies beyond the end of the medium");
    disk->vstart = static_cast<uint32_t>(start);
    disk->vlen = static_cast<uint32_t>(length);
    return {};
}

// Where the map's entries lie: a 512-byte step when block 1 holds an entry,
// else a device-block step. Reads block 0 and block 1: success, or the
// failure reading block 0.
Status map_geometry(Medium* disk, MapGeometry* g) {
    unsigned char block[BLOCK_SIZE];
    if (Status s = block_read(disk, 0, block); !s.ok()) return s;
    uint32_t device = device_blocks(block);
    g->device = device ? device : 1;
    if (g->device == 1 || !block_read(disk, 1, block).ok()) return {};
    if (static_cast<uint16_t>(get_word(block)) != PM_SIGNATURE) g->step = g->unit = g->device;
    return {};
}

}  // namespace

Status find_hfs_partition(Medium* disk) {
    uint64_t medium = device_size_blocks(disk);
    MapGeometry g;
    if (Status s = map_geometry(disk, &g); !s.ok()) return s;
    long k = disk->pnum;
    unsigned char block[BLOCK_SIZE];
    PartitionEntry e;
    // The walk ends at the map length of the entry just read, and never
    // goes past the end of the medium whatever the map claims.
    for (uint32_t n = 1;; ++n) {
        uint64_t b = uint64_t{n} * g.step;
        // A map claiming more entries than blocks can be counted ends unfound.
        if (b > UINT32_MAX) return Status::failure("can't find HFS partition", EINVAL);
        if (Status s = block_read(disk, static_cast<uint32_t>(b), block); !s.ok()) return s;
        decode_entry(block, &e);
        if (e.pmSig == OLD_PM_SIGNATURE)
            return Status::failure("unsupported partition map signature", EINVAL);
        if (e.pmSig != PM_SIGNATURE) return Status::failure("bad partition map", EINVAL);
        if (is_hfs_type(e.pmParType) && --k == 0) return place_partition(disk, e, g, medium);
        if (n >= e.pmMapBlkCnt || (medium && b + g.step >= medium))
            return Status::failure("can't find HFS partition", EINVAL);
    }
}

Status probe_medium(Medium* disk) {
    unsigned char block[BLOCK_SIZE];
    if (Status s = block_read(disk, 0, block); !s.ok()) return s;
    uint16_t sbSig = static_cast<uint16_t>(get_word(block + 0));
    uint32_t sbBlkCount = static_cast<uint32_t>(get_long(block + 4));
    if (sbSig == DDR_SIGNATURE) {
        uint32_t device = device_blocks(block);
        if (!device) return Status::failure("unsupported block size", EINVAL);
        disk->vlen =
            static_cast<uint32_t>(std::min<uint64_t>(uint64_t{sbBlkCount} * device, UINT32_MAX));
        return find_hfs_partition(disk);
    }
    if (sbSig == BOOT_SIGNATURE) {
        disk->pnum = 0;
        return {};
    }
    // No driver descriptor: a map may still be there; without one the
    // medium is a single volume at block 0.
    if (find_hfs_partition(disk).ok()) return {};
    disk->pnum = 0;
    disk->vstart = 0;
    disk->vlen = 0;
    return {};
}

namespace {

void encode_entry(unsigned char* b, uint32_t map_count, uint32_t start, uint32_t count,
                  const char* name, const char* type) {
    put_word(b + 0, PM_SIGNATURE);
    put_long(b + 4, map_count);
    put_long(b + 8, start);
    put_long(b + 12, count);
    std::memcpy(b + 16, name, std::strlen(name));
    std::memcpy(b + 48, type, std::strlen(type));
    put_long(b + 84, count);
    put_long(b + 88, PART_STATUS);
}

}  // namespace

Status write_partition_map(int fd, int count) {
    int64_t end = host_seek(fd, 0, HOST_SEEK_END);
    uint64_t blocks = end > 0 ? static_cast<uint64_t>(end) / BLOCK_SIZE : 0;
    if (count < 1 || count > MAX_PARTITIONS)
        return Status::failure("a partition map holds 1 to 62 HFS partitions", EINVAL);
    blocks = std::min<uint64_t>(blocks, UINT32_MAX);
    if (blocks < FIRST_PARTITION + uint64_t{MIN_PARTITION} * count)
        return Status::failure("the medium is too small for HFS partitions of at least 800K each",
                               EINVAL);
    auto total = static_cast<uint32_t>(blocks);
    uint32_t each = (total - FIRST_PARTITION) / static_cast<uint32_t>(count);
    // Blocks 0-63 hold the descriptor and the map, all else zero.
    std::vector<unsigned char> head(size_t{FIRST_PARTITION} * BLOCK_SIZE, 0);
    put_word(&head[0], DDR_SIGNATURE);
    put_word(&head[2], BLOCK_SIZE);
    put_long(&head[4], total);
    uint32_t entries = 1 + static_cast<uint32_t>(count);
    encode_entry(&head[BLOCK_SIZE], entries, 1, MAP_BLOCKS, "Apple", "Apple_partition_map");
    for (uint32_t i = 0; i < static_cast<uint32_t>(count); ++i) {
        uint32_t start = FIRST_PARTITION + i * each;
        uint32_t length = i + 1 == static_cast<uint32_t>(count) ? total - start : each;
        encode_entry(&head[BLOCK_SIZE * (i + 2)], entries, start, length, "MacOS", "Apple_HFS");
    }
    size_t done = 0;
    while (done < head.size()) {
        long n = host_pwrite_part(fd, head.data() + done, head.size() - done,
                                  static_cast<int64_t>(done));
        if (n <= 0) return Status::failure("error writing to device", n < 0 ? errno : EIO);
        done += static_cast<size_t>(n);
    }
    return {};
}

}  // namespace quivane
