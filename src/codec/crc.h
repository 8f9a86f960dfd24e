// The 16-bit CRC of BinHex sections and of the MacBinary II header: both are
// CRC-16/XMODEM (polynomial 0x1021, initial value 0, most significant bit
// first, no final XOR), fed in two different ways.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quivane {

constexpr std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        unsigned c = i << 8;
        for (int bit = 0; bit < 8; bit++) c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
        t[i] = static_cast<uint16_t>(c);
    }
    return t;
}

// crc_table[i] is the CRC of byte i followed by eight zero bits.
inline constexpr std::array<uint16_t, 256> crc_table = make_crc_table();
static_assert(crc_table[1] == 0x1021 && crc_table[255] == 0x1EF0);

// Shifts the bytes in behind the register; the value is the CRC of the data
// only after two zero bytes have been fed as well.
uint16_t crc_binhex(const unsigned char* data, size_t length, uint16_t crc);
// Final after the data itself; start at 0.
uint16_t crc_macbinary(const unsigned char* data, size_t length, uint16_t crc);

}  // namespace quivane
