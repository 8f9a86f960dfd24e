/*
 * Checks two CRC routines that share the polynomial 0x1021 but differ in how they end.
 * crc_macbinary gives the XMODEM value directly, while crc_binhex reaches it only after two more
 * zero bytes. Both take the running register as last argument, so a long input can be fed in
 * pieces. Known values cover the short inputs, and bitwise_binhex, a plain one-bit-at-a-time
 * model, is the reference for longer and unaligned ones.
 */
#include "codec/crc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace quivane {

namespace {

struct CrcRow {
    const char* data;
    uint16_t crc;
};

const CrcRow vectors[] = {
    {"", 0x0000},
    {"123456789", 0x31C3},
    {"abc", 0x9DD6},
    {"A", 0x58E5},
};

TEST(Crc, TableHasTheXmodemEntries) {
    EXPECT_EQ(crc_table[0], 0x0000);
    EXPECT_EQ(crc_table[1], 0x1021);
    EXPECT_EQ(crc_table[128], 0x9188);
    EXPECT_EQ(crc_table[255], 0x1EF0);
}

TEST(Crc, BothFormsGiveTheXmodemValue) {
    static const unsigned char zeros[2] = {0, 0};
    for (const auto& row : vectors) {
        const auto* p = reinterpret_cast<const unsigned char*>(row.data);
        size_t n = strlen(row.data);
        EXPECT_EQ(crc_macbinary(p, n, 0), row.crc) << row.data;
        // The two zeros push the last 16 message bits through the register: "A" alone leaves
        // 0x0041, and the zeros turn that into 0x58E5.
        EXPECT_EQ(crc_binhex(zeros, 2, crc_binhex(p, n, 0)), row.crc) << row.data;
    }
}

TEST(Crc, FeedingInPiecesEqualsFeedingAtOnce) {
    const auto* p = reinterpret_cast<const unsigned char*>("123456789");
    EXPECT_EQ(crc_macbinary(p + 4, 5, crc_macbinary(p, 4, 0)), 0x31C3);
    EXPECT_EQ(crc_binhex(p + 4, 5, crc_binhex(p, 4, 0)), crc_binhex(p, 9, 0));
}

// The BinHex register, one bit at a time: (crc * x^8 + b) reduced.
uint16_t bitwise_binhex(const unsigned char* p, size_t n, uint16_t crc) {
    unsigned c = crc;
    for (size_t i = 0; i < n; i++)
        for (int bit = 7; bit >= 0; bit--) {
            // The top bit must be read before the shift, because the mask then drops it.
            bool high = c & 0x8000;
            c = ((c << 1) | ((p[i] >> bit) & 1)) & 0xFFFF;
            if (high) c ^= 0x1021;
        }
    return static_cast<uint16_t>(c);
}

// Every short length, and long ones that fold whole 64-byte blocks (with a
// rest of 0, 1 and 63 bytes), from unaligned places too.
TEST(Crc, BinHexFormMatchesABitwiseRegisterAtEveryLength) {
    // The longest length, 1099, read from offset 1 ends exactly at the end of this array.
    unsigned char data[1100];
    // Adding i / 256 keeps the pattern from repeating every 256 bytes, so a block folded in at the
    // wrong place changes the result.
    for (size_t i = 0; i < sizeof data; i++)
        data[i] = static_cast<unsigned char>(i * 151 + 7 + i / 256);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 70; n++) lengths.push_back(n);
    for (size_t n : {255, 256, 257, 319, 320, 383, 1024, 1087, 1099}) lengths.push_back(n);
    for (uint16_t start : {0x0000, 0x1234, 0xFFFF})
        for (size_t at : {0, 1})
            for (size_t n : lengths)
                EXPECT_EQ(crc_binhex(data + at, n, start), bitwise_binhex(data + at, n, start))
                    << n << " bytes at " << at << " from " << start;
}

}  // namespace

}  // namespace quivane
