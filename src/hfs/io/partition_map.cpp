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
// A map written here: sbBlkSize 512, sbBlkCount the medium; the map's entry
// ("Apple_partition_map", blocks 1-63), the driver area, then the Apple_HFS
// entries, pmDataCnt the whole partition, pmPartStatus valid, allocated, in
// use, readable and writable. The driver area runs from block 64 to block
// 1824 at least, as Apple's disk utilities lay one out for the drivers they
// install (SCSI Manager 4.3 drivers, ATA and FireWire drivers, the patch
// partition): free space ("Apple_Free") where no driver was copied into it.
// Copied driver partitions keep their blocks, their whole entries (boot
// code size and checksum, processor) and their driver descriptor entries
// in block 0, whose ddBlock names their first block.
#include "hfs/io/partition_map.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "hfs/format/volume_format.h"
#include "hfs/io/backing.h"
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
constexpr char HFS_PARTITION_TYPE[] = "Apple_HFS";  // pmParType of an HFS volume
constexpr int MAX_PARTITIONS = MAP_BLOCKS - 1;
constexpr uint32_t DRIVER_AREA_END = 1824;
constexpr size_t DRIVER_DESCRIPTORS_AT = 18;
constexpr uint16_t MAX_DRIVER_DESCRIPTORS = (BLOCK_SIZE - DRIVER_DESCRIPTORS_AT) / 8;
constexpr uint32_t MAX_MAP_ENTRIES = 4096;     // no map holds more; bounds a damaged one
constexpr uint64_t MAX_DRIVER_END = 1u << 16;  // driver partitions lie in the first 32 MiB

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
    const size_t n = sizeof HFS_PARTITION_TYPE - 1;
    if (std::memcmp(type, HFS_PARTITION_TYPE, n) != 0) return false;
    for (size_t i = n; i < 32; ++i)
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

// A field of bytes up to its first NUL.
std::string field_text(const unsigned char* b, size_t size) {
    size_t n = 0;
    while (n < size && b[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(b), n);
}

}  // namespace

bool is_driver_partition(const std::string& pmParType) {
    return pmParType.starts_with("Apple_Driver") || pmParType == "Apple_FWDriver" ||
           pmParType == "Apple_Patches";
}

Result<PartitionLayout> read_partition_layout(Medium* disk) {
    MapGeometry g;
    if (Status s = map_geometry(disk, &g); !s.ok()) return s;
    unsigned char block[BLOCK_SIZE];
    if (Status s = block_read(disk, 0, block); !s.ok()) return s;
    PartitionLayout layout{};
    bool ddm = static_cast<uint16_t>(get_word(block)) == DDR_SIGNATURE;
    layout.sbBlkSize = ddm ? static_cast<uint16_t>(get_word(block + 2)) : BLOCK_SIZE;
    layout.sbBlkCount = ddm ? static_cast<uint32_t>(get_long(block + 4)) : 0;
    layout.map_unit = g.unit * BLOCK_SIZE;
    uint16_t sbDrvrCount = ddm ? static_cast<uint16_t>(get_word(block + 16)) : 0;
    for (uint16_t i = 0; i < std::min(sbDrvrCount, MAX_DRIVER_DESCRIPTORS); ++i) {
        const unsigned char* d = block + DRIVER_DESCRIPTORS_AT + size_t{i} * 8;
        layout.drivers.push_back({static_cast<uint32_t>(get_long(d)),
                                  static_cast<uint16_t>(get_word(d + 4)),
                                  static_cast<uint16_t>(get_word(d + 6))});
    }
    uint64_t medium = device_size_blocks(disk);
    for (uint32_t n = 1; n <= MAX_MAP_ENTRIES; ++n) {
        uint64_t b = uint64_t{n} * g.step;
        if (b > UINT32_MAX || (medium && b >= medium)) break;
        if (Status s = block_read(disk, static_cast<uint32_t>(b), block); !s.ok()) return s;
        PartitionEntry e;
        decode_entry(block, &e);
        if (e.pmSig != PM_SIGNATURE) {
            if (n == 1) return Status::failure("the medium has no Apple partition map", EINVAL);
            return Status::damage("damaged partition map: an entry lacks its signature");
        }
        PartitionMapEntry entry{e.pmPyPartStart,
                                e.pmPartBlkCnt,
                                field_text(block + 16, 32),
                                field_text(block + 48, 32),
                                static_cast<uint32_t>(get_long(block + 88)),
                                {}};
        std::memcpy(entry.bytes, block, sizeof block);
        layout.entries.push_back(std::move(entry));
        if (n >= e.pmMapBlkCnt) break;
    }
    return layout;
}

Result<PartitionLayout> read_image_layout(const char* path,
                                          std::vector<unsigned char>* driver_bytes) {
    Result<int> opened = device_open(path, HOST_READ, nullptr);
    if (!opened.ok()) return Status::failure("error opening device", opened.status().error());
    Medium medium{};
    medium.fd = *opened;
    medium.path = path;
    Status attached = backing_attach(&medium);
    Result<PartitionLayout> layout =
        attached.ok() ? read_partition_layout(&medium) : Result<PartitionLayout>(attached);
    uint64_t end = 0;
    if (layout.ok() && driver_bytes) {
        for (const PartitionMapEntry& e : layout->entries)
            if (is_driver_partition(e.pmParType))
                end = std::max(end, uint64_t{e.pmPyPartStart} + e.pmPartBlkCnt);
    }
    // Driver partitions lie near the start; one claimed far out is damage.
    if (end > MAX_DRIVER_END) {
        layout = Status::failure("the driver partitions of that image lie beyond its first 32 MiB",
                                 EINVAL);
    } else if (end > 0) {
        driver_bytes->assign(end * BLOCK_SIZE, 0);
        if (Status s = layer_transfer(*medium.layers, false, driver_bytes->data(),
                                      driver_bytes->size(), 0);
            !s.ok())
            layout = Status::failure("error reading from device", s.error());
    }
    backing_free(&medium);
    device_close(medium.fd);
    return layout;
}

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

// An entry of a map being written: a new one, or a copied driver
// partition's (copied: its entry's bytes).
struct NewEntry {
    uint32_t start;
    uint32_t count;
    const char* name;
    const char* type;
    uint32_t status;
    const unsigned char* copied;
};

void encode_entry(unsigned char* b, uint32_t map_count, const NewEntry& e) {
    if (e.copied) {
        std::memcpy(b, e.copied, BLOCK_SIZE);
        put_long(b + 4, map_count);
        return;
    }
    put_word(b + 0, PM_SIGNATURE);
    put_long(b + 4, map_count);
    put_long(b + 8, e.start);
    put_long(b + 12, e.count);
    std::memcpy(b + 16, e.name, std::strlen(e.name));
    std::memcpy(b + 48, e.type, std::strlen(e.type));
    put_long(b + 84, e.count);
    put_long(b + 88, e.status);
}

// The driver partitions of layout in block order, each checked to lie in
// the driver area of a new map and within the bytes copied of them: them,
// or the failure (EINVAL).
Result<std::vector<const PartitionMapEntry*>> driver_partitions(const PartitionLayout& layout,
                                                                uint64_t copied_blocks) {
    if (layout.sbBlkSize != BLOCK_SIZE || layout.map_unit != BLOCK_SIZE) {
        return Status::failure("drivers are copied only from a device image of 512-byte blocks",
                               EINVAL);
    }
    std::vector<const PartitionMapEntry*> parts;
    for (const PartitionMapEntry& e : layout.entries)
        if (is_driver_partition(e.pmParType)) parts.push_back(&e);
    if (parts.empty())
        return Status::failure("the image named for its drivers holds no driver partition", EINVAL);
    std::sort(parts.begin(), parts.end(),
              [](auto* a, auto* b) { return a->pmPyPartStart < b->pmPyPartStart; });
    uint64_t end = FIRST_PARTITION;
    for (const PartitionMapEntry* e : parts) {
        uint64_t last = uint64_t{e->pmPyPartStart} + e->pmPartBlkCnt;
        if (e->pmPyPartStart < end || e->pmPartBlkCnt == 0 || last > copied_blocks) {
            return Status::failure(
                "the driver partitions of that image overlap its map or each other", EINVAL);
        }
        end = last;
    }
    for (const DriverDescriptor& d : layout.drivers) {
        bool inside = std::any_of(parts.begin(), parts.end(), [&](auto* e) {
            return d.ddBlock >= e->pmPyPartStart &&
                   uint64_t{d.ddBlock} + (d.ddSize + 0u) <=
                       uint64_t{e->pmPyPartStart} + e->pmPartBlkCnt;
        });
        if (!inside) {
            return Status::failure(
                "a driver descriptor of that image points outside its driver partitions", EINVAL);
        }
    }
    return parts;
}

// The entries of the map's own partition and the driver area, which ends at
// *area_end: success, or the failure (EINVAL).
Status driver_area(const PartitionLayout* drivers, uint64_t copied_blocks,
                   std::vector<NewEntry>* entries, uint32_t* area_end) {
    entries->push_back({1, MAP_BLOCKS, "Apple", "Apple_partition_map", PART_STATUS, nullptr});
    uint32_t at = FIRST_PARTITION;
    if (drivers) {
        Result<std::vector<const PartitionMapEntry*>> parts =
            driver_partitions(*drivers, copied_blocks);
        if (!parts.ok()) return parts.status();
        for (const PartitionMapEntry* e : *parts) {
            if (e->pmPyPartStart > at)
                entries->push_back({at, e->pmPyPartStart - at, "Extra", "Apple_Free", 0, nullptr});
            entries->push_back({e->pmPyPartStart, e->pmPartBlkCnt, nullptr, nullptr, 0, e->bytes});
            at = e->pmPyPartStart + e->pmPartBlkCnt;
        }
    }
    if (at < DRIVER_AREA_END) {
        entries->push_back({at, DRIVER_AREA_END - at, "Extra", "Apple_Free", 0, nullptr});
        at = DRIVER_AREA_END;
    }
    *area_end = at;
    return {};
}

}  // namespace

Status write_partition_map(int fd, int count, const PartitionLayout* drivers,
                           const std::vector<unsigned char>* driver_bytes) {
    int64_t end = host_seek(fd, 0, HOST_SEEK_END);
    uint64_t blocks = end > 0 ? static_cast<uint64_t>(end) / BLOCK_SIZE : 0;
    if (count < 1 || count > MAX_PARTITIONS)
        return Status::failure("a partition map holds 1 to 62 HFS partitions", EINVAL);
    blocks = std::min<uint64_t>(blocks, UINT32_MAX);
    std::vector<NewEntry> entries;
    uint32_t first = 0;
    uint64_t copied_blocks = driver_bytes ? driver_bytes->size() / BLOCK_SIZE : 0;
    if (Status s = driver_area(drivers, copied_blocks, &entries, &first); !s.ok()) return s;
    if (blocks < first + uint64_t{MIN_PARTITION} * count)
        return Status::failure("the medium is too small for HFS partitions of at least 800K each",
                               EINVAL);
    if (entries.size() + static_cast<size_t>(count) > MAP_BLOCKS) {
        return Status::failure("the map cannot hold the driver partitions and that many more",
                               EINVAL);
    }
    auto total = static_cast<uint32_t>(blocks);
    uint32_t each = (total - first) / static_cast<uint32_t>(count);
    for (uint32_t i = 0; i < static_cast<uint32_t>(count); ++i) {
        uint32_t start = first + i * each;
        uint32_t length = i + 1 == static_cast<uint32_t>(count) ? total - start : each;
        entries.push_back({start, length, "MacOS", HFS_PARTITION_TYPE, PART_STATUS, nullptr});
    }
    // Block 0, the map and the driver area; all else of it zero.
    std::vector<unsigned char> head(size_t{first} * BLOCK_SIZE, 0);
    put_word(&head[0], DDR_SIGNATURE);
    put_word(&head[2], BLOCK_SIZE);
    put_long(&head[4], total);
    if (drivers) {
        auto n = static_cast<uint16_t>(
            std::min(drivers->drivers.size(), size_t{MAX_DRIVER_DESCRIPTORS}));
        put_word(&head[16], n);
        for (uint16_t i = 0; i < n; ++i) {
            const DriverDescriptor& d = drivers->drivers[i];
            unsigned char* at = &head[DRIVER_DESCRIPTORS_AT + size_t{i} * 8];
            put_long(at, d.ddBlock);
            put_word(at + 4, d.ddSize);
            put_word(at + 6, d.ddType);
        }
    }
    auto map_count = static_cast<uint32_t>(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const NewEntry& e = entries[i];
        encode_entry(&head[BLOCK_SIZE * (i + 1)], map_count, e);
        if (e.copied) {
            std::memcpy(&head[size_t{e.start} * BLOCK_SIZE],
                        driver_bytes->data() + size_t{e.start} * BLOCK_SIZE,
                        size_t{e.count} * BLOCK_SIZE);
        }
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
