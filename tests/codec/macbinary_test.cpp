/*
 * Checks the MacBinary header coder against a 128-byte block built by hand. fixture lays out a
 * valid header and seals it with a CRC from this file's own xmodem, so the expected bytes don't
 * depend on the codec. Decoding is compared field by field and encoding byte by byte with that
 * block. The Checks test then alters one fixture per row, resealing it where the CRC should stay
 * right.
 */
#include "codec/macbinary.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>

namespace quivane {

namespace {

using Block = std::array<unsigned char, 128>;

uint16_t xmodem(const unsigned char* p, size_t n) {
    unsigned c = 0;
    for (size_t i = 0; i < n; i++) {
        c ^= unsigned{p[i]} << 8;
        for (int b = 0; b < 8; b++) c = ((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1) & 0xFFFF;
    }
    return static_cast<uint16_t>(c);
}

// High byte first: 1000 is stored as 00 00 03 E8.
void put32(Block& b, int at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// The CRC covers bytes 0 to 123, so this must run after the last change to them. Bytes 126 and 127
// lie outside it.
void seal(Block& b) {
    uint16_t crc = xmodem(b.data(), 124);
    b[124] = static_cast<unsigned char>(crc >> 8);
    b[125] = static_cast<unsigned char>(crc);
}

// A valid header built from the layout: "Report", APPL/ttxt, flags 0x4321,
// forks 1000 and 300 bytes, dates 0xA0000000 and 0xA0001000.
Block fixture() {
    Block b{};
    b[1] = 6;
    memcpy(&b[2], "Report", 6);
    memcpy(&b[65], "APPLttxt", 8);
    // The flags are split: the high byte is at 73 and the low byte far off at 101, giving 0x4321.
    b[73] = 0x43;
    b[101] = 0x21;
    put32(b, 83, 1000);
    put32(b, 87, 300);
    put32(b, 91, 0xA0000000);
    put32(b, 95, 0xA0001000);
    // Byte 122 is the writer's version and 123 the lowest version a reader needs. Only the second
    // can cause a refusal: the rows below accept 200 in 122 but refuse 130 in 123.
    b[122] = 129;
    b[123] = 129;
    seal(b);
    return b;
}

TEST(MacBinary, DecodesTheFieldsOfAValidHeader) {
    Block b = fixture();
    Result<MacBinaryHeader> h = macbinary_decode(b.data());
    ASSERT_TRUE(h.ok());
    EXPECT_STREQ(h->name, "Report");
    EXPECT_EQ(std::string(h->type, 4), "APPL");
    EXPECT_EQ(std::string(h->creator, 4), "ttxt");
    EXPECT_EQ(h->fdflags, 0x4321);
    EXPECT_EQ(h->dsize, 1000u);
    EXPECT_EQ(h->rsize, 300u);
    EXPECT_EQ(h->crdate, 0xA0000000u);
    EXPECT_EQ(h->mddate, 0xA0001000u);
}

TEST(MacBinary, EncodeWritesTheLayoutAndDecodesBack) {
    MacBinaryHeader h{};
    strcpy(h.name, "Report");
    memcpy(h.type, "APPL", 4);
    memcpy(h.creator, "ttxt", 4);
    h.fdflags = 0x4321;
    h.dsize = 1000;
    h.rsize = 300;
    h.crdate = 0xA0000000;
    h.mddate = 0xA0001000;
    // Left uninitialized, so it can reliably equal the fixture only if the encoder writes all 128
    // bytes, the zero ones included.
    Block b;
    macbinary_encode(&h, b.data());
    EXPECT_EQ(b, fixture());
    EXPECT_TRUE(macbinary_decode(b.data()).ok());
}

TEST(MacBinary, Checks) {
    const char* bad_name = "invalid MacBinary file header (bad file name)";
    const struct {
        const char* what;
        std::function<void(Block&)> change;
        // True recomputes the CRC after the change, so that the decoder gets past the checksum to
        // the check the row is about; false leaves the stored CRC wrong.
        bool reseal;
        const char* error;  // null: accepted
    } rows[] = {
        {"old version set", [](Block& b) { b[0] = 1; }, true, "invalid MacBinary file header"},
        {"byte 74 set", [](Block& b) { b[74] = 1; }, true, "invalid MacBinary file header"},
        {"no CRC (MacBinary I)", [](Block& b) { b[124] = b[125] = 0; }, false,
         "unknown, unsupported, or corrupt MacBinary file"},
        {"changed after CRC", [](Block& b) { b[70] ^= 1; }, false,
         "unknown, unsupported, or corrupt MacBinary file"},
        {"needs version 130", [](Block& b) { b[123] = 130; }, true,
         "unsupported MacBinary file version"},
        {"writer 200, needs 129", [](Block& b) { b[122] = 200; }, true, nullptr},
        {"name length 0", [](Block& b) { b[1] = 0; }, true, bad_name},
        {"name length 64", [](Block& b) { b[1] = 64; }, true, bad_name},
        {"name not ended by zero", [](Block& b) { b[1] = 5; }, true, bad_name},
        {"zero inside the name", [](Block& b) { b[3] = 0; }, true, bad_name},
        {"name of 63",
         [](Block& b) {
             // 63 characters fill bytes 2 to 64, and byte 65 is already the "A" of APPL. A name of
             // full length is thus accepted with no zero behind it, while a shorter one needs the
             // zero.
             b[1] = 63;
             memset(&b[2], 'n', 63);
         },
         true, nullptr},
        {"data fork 2^31", [](Block& b) { put32(b, 83, 0x80000000); }, true,
         "invalid MacBinary file header (bad file length)"},
        {"resource fork 2^31", [](Block& b) { put32(b, 87, 0xFFFFFFFF); }, true,
         "invalid MacBinary file header (bad file length)"},
        {"fork 2^31-1", [](Block& b) { put32(b, 83, 0x7FFFFFFF); }, true, nullptr},
        {"unexamined bytes", [](Block& b) { b[75] = b[81] = b[99] = b[120] = b[126] = 9; }, true,
         nullptr},
    };
    for (const auto& row : rows) {
        Block b = fixture();
        row.change(b);
        if (row.reseal) seal(b);
        Result<MacBinaryHeader> got = macbinary_decode(b.data());
        // EXPECT_STREQ takes two null pointers as equal and a null against a string as a failure,
        // so null can stand for success.
        EXPECT_STREQ(got.ok() ? nullptr : got.status().message(), row.error) << row.what;
    }
}

}  // namespace

}  // namespace quivane
