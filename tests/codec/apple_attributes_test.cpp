// The ATTR block of a "._" file's Finder Info entry: what we encode is laid
// out as macOS lays it out, read back whole, and a block that points
// outside its entry is refused.
#include "codec/apple_attributes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quivane {

namespace {

uint32_t be32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

// Offsets in the area count from the file offset 82 (50 + 32).
constexpr uint32_t ENTRY = 50, AREA = ENTRY + 32;

TEST(AppleAttributes, EncodedBlockIsMacOSsLayoutAndReadsBack) {
    const std::vector<AppleAttribute> attrs = {{"org.example.one", std::string(16, '\x01')},
                                               {"b", "xyz"}};
    const std::string area = apple_encode_attributes(ENTRY, attrs);
    // Two bytes of padding, then the header at file offset 84.
    ASSERT_GE(area.size(), 2u + 36u);
    EXPECT_EQ(area.substr(0, 6), std::string("\0\0ATTR", 6));
    const uint32_t total = be32(area, 2 + 8), data_start = be32(area, 2 + 12);
    EXPECT_EQ(total, AREA + area.size());
    // The entries from 120, the second on a multiple of four.
    const uint32_t first = 120, second = (first + 11 + 16 + 3) & ~3u;
    EXPECT_EQ(data_start, second + ((11 + 2 + 3) & ~3u));
    EXPECT_EQ(be32(area, first - AREA), data_start);
    EXPECT_EQ(area.substr(first - AREA + 10, 17), std::string("\x10org.example.one\0", 17));
    EXPECT_EQ(be32(area, second - AREA), data_start + 16);
    EXPECT_EQ(area.substr(area.size() - 3), "xyz");

    std::vector<AppleAttribute> back;
    ASSERT_TRUE(apple_decode_attributes(ENTRY, area, &back).ok());
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].name, "org.example.one");
    EXPECT_EQ(back[0].value, attrs[0].value);
    EXPECT_EQ(back[1].name, "b");
    EXPECT_EQ(back[1].value, "xyz");
    EXPECT_EQ(apple_encode_attributes(ENTRY, {}), "");
}

TEST(AppleAttributes, OtherPaddingHoldsNoneAndDamageIsRefused) {
    std::vector<AppleAttribute> none;
    EXPECT_TRUE(apple_decode_attributes(ENTRY, std::string(100, '\0'), &none).ok());
    EXPECT_TRUE(none.empty());
    const std::string good = apple_encode_attributes(ENTRY, {{"name", "value"}});
    struct Row {
        const char* what;
        size_t at;  // in the area
        char byte;
    } rows[] = {
        {"value beyond the entry", 2 + 36 + 4 + 3, '\x7f'},
        {"value before the entry", 2 + 36 + 3, '\x10'},
        {"name without its NUL", 2 + 36 + 10, '\x02'},
        {"name longer than the entry", 2 + 36 + 10, '\xff'},
        {"more attributes than the entry holds", 2 + 35, '\x09'},
    };
    for (const Row& row : rows) {
        std::string bad = good;
        bad[row.at] = row.byte;
        std::vector<AppleAttribute> got;
        EXPECT_FALSE(apple_decode_attributes(ENTRY, bad, &got).ok()) << row.what;
    }
}

}  // namespace

}  // namespace quivane
