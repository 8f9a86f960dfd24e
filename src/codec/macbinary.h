// The 128-byte MacBinary II header: the fields the conversions use, and its
// checks.
#pragma once

#include <cstdint>

#include "util/result.h"

namespace quivane {

enum : uint32_t {
    MACBINARY_HEADER_SIZE = 128,
    MACBINARY_PAD = 128,      // each fork is padded to a multiple of this
    MACBINARY_VERSION = 129,  // MacBinary II, as writer and as minimum reader
};

struct MacBinaryHeader {
    char name[64];  // 1-63 characters, terminated
    char type[4];
    char creator[4];
    uint16_t fdflags;  // high byte at 73, low byte at 101
    uint32_t dsize;
    uint32_t rsize;
    uint32_t crdate;  // seconds since 1904
    uint32_t mddate;
};

// Checks block (MACBINARY_HEADER_SIZE bytes) and decodes it: the header, or
// the failure of the first check that fails.
Result<MacBinaryHeader> macbinary_decode(const unsigned char* block);

// Fills block with the header of a MacBinary II file, CRC included.
void macbinary_encode(const MacBinaryHeader* header, unsigned char* block);

}  // namespace quivane
