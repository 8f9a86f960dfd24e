// The volume header, 512 bytes at byte 1024 of the volume, big-endian:
//   0   2  signature        "H+" (HFS Plus) or "HX" (HFSX)
//   2   2  version          4 (HFS Plus), 5 (HFSX)
//   4   4  attributes       kHFSVolume...Mask
//   8   4  lastMountedVersion
//   12  4  journalInfoBlock allocation block of the journal info block
//   16  4  createDate       local time
//   20  4  modifyDate       24 4 backupDate   28 4 checkedDate (UTC)
//   32  4  fileCount        36 4 folderCount (the root not counted)
//   40  4  blockSize        a power of two, at least 512
//   44  4  totalBlocks      48 4 freeBlocks
//   52  4  nextAllocation   56 4 rsrcClumpSize  60 4 dataClumpSize
//   64  4  nextCatalogID    68 4 writeCount     72 8 encodingsBitmap
//   80  32 finderInfo       8 longs
//   112 80 allocationFile   192 80 extentsFile  272 80 catalogFile
//   352 80 attributesFile   432 80 startupFile  (HFSPlusForkData each)
//
// HFSPlusForkData (80 bytes):
//   0 8 logicalSize  8 4 clumpSize  12 4 totalBlocks
//   16 64 extents    8 x (4 startBlock, 4 blockCount)
#include "hfsplus/volume_header.h"

#include <cerrno>

#include "util/codec.h"

namespace quivane {

namespace {

uint32_t u32(const unsigned char* p) {
    return static_cast<uint32_t>(get_long(p));
}

uint64_t u64(const unsigned char* p) {
    return uint64_t{u32(p)} << 32 | u32(p + 4);
}

}  // namespace

HFSPlusExtentRecord decode_extent_record(const unsigned char* p) {
    HFSPlusExtentRecord rec;
    for (unsigned i = 0; i < rec.size(); i++) rec[i] = {u32(p + 8 * i), u32(p + 8 * i + 4)};
    return rec;
}

HFSPlusForkData decode_fork_data(const unsigned char* p) {
    HFSPlusForkData fork;
    fork.logicalSize = u64(p);
    fork.clumpSize = u32(p + 8);
    fork.totalBlocks = u32(p + 12);
    fork.extents = decode_extent_record(p + 16);
    return fork;
}

Result<HFSPlusVolumeHeader> decode_volume_header(const unsigned char* p) {
    HFSPlusVolumeHeader h;
    h.signature = static_cast<uint16_t>(get_word(p));
    if (h.signature != HFS_PLUS_SIGWORD && h.signature != HFSX_SIGWORD)
        return Status::failure("not an HFS Plus volume header", EINVAL);
    h.version = static_cast<uint16_t>(get_word(p + 2));
    h.attributes = u32(p + 4);
    h.lastMountedVersion = u32(p + 8);
    h.journalInfoBlock = u32(p + 12);
    h.createDate = u32(p + 16);
    h.modifyDate = u32(p + 20);
    h.backupDate = u32(p + 24);
    h.checkedDate = u32(p + 28);
    h.fileCount = u32(p + 32);
    h.folderCount = u32(p + 36);
    h.blockSize = u32(p + 40);
    h.totalBlocks = u32(p + 44);
    h.freeBlocks = u32(p + 48);
    h.nextAllocation = u32(p + 52);
    h.rsrcClumpSize = u32(p + 56);
    h.dataClumpSize = u32(p + 60);
    h.nextCatalogID = u32(p + 64);
    h.writeCount = u32(p + 68);
    h.encodingsBitmap = u64(p + 72);
    for (unsigned i = 0; i < h.finderInfo.size(); i++) h.finderInfo[i] = u32(p + 80 + 4 * i);
    h.allocationFile = decode_fork_data(p + 112);
    h.extentsFile = decode_fork_data(p + 192);
    h.catalogFile = decode_fork_data(p + 272);
    h.attributesFile = decode_fork_data(p + 352);
    h.startupFile = decode_fork_data(p + 432);
    if (h.blockSize < 512 || (h.blockSize & (h.blockSize - 1)) != 0)
        return Status::damage("bad HFS Plus allocation block size");
    if (h.totalBlocks == 0) return Status::damage("HFS Plus volume of no blocks");
    return h;
}

}  // namespace quivane
