// The header section that opens the byte stream of a BinHex 4.0 file.
#pragma once

#include <cstdint>

#include "util/result.h"

namespace quivane {

struct BinHexDecoder;
struct BinHexEncoder;

struct BinHexHeader {
    char name[32];  // 1-31 characters, terminated
    char type[4];
    char creator[4];
    uint16_t fdflags;
    uint32_t dsize;
    uint32_t rsize;
};

// Decodes and checks the header and its CRC: the header, or the failure
// (the decoder's, or a header check's).
Result<BinHexHeader> binhex_read_header(BinHexDecoder* decoder);

// Encodes the header and its CRC: success, or the encoder's failure.
Status binhex_write_header(BinHexEncoder* encoder, const BinHexHeader* header);

}  // namespace quivane
