// The AppleSingle / AppleDouble header codec against files built byte by
// byte from Apple's format description: what it writes, what it refuses,
// and the File Dates Info dates.
#include "codec/applesingle.h"

#include <gtest/gtest.h>

#include <string>

#include "cli/apple_fixtures.h"
#include "util/codec.h"

namespace quivane {

namespace {

// Checks the header codec both ways: encoded headers are compared with fixture files, and fixture
// files are decoded, some after single fields are overwritten. The decode helper joins the codec's
// two steps, prefix then entry table, and turns their result into a message the tests can compare.
// The date test stands apart and checks the conversions at their zero point and at both limits.
const unsigned char* bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Decodes f whole: null, or the first message.
const char* decode(const std::string& f, AppleHeader* h) {
    // The prefix decoder is given no length, so the fixed header must be known to be present
    // before it runs.
    if (f.size() < APPLE_HEADER_SIZE) return "short";
    uint16_t count;
    if (Status s = apple_decode_prefix(bytes(f), h, &count); !s.ok()) return s.message();
    // The table's length depends on the count just read, so it is checked here, before the entries
    // are read.
    if (f.size() < APPLE_HEADER_SIZE + size_t{count} * APPLE_ENTRY_SIZE) return "short table";
    // The file size goes in so that each entry's offset and length can be held against it.
    Status s = apple_decode_entries(bytes(f) + APPLE_HEADER_SIZE, count, f.size(), h);
    return s.ok() ? nullptr : s.message();
}

TEST(AppleSingle, WritesTheLayoutOfTheFormat) {
    std::string fi = applefx::finder_info("APPL", "quiv", 0x2100, 3, 4, 5, 6);
    std::string want = applefx::file(applefx::SINGLE, {{3, "Name"}, {9, fi}, {1, "data"}});
    std::string got =
        apple_encode_header(APPLESINGLE_MAGIC, apple_layout({{3, 4}, {9, 32}, {1, 4}})) + "Name" +
        fi + "data";
    EXPECT_EQ(got, want);

    AppleHeader h;
    ASSERT_EQ(decode(want, &h), nullptr);
    EXPECT_EQ(h.magic, APPLESINGLE_MAGIC);
    ASSERT_NE(h.find(APPLE_FINDER_INFO), nullptr);
    EXPECT_EQ(want.substr(h.find(APPLE_FINDER_INFO)->offset, 32), fi);
    // The header takes 26 bytes and three entries 12 each, so the contents start at 62; the name
    // (4) and Finder info (32) put the data fork at 98.
    EXPECT_EQ(h.find(APPLE_DATA_FORK)->offset, 26u + 3 * 12 + 4 + 32);
    EXPECT_EQ(h.find(APPLE_RESOURCE_FORK), nullptr);

    // macOS's "._" layout, with and without room for extended attributes.
    for (bool xattr : {false, true}) {
        std::string dbl = applefx::macos_double(fi, "rsrc", xattr);
        AppleHeader d;
        ASSERT_EQ(decode(dbl, &d), nullptr);
        EXPECT_EQ(d.magic, APPLEDOUBLE_MAGIC);
        EXPECT_EQ(d.find(APPLE_FINDER_INFO)->offset, 50u);
        // Running substr to the end of the file also shows that nothing follows the resource fork.
        EXPECT_EQ(dbl.substr(d.find(APPLE_RESOURCE_FORK)->offset), "rsrc");
    }
    EXPECT_TRUE(apple_has_magic(bytes(want), want.size(), APPLESINGLE_MAGIC));
    EXPECT_FALSE(apple_has_magic(bytes(want), want.size(), APPLEDOUBLE_MAGIC));
    // Seven bytes include the whole magic number, yet are still too few for a match.
    EXPECT_FALSE(apple_has_magic(bytes(want), 7, APPLESINGLE_MAGIC));
}

// Headers a hostile or damaged file may carry; each is refused before any
// entry is used.
TEST(AppleSingle, RefusesDamagedHeaders) {
    // Overwrites four bytes in big-endian order and leaves the length alone, so one field changes
    // and the rest of the file stays valid.
    auto with = [](const std::string& f, size_t at, uint32_t v) {
        return f.substr(0, at) + applefx::be32(v) + f.substr(at + 4);
    };
    // Entry n starts at 26 + 12n, with its ID at +0, offset at +4 and length at +8. The contents
    // start at 62, so "r" is at 94, "d" at 95 and the file ends at 96. A length of 3 for "r" would
    // reach 97, and offset 0xFFFFFFF0 plus 0x20 would wrap to 0x10 in 32 bits.
    const std::string good =
        applefx::file(applefx::SINGLE, {{9, std::string(32, 'f')}, {2, "r"}, {1, "d"}});
    const std::string name300 = applefx::file(applefx::SINGLE, {{3, std::string(300, 'n')}});
    const struct {
        const char* what;
        std::string file;
        const char* message;
    } rows[] = {
        {"magic", with(good, 0, 0x00051601), "not an AppleSingle or AppleDouble file"},
        {"version", with(good, 4, 0x00030000), "unsupported AppleSingle file version"},
        {"entry ID 0", with(good, 26, 0), "invalid AppleSingle file (entry ID 0)"},
        {"beyond the end", with(good, 26 + 12 + 8, 3),
         "invalid AppleSingle file (entry beyond the end of the file)"},
        {"offset wraps", with(with(good, 26 + 4, 0xFFFFFFF0), 26 + 8, 0x20),
         "invalid AppleSingle file (entry beyond the end of the file)"},
        {"repeated", with(good, 26 + 24, 2), "invalid AppleSingle file (entry repeated)"},
        {"short Finder info", with(good, 26 + 8, 31),
         "invalid AppleSingle file (short Finder info)"},
        {"short dates", applefx::file(applefx::SINGLE, {{8, std::string(15, 'x')}}),
         "invalid AppleSingle file (short dates entry)"},
        {"short file info", applefx::file(applefx::SINGLE, {{10, "abc"}}),
         "invalid AppleSingle file (short file info)"},
        {"empty name", applefx::file(applefx::SINGLE, {{3, ""}}),
         "invalid AppleSingle file (bad real name)"},
        {"long name", name300, "invalid AppleSingle file (bad real name)"},
    };
    for (const auto& row : rows) {
        AppleHeader h;
        // A damaged file that decoded would give null here, which EXPECT_STREQ counts as different
        // from any message.
        const char* got = decode(row.file, &h);
        EXPECT_STREQ(got, row.message) << row.what;
    }
}

TEST(AppleSingle, DatesCountFrom2000InUtc) {
    const uint32_t mac_2000 =
        mac_time_from_host(946684800);  // 2000-01-01 00:00 UTC, as a Macintosh date
    EXPECT_EQ(apple_date_from_mac(mac_2000), 0u);
    EXPECT_EQ(mac_date_from_apple(0), mac_2000);
    EXPECT_EQ(apple_date_from_mac(mac_2000 - 1), 0xFFFFFFFFu);  // a second before: -1
    EXPECT_EQ(mac_date_from_apple(0xFFFFFFFF), mac_2000 - 1);
    EXPECT_EQ(apple_date_from_mac(0), APPLE_DATE_UNKNOWN);
    // Zero stands for an unset Macintosh date, so it maps to the unknown value and back rather
    // than to 1904.
    EXPECT_EQ(mac_date_from_apple(APPLE_DATE_UNKNOWN), 0u);
    // Beyond AppleSingle's range (1932 to 2068) dates are held at its edge.
    EXPECT_EQ(apple_date_from_mac(1), 0x80000001u);
    // 2000 plus 0x7FFFFFFF seconds is more than an unsigned 32-bit Macintosh date can hold, so the
    // result stops at its maximum.
    EXPECT_EQ(mac_date_from_apple(0x7FFFFFFF), 0xFFFFFFFFu);
}

}  // namespace

}  // namespace quivane
