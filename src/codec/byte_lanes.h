// Eight bytes at a time in a 64-bit word, for the scans of the BinHex
// coders: which bytes of a word are zero (w ^ a repeated byte: which equal
// it).
#pragma once

#include <cstdint>

namespace quivane {

// Marks the zero bytes of w: the high bit of each byte that is 0, exactly.
constexpr uint64_t zero_bytes(uint64_t w) {
    constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
    return ~(((w & low7) + low7) | w | low7);
}

static_assert(zero_bytes(0x0011002200330044ULL) == 0x8000800080008000ULL);

}  // namespace quivane
