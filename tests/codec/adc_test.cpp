// Apple Data Compression: each kind of code, and every way a code can reach
// outside its input or output.
#include "codec/adc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quivane {

namespace {

// Runs each code through adc_decode into a string already sized to the expected output, so a
// stream that yields too few or too many bytes is refused just like one that reads outside its
// buffers. The table covers short streams, and a second test covers the largest copy lengths.
struct AdcRow {
    const char* what;
    std::vector<unsigned char> in;
    size_t out_size;
    const char* out;  // null: refused
};

// A first byte of 0x82 means 0x82 - 0x7F = 3 literals. In a copy the stored distance is one less
// than the real one: 0x00 0x01 copies 3 bytes from 2 back, so "ab" grows to "ababa" from bytes the
// copy itself wrote.
const AdcRow rows[] = {
    {"literal run", {0x82, 'a', 'b', 'c'}, 3, "abc"},
    {"two-byte copy, overlapping", {0x81, 'a', 'b', 0x00, 0x01}, 5, "ababa"},
    {"three-byte copy", {0x80, 'a', 0x40, 0x00, 0x00}, 5, "aaaaa"},
    {"copy from before the start", {0x80, 'a', 0x00, 0x05}, 4, nullptr},
    {"literal past the input", {0x85, 'a'}, 6, nullptr},
    {"copy past the input", {0x80, 'a', 0x40, 0x00}, 5, nullptr},
    {"more than the output holds", {0x82, 'a', 'b', 'c'}, 2, nullptr},
    {"less than the output holds", {0x82, 'a', 'b', 'c'}, 4, nullptr},
};

bool decode(const std::vector<unsigned char>& in, std::string* out) {
    return adc_decode(in.data(), in.size(), reinterpret_cast<unsigned char*>(out->data()),
                      out->size());
}

TEST(Adc, DecodesEachCodeAndRefusesWhatReachesOutside) {
    for (const AdcRow& row : rows) {
        std::string out(row.out_size, '\0');
        bool ok = decode(row.in, &out);
        if (row.out) {
            EXPECT_TRUE(ok) << row.what;
            EXPECT_EQ(out, row.out) << row.what;
        } else {
            EXPECT_FALSE(ok) << row.what;
        }
    }
}

TEST(Adc, TheLongestCopiesReachTheirFullLength) {
    std::string out(68, '\0');
    // 0x7F gives (0x7F & 0x3F) + 4 = 67.
    ASSERT_TRUE(decode({0x80, 'a', 0x7F, 0x00, 0x00}, &out));  // 67 bytes
    EXPECT_EQ(out, std::string(68, 'a'));
    out.assign(19, '\0');
    ASSERT_TRUE(decode({0x80, 'b', 0x3C, 0x00}, &out));  // 18 bytes
    EXPECT_EQ(out, std::string(19, 'b'));
}

}  // namespace

}  // namespace quivane
