// The order of HFS Plus names: case-insensitive as Apple folds case, the
// units it ignores skipped, U+0000 after everything; HFSX's unit by unit.
#include "hfsplus/name_order.h"

#include <gtest/gtest.h>

#include <string>

#include "hfsplus/catalog_records.h"

namespace quivane {

namespace {

std::string be(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        out += static_cast<char>(c >> 8);
        out += static_cast<char>(c & 0xFF);
    }
    return out;
}

// Reduces a comparison to -1, 0 or 1, so that the table can ask for equality whatever magnitude
// the comparison returns.
int sign(int v) {
    return (v > 0) - (v < 0);
}

// The lengths handed over count 16-bit units, not bytes: a.size() is half of x.size().
int folded(const std::u16string& a, const std::u16string& b) {
    std::string x = be(a), y = be(b);
    return sign(compare_folded(reinterpret_cast<const unsigned char*>(x.data()), a.size(),
                               reinterpret_cast<const unsigned char*>(y.data()), b.size()));
}

int binary(const std::u16string& a, const std::u16string& b) {
    std::string x = be(a), y = be(b);
    return sign(compare_binary(reinterpret_cast<const unsigned char*>(x.data()), a.size(),
                               reinterpret_cast<const unsigned char*>(y.data()), b.size()));
}

}  // namespace

TEST(NameOrder, CaseInsensitiveOrderFoldsAsAppleDoes) {
    struct Case {
        const char* what;
        std::u16string a, b;
        int folded, binary;
    } cases[] = {
        {"ASCII case", u"ReadMe", u"readme", 0, -1},
        {"ASCII order", u"apple", u"Banana", -1, 1},
        {"prefix first", u"Read", u"ReadMe", -1, -1},
        {"Latin-1 letter without a decomposition", u"\u00C6on", u"\u00E6ON", 0, -1},
        {"Greek", u"\u03A3\u039F\u03A6", u"\u03C3\u03BF\u03C6", 0, -1},
        {"Cyrillic", u"\u0416\u0401", u"\u0436\u0451", -1, -1},  // Ё decomposes: not folded
        {"Armenian", u"\u0531", u"\u0561", 0, -1},
        {"full-width Latin", u"\uFF21", u"\uFF41", 0, -1},
        {"combining marks stay", u"e\u0301", u"E\u0301", 0, 1},
        {"ignored joiner", u"a\u200Db", u"ab", 0, 1},
        {"ignored byte order mark", u"\uFEFFx", u"x", 0, 1},
        {"U+0000 after every character", std::u16string(1, u'\0') + u"HFS+", u"\uFFFDzzz", 1, -1},
        {"empty before all", u"", u"a", -1, -1},
        {"equal", u"Same", u"Same", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(folded(c.a, c.b), c.folded) << c.what;
        // Swapping the names must flip the sign and leave 0 as it is; an order that broke this
        // could not be searched.
        EXPECT_EQ(folded(c.b, c.a), -c.folded) << c.what;
        // Here case and position by unit show: "apple" against "Banana" is 1, since 0x61 is above
        // 0x42, though folded it is -1.
        EXPECT_EQ(binary(c.a, c.b), c.binary) << c.what;
    }
}

// The parent ID decides first, so "zeta" in folder 2 precedes "Alpha" in folder 3; names count
// only under equal parents.
TEST(NameOrder, CatalogKeysOrderByParentThenName) {
    PlusCatalogKey a = make_catalog_key(2, u"zeta");
    PlusCatalogKey b = make_catalog_key(3, u"Alpha");
    PlusCatalogKey c = make_catalog_key(3, u"alpha");
    EXPECT_LT(compare_catalog_folded(a.bytes, b.bytes), 0);
    EXPECT_EQ(compare_catalog_folded(b.bytes, c.bytes), 0);
    EXPECT_LT(compare_catalog_binary(b.bytes, c.bytes), 0);
    // A name length that runs past its key is read only as far as the key.
    PlusCatalogKey d = make_catalog_key(3, u"alpha");
    // Byte 7 is the low byte of the name length, after two bytes of key length, four of parent ID
    // and the length's high byte. The five-unit name now claims 255 units.
    d.bytes[7] = 0xFF;
    EXPECT_EQ(compare_catalog_folded(d.bytes, c.bytes), 0);
}

}  // namespace quivane
