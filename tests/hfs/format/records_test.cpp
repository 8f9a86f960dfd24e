// Catalog and extents keys and records: packing vectors, orders, sizes.
#include "hfs/format/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/codec.h"

namespace quivane {

namespace {

using Bytes = std::vector<unsigned char>;

// The buffer starts at the largest size and is cut to the length the packer reports, so the size
// of the result is the whole packed key: length byte, body and any padding. Tests compare that
// size directly.
Bytes packed_catalog_key(uint32_t parent, const char* name) {
    CatalogKey key;
    build_catalog_key(&key, parent, name);
    Bytes out(CATALOG_KEY_BUFFER);
    unsigned len;
    pack_catalog_key(&key, out.data(), &len);
    out.resize(len);
    return out;
}

// The fork is passed as the raw byte the key stores, 0x00 or 0xFF in these tests. An extent key
// has one fixed size, so nothing is trimmed here. The length check is an EXPECT because an ASSERT
// cannot be used in a function that returns a value.
Bytes packed_extent_key(int fork, uint32_t id, uint32_t start) {
    ExtentKey key;
    build_extent_key(&key, fork, id, start);
    Bytes out(EXTENT_KEY_SIZE);
    unsigned len;
    pack_extent_key(&key, out.data(), &len);
    EXPECT_EQ(len, 8u);
    return out;
}

TEST(CatalogKey, PacksToTheOnDiskBytes) {
    struct Row {
        uint32_t parent;
        const char* name;
        Bytes bytes;
    };
    const Row rows[] = {
        {2, "abc", {0x09, 0, 0, 0, 0, 2, 3, 'a', 'b', 'c'}},
        {2, "ab", {0x09, 0, 0, 0, 0, 2, 2, 'a', 'b', 0}},
        {16, "", {0x07, 0, 0, 0, 0, 0x10, 0, 0}},
        {0x01020304, "x", {0x07, 0, 1, 2, 3, 4, 1, 'x'}},
    };
    for (const Row& r : rows) {
        Bytes got = packed_catalog_key(r.parent, r.name);
        EXPECT_EQ(got, r.bytes) << r.name;
        EXPECT_EQ(record_data_offset(got.data()), r.bytes.size()) << r.name;
        CatalogKey back;
        unpack_catalog_key(got.data(), &back);
        EXPECT_EQ(back.ckrParID, r.parent);
        EXPECT_EQ(back.ckrCName.view(), r.name);
    }
}

TEST(CatalogKey, ThirtyOneCharacterNameIsTheLongestKey) {
    std::string name(31, 'n');
    Bytes got = packed_catalog_key(2, name.c_str());
    // One zero byte, four of parent, one of name length and 31 of name make 37. With the length
    // byte itself that is 38, already even, so no padding follows.
    EXPECT_EQ(got[0], 37);
    EXPECT_EQ(got.size(), 38u);
}

TEST(CatalogKey, OrderFollowsParentThenMacintoshName) {
    const Bytes ordered[] = {
        packed_catalog_key(2, ""),
        packed_catalog_key(2, "a"),
        packed_catalog_key(2, "B"),
        packed_catalog_key(2, "ba"),
        packed_catalog_key(2, "zzz"),
        packed_catalog_key(3, ""),
        // Ids 2^31 and more apart still sort by value.
        packed_catalog_key(0x80000003, ""),
        packed_catalog_key(0xFFFFFFFF, ""),
    };
    // Each pair is compared in both directions, which also proves the order antisymmetric. "B"
    // between "a" and "ba" fails under plain byte order, where capitals come first, and the ids
    // from 0x80000003 up fail if they are compared as signed numbers or by a 32-bit difference.
    for (size_t i = 0; i < std::size(ordered); i++)
        for (size_t j = 0; j < std::size(ordered); j++) {
            int c = compare_catalog_keys(ordered[i].data(), ordered[j].data());
            EXPECT_EQ(c < 0, i < j) << i << " vs " << j;
            EXPECT_EQ(c == 0, i == j) << i << " vs " << j;
        }
    // Names that differ only in case are the same key, not merely neighbours.
    EXPECT_EQ(compare_catalog_keys(packed_catalog_key(2, "Read Me").data(),
                                   packed_catalog_key(2, "READ ME").data()),
              0);
}

// The key of (parent 2, name) as another writer lays it out, any byte of
// the name taken as it is.
Bytes raw_catalog_key(const std::string& name) {
    size_t n = name.size();
    Bytes out(n % 2 ? 7 + n : 8 + n, 0);
    out[0] = static_cast<unsigned char>(out.size() - 1);
    out[5] = 2;
    out[6] = static_cast<unsigned char>(n);
    for (size_t i = 0; i < n; i++) out[7 + i] = static_cast<unsigned char>(name[i]);
    return out;
}

// A name is every byte its length counts: one with a NUL inside is not
// the name before the NUL, so a lookup of "A" cannot land on "a<NUL>b".
TEST(CatalogKey, NamesDifferingAfterANulAreDifferentKeys) {
    using namespace std::string_literals;
    struct Row {
        std::string a, b;
        int sign;  // of compare_catalog_keys(a, b)
    };
    const Row rows[] = {
        {"a\0b"s, "A", 1},      {"a\0b"s, "a", 1},   {"a\0"s, "a", 1}, {"a\0b"s, "a\0B"s, 0},
        {"a\0b"s, "a\0c"s, -1}, {"a\0b"s, "ab", -1}, {"\0"s, "", 1},   {"\0\0"s, "\0"s, 1},
    };
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const Row& r : rows) {
        Bytes a = raw_catalog_key(r.a), b = raw_catalog_key(r.b);
        SCOPED_TRACE(std::to_string(r.a.size()) + "-byte name vs " + std::to_string(r.b.size()));
        EXPECT_EQ(sign(compare_catalog_keys(a.data(), b.data())), r.sign);
        EXPECT_EQ(sign(compare_catalog_keys(b.data(), a.data())), -r.sign);
    }
}

// Keys and threads carry such a name through unpacking and packing whole.
TEST(CatalogKey, UnpackingAndPackingKeepEveryByteOfTheName) {
    using namespace std::string_literals;
    const std::string name = "a\0b"s;
    Bytes raw = raw_catalog_key(name);
    CatalogKey key;
    unpack_catalog_key(raw.data(), &key);
    EXPECT_EQ(key.ckrCName.view(), name);
    Bytes packed(CATALOG_KEY_BUFFER);
    unsigned len;
    pack_catalog_key(&key, packed.data(), &len);
    packed.resize(len);
    EXPECT_EQ(packed, raw);

    CatalogRecord th{};
    th.cdrType = CATALOG_FILE_THREAD;
    th.thread.thdCName = catalog_name(name);
    unsigned char tb[46];
    pack_catalog_record(&th, tb, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(tb + 14), 5), "\3a\0b\0"s);
    CatalogRecord back{};
    unpack_catalog_record(tb, &back);
    EXPECT_EQ(back.thread.thdCName.view(), name);
}

TEST(CatalogKey, DamagedNameLengthNeverReadsPastTheKey) {
    // Key length 7 claims one name byte; the name length says 31. Only the
    // key's own bytes are there (the rest of the buffer is poisoned).
    unsigned char key[40];
    memset(key, 'X', sizeof key);
    const unsigned char head[] = {0x07, 0, 0, 0, 0, 2, 31, 'q'};
    memcpy(key, head, sizeof head);
    CatalogKey out;
    unpack_catalog_key(key, &out);
    EXPECT_EQ(out.ckrParID, 2u);
    EXPECT_EQ(out.ckrCName.view(), "");
    // A name length of 32 or more reads as the empty name too.
    Bytes good = packed_catalog_key(2, "abc");
    good[6] = 40;
    unpack_catalog_key(good.data(), &out);
    EXPECT_EQ(out.ckrCName.view(), "");
}

// Keys as other writers or damage may leave them are ordered as their
// unpacked forms are: a key too short for its parent id, a name length past
// the key or of 32 and more, a NUL inside the name, bytes past the largest
// key. Each lies in a buffer of exactly its key's bytes, so that the
// sanitizer build catches a read past one.
TEST(CatalogKey, DamagedKeysOrderAsTheirUnpackedForms) {
    const Bytes keys[] = {
        {0},
        {3, 0, 0, 0},
        {5, 0, 0, 0, 0, 2},
        {6, 0, 0, 0, 0, 2, 0},
        {7, 0, 0, 0, 0, 2, 31, 'q'},
        {7, 0, 0, 0, 0, 2, 1, 'Q'},
        {9, 0, 0, 0, 0, 2, 3, 'a', 0, 'b'},
        {9, 0, 0, 0, 0, 2, 3, 'a', 'b', 'c'},
        {9, 0, 0, 0, 0, 2, 0x83, 'a', 'b', 'c'},
        {8, 0, 0, 0, 1, 0, 2, 'z', 'z'},
        packed_catalog_key(2, "abc"),
        packed_catalog_key(2, "A"),
        packed_catalog_key(2, "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDE"),
        packed_catalog_key(2, ""),
    };
    Bytes longest(60, 'x');  // key length 59: the order reads 38 bytes of it
    longest[0] = 59;
    longest[1] = 0;
    longest[2] = longest[3] = longest[4] = 0;
    longest[5] = 2;
    longest[6] = 31;
    std::vector<Bytes> all(std::begin(keys), std::end(keys));
    all.push_back(longest);
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const Bytes& a : all)
        for (const Bytes& b : all) {
            CatalogKey ka, kb;
            unpack_catalog_key(a.data(), &ka);
            unpack_catalog_key(b.data(), &kb);
            int expected = ka.ckrParID != kb.ckrParID
                               ? (ka.ckrParID < kb.ckrParID ? -1 : 1)
                               : sign(mac_name_compare(ka.ckrCName.view(), kb.ckrCName.view()));
            EXPECT_EQ(sign(compare_catalog_keys(a.data(), b.data())), expected)
                << "keys of length " << int(a[0]) << " and " << int(b[0]);
        }
}

TEST(ExtentKey, PacksAndOrdersByFileForkAndBlock) {
    EXPECT_EQ(packed_extent_key(0xFF, 0x01020304, 0x0506), (Bytes{7, 0xFF, 1, 2, 3, 4, 5, 6}));
    // The id ranks above the fork although the fork byte comes first in the key: fork 0xFF of file
    // 20 sorts before fork 0x00 of file 21, which a plain byte comparison would reverse. Within
    // one file the fork ranks above the start block.
    const Bytes ordered[] = {
        packed_extent_key(0x00, 20, 0),         packed_extent_key(0x00, 20, 12),
        packed_extent_key(0xFF, 20, 0),         packed_extent_key(0x00, 21, 0),
        packed_extent_key(0x00, 21, 0xFFFF),    packed_extent_key(0x00, 0x80000015, 0),
        packed_extent_key(0x00, 0xFFFFFFFF, 0),
    };
    for (size_t i = 0; i < std::size(ordered); i++)
        for (size_t j = 0; j < std::size(ordered); j++) {
            int c = compare_extent_keys(ordered[i].data(), ordered[j].data());
            EXPECT_EQ(c < 0, i < j) << i << " vs " << j;
            EXPECT_EQ(c == 0, i == j) << i << " vs " << j;
        }
}

CatalogRecord filled(int type) {
    CatalogRecord rec;
    memset(&rec, 0, sizeof rec);
    rec.cdrType = static_cast<int8_t>(type);
    return rec;
}

TEST(CatalogRecord, PacksToTheSizeOfItsType) {
    // Types 3 and 4 take 46 bytes even with an empty name, because the name field has a fixed
    // width. Type 7 is none of the known kinds and packs to 2 bytes only.
    struct Row {
        int type;
        unsigned size;
    } rows[] = {{1, 70}, {2, 102}, {3, 46}, {4, 46}, {7, 2}};
    for (const Row& r : rows) {
        CatalogRecord rec = filled(r.type);
        unsigned char buf[160];
        // Starts at 5 to show that the record packer adds to the length, so a record can be
        // appended after a key; the key packers set it instead.
        unsigned len = 5;
        pack_catalog_record(&rec, buf, &len);
        EXPECT_EQ(len, 5 + r.size) << "type " << r.type;
        EXPECT_EQ(catalog_record_size(r.type), r.size) << "type " << r.type;
    }
    ExtDataRec ext = {};
    unsigned char buf[12];
    unsigned len = 0;
    pack_extent_record(&ext, buf, &len);
    EXPECT_EQ(len, 12u);
}

TEST(CatalogRecord, FileRecordRoundTripsFieldByField) {
    CatalogRecord rec = filled(CATALOG_FILE);
    FileRecord& f = rec.file;
    f.filFlags = 0x81;
    f.filTyp = 3;
    f.filUsrWds = {0x54455854, 0x74747874, 0x4100, {-5, 7}, 0x1234};
    f.filFlNum = 0x11223344;
    f.filLgLen = 1000;
    f.filPyLen = 1024;
    f.filRLgLen = 7;
    f.filRPyLen = 512;
    f.filCrDat = 1;
    f.filMdDat = 2;
    f.filBkDat = 3;
    f.filFndrInfo = {9, {1, 2, 3, 4}, 5, 0xDEADBEEF};
    f.filClpSize = 0xFFFF;
    f.filExtRec = {ExtDescriptor{10, 2}, ExtDescriptor{20, 3}, ExtDescriptor{0xFFFF, 1}};
    f.filRExtRec = {ExtDescriptor{30, 1}, ExtDescriptor{0, 0}, ExtDescriptor{0, 0}};
    f.filResrv = 0xCAFEF00D;
    unsigned char buf[102];
    pack_catalog_record(&rec, buf, nullptr);
    EXPECT_EQ(buf[2], 0x81);
    EXPECT_EQ(buf[20], 0x11);    // file_id at 20
    EXPECT_EQ(buf[74 + 1], 10);  // first data extent start at 74
    EXPECT_EQ(buf[101], 0x0D);
    CatalogRecord back = filled(0);
    unpack_catalog_record(buf, &back);
    unsigned char again[102];
    pack_catalog_record(&back, again, nullptr);
    EXPECT_EQ(memcmp(buf, again, sizeof buf), 0);
    EXPECT_EQ(back.file.filFlags, 0x81);
    EXPECT_EQ(back.file.filUsrWds.fdLocation.v, -5);
    EXPECT_EQ(back.file.filExtRec[2].xdrStABN, 0xFFFF);
}

TEST(CatalogRecord, DirectoryAndThreadRoundTrip) {
    CatalogRecord dir = filled(CATALOG_DIRECTORY);
    dir.dir.dirVal = 0xFFFE;
    dir.dir.dirDirID = 77;
    dir.dir.dirUsrInfo.frRect = {-1, 2, -3, 4};
    dir.dir.dirFndrInfo.frPutAway = 0x01020304;
    dir.dir.dirResrv[3] = 9;
    unsigned char buf[70];
    pack_catalog_record(&dir, buf, nullptr);
    EXPECT_EQ(buf[4], 0xFF);  // valence at 4
    EXPECT_EQ(buf[69], 9);
    CatalogRecord back = filled(0);
    unpack_catalog_record(buf, &back);
    EXPECT_EQ(back.dir.dirVal, 0xFFFE);
    EXPECT_EQ(back.dir.dirUsrInfo.frRect.top, -1);
    EXPECT_EQ(back.dir.dirFndrInfo.frPutAway, 0x01020304u);

    CatalogRecord th = filled(CATALOG_DIRECTORY_THREAD);
    th.thread.thdParID = 2;
    th.thread.thdCName = catalog_name("Docs");
    unsigned char tb[46];
    pack_catalog_record(&th, tb, nullptr);
    EXPECT_EQ(tb[13], 2);
    EXPECT_EQ(tb[14], 4);
    unpack_catalog_record(tb, &back);
    EXPECT_EQ(back.thread.thdCName.view(), "Docs");
    tb[14] = 40;  // a name length beyond the field reads as empty
    unpack_catalog_record(tb, &back);
    EXPECT_EQ(back.thread.thdCName.view(), "");
}

}  // namespace

}  // namespace quivane
