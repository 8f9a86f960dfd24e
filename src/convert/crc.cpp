// CRC-16/XMODEM in its two forms, on 16-bit arithmetic.
#include "convert/crc.h"

namespace {

// The BinHex register after a byte b is (crc * x^8 + b) reduced by the
// polynomial; crc_table reduces a high byte times x^16. These tables reduce
// a byte times x^24 .. x^72, so that eight bytes go in one step:
// crc * x^64 + b0 x^56 + b1 x^48 + ... + b6 x^8 + b7.
struct ShiftTables {
    std::array<uint16_t, 256> x24, x32, x40, x48, x56, x64, x72;
};

constexpr uint16_t times_x8(uint16_t v) {
    return static_cast<uint16_t>(((v << 8) & 0xFFFF) ^ crc_table[v >> 8]);
}

constexpr ShiftTables make_shift_tables() {
    ShiftTables t{};
    for (unsigned i = 0; i < 256; i++) {
        t.x24[i] = times_x8(crc_table[i]);
        t.x32[i] = times_x8(t.x24[i]);
        t.x40[i] = times_x8(t.x32[i]);
        t.x48[i] = times_x8(t.x40[i]);
        t.x56[i] = times_x8(t.x48[i]);
        t.x64[i] = times_x8(t.x56[i]);
        t.x72[i] = times_x8(t.x64[i]);
    }
    return t;
}

constexpr ShiftTables shift = make_shift_tables();

}  // namespace

uint16_t crc_binhex(const unsigned char* data, size_t length, uint16_t crc) {
    unsigned c = crc;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        const unsigned char* d = data + i;
        c = shift.x72[c >> 8] ^ shift.x64[c & 0xFF] ^ shift.x56[d[0]] ^ shift.x48[d[1]] ^ shift.x40[d[2]] ^
            shift.x32[d[3]] ^ shift.x24[d[4]] ^ crc_table[d[5]] ^ (unsigned{d[6]} << 8) ^ d[7];
    }
    for (; i + 4 <= length; i += 4)
        c = shift.x40[c >> 8] ^ shift.x32[c & 0xFF] ^ shift.x24[data[i]] ^ crc_table[data[i + 1]] ^
            (unsigned{data[i + 2]} << 8) ^ data[i + 3];
    for (; i < length; i++) c = (((c << 8) | data[i]) ^ crc_table[c >> 8]) & 0xFFFF;
    return static_cast<uint16_t>(c);
}

uint16_t crc_macbinary(const unsigned char* data, size_t length, uint16_t crc) {
    unsigned c = crc;
    for (size_t i = 0; i < length; i++) {
        c ^= unsigned{data[i]} << 8;
        c = ((c << 8) ^ crc_table[c >> 8]) & 0xFFFF;
    }
    return static_cast<uint16_t>(c);
}
