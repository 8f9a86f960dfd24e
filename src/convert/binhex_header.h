// The header section that opens the byte stream of a BinHex 4.0 file.
#pragma once

#include <cstdint>

#include "util/result.h"

namespace quivane {

struct HqxStream;

struct BinHexHeader {
    char name[32];  // 1-31 characters, terminated
    char type[4];
    char creator[4];
    uint16_t fdflags;
    uint32_t dsize;
    uint32_t rsize;
};

// Reads and checks the header and its CRC from the open stream: the header,
// or the failure (the codec's, or a header check's).
Result<BinHexHeader> binhex_read_header(HqxStream* stream);

// Writes the header and its CRC to the open stream: success, or the codec's
// failure.
Status binhex_write_header(HqxStream* stream, const BinHexHeader* header);

}  // namespace quivane
