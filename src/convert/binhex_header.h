// The header section that opens the byte stream of a BinHex 4.0 file.
#pragma once

#include <cstdint>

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

// Reads and checks the header and its CRC from the open stream:
// null, or the message (a codec text from hqx_error, or a header check).
const char* binhex_read_header(HqxStream* stream, BinHexHeader* header);

// Writes the header and its CRC to the open stream: 0, or -1 with
// hqx_error set.
int binhex_write_header(HqxStream* stream, const BinHexHeader* header);

}  // namespace quivane
