// Fixed numbers of UDIF images, for the reader and the writer both; the
// layouts they belong to are written down at the top of udif.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hfs/format/volume_format.h"

namespace quivane {

constexpr uint64_t UDIF_SECTOR = BLOCK_SIZE;       // UDIF counts its sectors in logical blocks
constexpr uint64_t UDIF_TRAILER_SIZE = 512;        // the trailer, the file's last bytes
constexpr char UDIF_TRAILER_SIGNATURE[] = "koly";  // its first four bytes
constexpr char UDIF_TABLE_SIGNATURE[] = "mish";    // a chunk table's first four bytes
constexpr size_t UDIF_TABLE_HEADER = 204;          // a chunk table before its chunks
constexpr size_t UDIF_TABLE_CHUNK = 40;            // each chunk in it
constexpr uint32_t UDIF_CHECKSUM_CRC32 = 2;        // a checksum's type: CRC-32, 32 bits

// A chunk's entryType.
enum UdifChunkType : uint32_t {
    CHUNK_ZERO = 0x00000000,
    CHUNK_RAW = 0x00000001,
    CHUNK_IGNORE = 0x00000002,
    CHUNK_ADC = 0x80000004,
    CHUNK_ZLIB = 0x80000005,
    CHUNK_BZIP2 = 0x80000006,
    CHUNK_LZFSE = 0x80000007,
    CHUNK_COMMENT = 0x7FFFFFFE,
    CHUNK_END = 0xFFFFFFFF,
};

}  // namespace quivane
