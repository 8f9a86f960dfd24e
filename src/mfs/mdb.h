// The master directory block of an MFS volume and its allocation block map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hfs/format/volume_format.h"
#include "util/result.h"

namespace quivane {

constexpr uint64_t MFS_MDB_OFFSET = 1024;  // logical block 2 of the volume
constexpr size_t MFS_BLOCK = BLOCK_SIZE;   // the volume's blocks, as HFS's
constexpr size_t MFS_MDB_FIXED = 64;       // the volume information before the map

struct MfsMdb {
    uint16_t drSigWord = 0;
    uint32_t drCrDate = 0;
    uint32_t drLsBkUp = 0;
    uint16_t drAtrb = 0;
    uint16_t drNmFls = 0;
    uint16_t drDirSt = 0;
    uint16_t drBlLen = 0;
    uint16_t drNmAlBlks = 0;
    uint32_t drAlBlkSiz = 0;
    uint32_t drClpSiz = 0;
    uint16_t drAlBlSt = 0;
    uint32_t drNxtFNum = 0;
    uint16_t drFreeBks = 0;
    std::string drVN;  // 1 to 27 characters
};

// Whether the bytes of the volume's block 2 begin with the MFS signature.
bool mfs_signature(const unsigned char* block);

// Decodes and checks the volume information at the start of block 2 against
// a medium of medium_size bytes (0: unknown): the MDB, or damage naming the
// field that cannot be.
Result<MfsMdb> mfs_decode_mdb(const unsigned char* block, uint64_t medium_size);

// Bytes of the volume from block 2 on that hold the volume information and
// the whole block map.
size_t mfs_map_span(const MfsMdb& mdb);

// The block map's 12-bit entries, for allocation blocks 2 to drNmAlBlks + 1
// (entry i for block i + 2), decoded from the mfs_map_span bytes that begin
// at block 2.
std::vector<uint16_t> mfs_decode_map(const MfsMdb& mdb, const unsigned char* bytes);

// The allocation blocks of a fork that starts at block first and holds
// length bytes, following the map: them in order, or damage (a link out of
// range, a loop, too few blocks for the length).
Result<std::vector<uint16_t>> mfs_fork_blocks(const MfsMdb& mdb, const std::vector<uint16_t>& map,
                                              uint16_t first, uint32_t length);

// Byte offset on the volume of allocation block n (n >= 2).
uint64_t mfs_block_offset(const MfsMdb& mdb, uint16_t n);

}  // namespace quivane
