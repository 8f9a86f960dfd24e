/*
 * Checks the BinHex header reader and writer against text made in memory by the encoder. One test
 * writes a filled header, reads it back and compares the fields. The other lays out header bytes
 * by hand in raw_header, so that they can hold out-of-range values, and read_back passes them
 * through encoder and decoder to get the resulting message. TextSink and TextSource carry the text
 * between the two; each hands out a pointer to itself, so it must stay alive while the coder uses
 * it.
 */
#include "codec/binhex_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codec/binhex_strings.h"

namespace quivane {

namespace {

using namespace binhex_strings;

// Encodes raw header-section bytes (and their CRC), then decodes them with
// binhex_read_header: the message, or "" on success.
std::string read_back(const std::string& raw, bool corrupt_crc = false) {
    TextSink out;
    BinHexEncoder encoder;
    EXPECT_TRUE(binhex_encode_start(&encoder, out.sink()).ok());
    EXPECT_TRUE(binhex_encode(&encoder, raw.data(), raw.size()).ok());
    // Two fixed bytes take the place of the CRC, so the section keeps its length and the decoder
    // meets a mismatch, not an early end.
    EXPECT_TRUE(
        (corrupt_crc ? binhex_encode(&encoder, "\1\2", 2) : binhex_encode_crc(&encoder)).ok());
    EXPECT_TRUE(binhex_encode_finish(&encoder).ok());
    TextSource in{out.text};
    BinHexDecoder decoder;
    EXPECT_TRUE(binhex_decode_start(&decoder, in.source()).ok());
    Result<BinHexHeader> h = binhex_read_header(&decoder);
    return h.ok() ? "" : h.status().message();
}

// The length byte n is given apart from name, so a row can make them disagree or go out of range.
std::string raw_header(int n, const std::string& name, int version, uint32_t dsize,
                       uint32_t rsize) {
    std::string s(1, static_cast<char>(n));
    s += name;
    s += static_cast<char>(version);
    s += "TEXTttxt";
    s += "\x01\x02";
    // Data fork first, then resource fork, high byte first: 10 becomes 00 00 00 0A.
    for (uint32_t v : {dsize, rsize})
        for (int i = 0; i < 4; i++) s += static_cast<char>(v >> (24 - 8 * i));
    return s;
}

TEST(BinHexHeader, WrittenHeaderReadsBack) {
    BinHexHeader h{};
    strcpy(h.name, "My File");
    memcpy(h.type, "APPL", 4);
    memcpy(h.creator, "CREA", 4);
    h.fdflags = 0xBEEF;
    h.dsize = 123456;
    h.rsize = 7;
    TextSink out;
    BinHexEncoder encoder;
    ASSERT_TRUE(binhex_encode_start(&encoder, out.sink()).ok());
    ASSERT_TRUE(binhex_write_header(&encoder, &h).ok());
    ASSERT_TRUE(binhex_encode_finish(&encoder).ok());
    TextSource in{out.text};
    BinHexDecoder decoder;
    ASSERT_TRUE(binhex_decode_start(&decoder, in.source()).ok());
    Result<BinHexHeader> back = binhex_read_header(&decoder);
    EXPECT_TRUE(binhex_decode_finish(&decoder).ok());
    ASSERT_TRUE(back.ok());
    EXPECT_STREQ(back->name, "My File");
    // Compared by a length of four, since nothing here promises a terminator after the type.
    EXPECT_EQ(std::string(back->type, 4), "APPL");
    EXPECT_EQ(std::string(back->creator, 4), "CREA");
    EXPECT_EQ(back->fdflags, 0xBEEF);
    EXPECT_EQ(back->dsize, 123456u);
    EXPECT_EQ(back->rsize, 7u);
}

TEST(BinHexHeader, Checks) {
    // Expected for a length outside 1 to 31, a zero within the name, and also a nonzero version
    // byte, which sits right behind the name.
    const char* bad_name = "invalid BinHex file header (bad file name)";
    const char* bad_length = "invalid BinHex file header (bad file length)";
    const struct {
        const char* what;
        // A std::string and not a C string, because the header bytes include zeros.
        std::string raw;
        bool corrupt_crc;
        const char* error;
    } rows[] = {
        {"valid", raw_header(4, "Name", 0, 10, 20), false, ""},
        {"31 characters", raw_header(31, std::string(31, 'n'), 0, 0, 0), false, ""},
        {"name length 0", raw_header(0, "", 0, 0, 0), false, bad_name},
        {"name length 32", raw_header(32, std::string(32, 'n'), 0, 0, 0), false, bad_name},
        {"zero inside the name", raw_header(4, std::string("\0ame", 4), 0, 0, 0), false, bad_name},
        {"version 1", raw_header(4, "Name", 1, 0, 0), false, bad_name},
        {"data fork 2^31", raw_header(4, "Name", 0, 0x80000000, 0), false, bad_length},
        {"resource fork 2^32-1", raw_header(4, "Name", 0, 0, 0xFFFFFFFF), false, bad_length},
        {"bad CRC", raw_header(4, "Name", 0, 0, 0), true, "CRC checksum error"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(read_back(row.raw, row.corrupt_crc), row.error) << row.what;
}

}  // namespace

}  // namespace quivane
