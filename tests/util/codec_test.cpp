/*
 * Pins down the codec's byte-level behaviour: big-endian access through an advancing cursor,
 * length-prefixed strings in fixed fields, the order and keys of names, and conversion between
 * host and Mac times. Most tests compare results with literal tables in this process. The time
 * tests need a fresh process, so DatesUseTheLocalZone starts this executable again with TZ set and
 * a filter for one ZoneChild test; an environment variable marks that child, and without it the
 * ZoneChild tests skip.
 */
#include "util/codec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace quivane {

namespace {

TEST(Codec, SignedReadersAndUnsignedCursorReads) {
    const unsigned char b[] = {0xFF, 0xFE, 0x80, 0x00, 0x00, 0x01};
    EXPECT_EQ(get_byte(b), -1);
    EXPECT_EQ(get_word(b), -2);
    EXPECT_EQ(int32_t(get_word(b)), -2);  // sign-extended when widened
    EXPECT_EQ(get_long(b + 2), int32_t(0x80000001u));

    // The cursor functions read the same bytes as unsigned: FF FE gives 65534 here and -2 above.
    // Two bytes and then four leave the cursor at 6.
    const unsigned char* c = b;
    uint16_t w;
    uint32_t l;
    fetch_word(&c, &w);
    EXPECT_EQ(w, 65534);
    fetch_long(&c, &l);
    EXPECT_EQ(l, 0x80000001u);
    EXPECT_EQ(c, b + 6);
}

TEST(Codec, WritersAreBigEndianAndAdvance) {
    unsigned char b[7] = {};
    unsigned char* c = b;
    // Values wider than their field lose the high bits: 0x1AB is stored as AB and 0x12345 as 23
    // 45. The cursor moves 1 + 2 + 4 = 7 bytes.
    store_byte(&c, 0x1AB);
    store_word(&c, 0x12345);
    store_long(&c, 0xDEADBEEF);
    EXPECT_EQ(c, b + 7);
    const unsigned char want[] = {0xAB, 0x23, 0x45, 0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(std::memcmp(b, want, 7), 0);
}

struct FetchRow {
    unsigned char length;
    const char* expect;
};

TEST(Codec, FetchPstringTakesOnlyWellFormedLengths) {
    // A 32-byte field has one length byte and room for 31 characters, so 31 is the last length
    // accepted and 32 yields an empty string. The cursor passes the whole field either way.
    const FetchRow rows[] = {
        {3, "abc"}, {31, "abcdefghijklmnopqrstuvwxyz01234"}, {0, ""}, {32, ""},
        {200, ""},  // above 127: negative as a signed length
    };
    for (const auto& r : rows) {
        unsigned char field[40];
        std::memset(field, 'x', sizeof field);
        field[0] = r.length;
        std::memcpy(field + 1, "abcdefghijklmnopqrstuvwxyz0123456789", 36);
        char out[40];
        // The filler exposes a result that was never written or lacks its terminator.
        std::memset(out, '#', sizeof out);
        const unsigned char* c = field;
        fetch_pstring(&c, out, 32);
        EXPECT_STREQ(out, r.expect) << "length " << int(r.length);
        EXPECT_EQ(c, field + 32) << "length " << int(r.length);
    }
}

TEST(Codec, StorePstringFillsFieldAndEmptiesOverlongStrings) {
    unsigned char field[30];
    // Non-zero filler proves that the padding is really written and that byte 28 is left alone.
    std::memset(field, 0xAA, sizeof field);
    unsigned char* c = field;
    store_pstring(&c, "Disk", 28);
    EXPECT_EQ(c, field + 28);
    EXPECT_EQ(field[0], 4);
    EXPECT_EQ(std::memcmp(field + 1, "Disk", 4), 0);
    for (int i = 5; i < 28; ++i) EXPECT_EQ(field[i], 0) << i;
    EXPECT_EQ(field[28], 0xAA);  // nothing past the field

    std::memset(field, 0xAA, sizeof field);
    c = field;
    // 28 characters and the length byte need 29 bytes, so the field is zeroed rather than given a
    // shortened name; 27 characters fit exactly.
    store_pstring(&c, std::string(28, 'n').c_str(), 28);
    for (int i = 0; i < 28; ++i) EXPECT_EQ(field[i], 0) << i;
    EXPECT_EQ(c, field + 28);

    c = field;
    store_pstring(&c, std::string(27, 'n').c_str(), 28);
    EXPECT_EQ(field[0], 27);
    EXPECT_EQ(field[27], 'n');
}

// NameOrder checks expect as the exact return value; the key test only looks at whether it is
// zero.
struct CompareRow {
    const char* a;
    const char* b;
    int expect;
};

TEST(Codec, NameOrder) {
    // A differing character yields the difference of the order values, as 0x58 - 0x48 = 16 for "b"
    // against "A"; a mere prefix yields -1 or 1. The literals are split after "\xCA" because the
    // hex escape would otherwise swallow the "b".
    const CompareRow rows[] = {
        {"Read Me", "READ ME", 0},
        {"ab", "abc", -1},
        {"abc", "ab", 1},
        {"b", "A", 0x58 - 0x48},
        {"", "", 0},
        {"", "a", -1},
        {"a\xCA"
         "b",
         "a b", 0},               // non-breaking space sorts as space
        {"`", "A", 0x54 - 0x48},  // grave accent between A and B
        {"[", "{", 0xAA - 0xAF},  // brackets and braces are not folded
        {"\x8A", "\x80", 0},      // a-diaeresis and A-diaeresis share a value
        {"\xFF", "\xE0", 0xFF - 0xE0},
    };
    for (const auto& r : rows)
        EXPECT_EQ(mac_name_compare(r.a, r.b), r.expect) << r.a << " vs " << r.b;
}

// The key of a name is equal to another's exactly when the order says the
// names are equal: for every pair of characters, and for names of several.
TEST(Codec, NameKeysAreEqualExactlyWhenNamesCompareEqual) {
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const std::string x(1, static_cast<char>(a)), y(1, static_cast<char>(b));
            ASSERT_EQ(mac_name_key(x) == mac_name_key(y), mac_name_compare(x, y) == 0)
                << a << " vs " << b;
        }
    }
    // Here 1 only means that the names differ, whatever their order.
    const CompareRow rows[] = {
        {"Read Me", "READ ME", 0},
        {"ab", "abc", 1},
        {"\x8A"
         "b",
         "\x80"
         "B",
         0},
        {"a\xCA"
         "b",
         "a b", 0},
        {"[", "{", 1},
        {"", "", 0},
    };
    for (const auto& r : rows)
        EXPECT_EQ(mac_name_key(r.a) != mac_name_key(r.b), r.expect != 0) << r.a << " vs " << r.b;
}

TEST(Codec, OrderTableCaseFolds) {
    // Lower case lies 32 above upper case, as 'A' is 65 and 'a' is 97.
    for (int c = 'A'; c <= 'Z'; ++c)
        EXPECT_EQ(mac_order_table[c], mac_order_table[c + 32]) << char(c);
    for (int c = 0; c < 0x20; ++c) EXPECT_EQ(mac_order_table[c], c);
    for (int c = 0xE0; c < 0x100; ++c) EXPECT_EQ(mac_order_table[c], c);
}

// The zone offset is fixed on the first conversion of a process, so the
// zone tests run in a fresh copy of this program with TZ set.
bool run_zone_child(const char* tz, const char* test) {
    char self[4096];
    // readlink adds no terminator, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    self[n] = 0;
    // The quotes keep the shell from interpreting the zone string or the path. The child's output
    // is discarded, so its exit status alone carries the verdict.
    std::string cmd = std::string("QUIVANE_ZONE_CHILD=1 TZ='") + tz + "' '" + self +
                      "' --gtest_filter=ZoneChild." + test + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

bool in_zone_child() {
    return std::getenv("QUIVANE_ZONE_CHILD") != nullptr;
}

TEST(ZoneChild, EastOfUtc) {
    if (!in_zone_child()) GTEST_SKIP() << "run by Codec.DatesUseTheLocalZone";
    // TZ "UTC-1" means one hour east in POSIX notation, so host time 0 becomes 2082844800 + 3600 =
    // 2082848400.
    EXPECT_EQ(mac_time_from_host(0), 2082848400u);
    EXPECT_EQ(host_time_from_mac(2082848400u), 0);
    EXPECT_EQ(host_time_from_mac(0), -2082848400);  // 1904, not 2040
    EXPECT_EQ(host_time_from_mac(0xFFFFFFFFu), time_t(0xFFFFFFFFu) - 2082848400);
}

TEST(ZoneChild, OffsetFixedAtFirstConversion) {
    if (!in_zone_child()) GTEST_SKIP() << "run by Codec.DatesUseTheLocalZone";
    // The expected offset follows today's date, since the first conversion fixes it for both dates
    // below. Run in January, the July date also gets 3600, not 7200.
    time_t now = time(nullptr);
    struct tm lt {};
    localtime_r(&now, &lt);
    int32_t offset = lt.tm_isdst > 0 ? 7200 : 3600;
    const time_t winter = 1705320000;  // 2024-01-15
    const time_t summer = 1721044800;  // 2024-07-15
    EXPECT_EQ(mac_time_from_host(winter), uint32_t(winter + offset + 2082844800));
    EXPECT_EQ(mac_time_from_host(summer), uint32_t(summer + offset + 2082844800));
    EXPECT_EQ(host_time_from_mac(mac_time_from_host(summer)), summer);
}

TEST(Codec, DatesUseTheLocalZone) {
    // Each call is a new process, so the offset fixed for one zone cannot reach the other. The
    // second zone has daylight saving time, which the fixed-offset test depends on.
    EXPECT_TRUE(run_zone_child("UTC-1", "EastOfUtc"));
    EXPECT_TRUE(run_zone_child("CET-1CEST,M3.5.0,M10.5.0/3", "OffsetFixedAtFirstConversion"));
}

}  // namespace

}  // namespace quivane
