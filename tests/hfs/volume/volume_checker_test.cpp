// The volume checker against a small volume laid out byte by byte here, and
// against one hand-made damage per row.
#include "support/volume_checker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "hfs/library.h"
#include "support/harness.h"
#include "support/library_session.h"
#include "support/outcome.h"

namespace quivane {

namespace {

// Stores the low 16 bits of v, high byte first, as HFS keeps its numbers on disk. Higher bits are
// dropped, and put32 relies on that when it passes the whole of v for the second half.
void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}
uint16_t get16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}

using Bytes = std::vector<uint8_t>;

// An 800 KB volume, one 512-byte allocation block per volume block:
//   block 2 MDB, block 3 bitmap, allocation blocks from block 4,
//   extents file in allocation blocks 0-11, catalog file in 12-23,
//   alternate MDB at block 1598.
// Catalog (depth 2): node 3 is the index root over leaves 1 and 2.
//   leaf 1: root "Test" (2), thread of 2, file "e" (18, empty)
//   leaf 2: directory "sub" (16), thread of 16, file "f" (17) in "sub"
// File "f": data fork 3000 of 3584 bytes in (30,2) (40,1) (50,1) and an
// overflow record at fork block 4: (60,3); resource fork 10 bytes in (70,1).
struct Image {
    // The allocation area fills the room between the bitmap and the alternate MDB: 1600 - 4 - 2 =
    // 1594, so allocation blocks 0-1593 are volume blocks 4-1597.
    static constexpr uint32_t kBlocks = 1600, kAlBlSt = 4, kNmAlBlks = 1594;
    // Zero fill matters: the builders below write only the fields that are not zero, and nodes
    // that nobody writes stay blank.
    Bytes bytes = Bytes(size_t{kBlocks} * 512, 0);

    // The pointer goes into bytes, so it dies when bytes is reassigned or resized.
    uint8_t* block(size_t n) { return bytes.data() + n * 512; }
    uint8_t* mdb() { return block(2); }
    uint8_t* alt_mdb() { return block(kBlocks - 2); }
    uint8_t* xt(uint32_t node) { return block(kAlBlSt + node); }
    // A node is 512 bytes, the same as an allocation block here, so node n of the catalog is
    // simply allocation block 12 + n.
    uint8_t* ct(uint32_t node) { return block(kAlBlSt + 12 + node); }
    uint8_t* header(uint8_t* node) { return node + 14; }
    // Record i of a node and the data behind its key.
    static uint8_t* rec(uint8_t* node, int i) { return node + get16(node + 510 - 2 * i); }
    // The key length byte does not count itself, and the data starts at an even offset. A length
    // of 7 gives (7 + 2) & ~1 = 8, a length of 37 gives 38. Since the length is read from the
    // node, damage to that byte moves the result as well.
    static uint8_t* data(uint8_t* node, int i) {
        uint8_t* r = rec(node, i);
        return r + ((r[0] + 2) & ~1);
    }
    // Bit 0 is the top bit of byte 0. Block 61 is in byte 7 under mask 0x80 >> 5 = 0x04. The free
    // count in the MDB is left alone, so a caller that wants the two to agree must adjust offset
    // 34 itself.
    void set_bit(uint32_t ab, bool on) {
        uint8_t& b = block(3)[ab / 8];
        b = on ? b | (0x80 >> ab % 8) : b & ~(0x80 >> ab % 8);
    }
};

// Builds length byte, zero byte, parent id, name length and name. In a leaf the length is chosen
// so that key and length byte together are even: "e" gives 7 and 8 bytes, "Test" gives 11 and 12
// bytes with one byte of padding. Index keys have the fixed length 37, so they take 38 bytes
// whatever the name.
Bytes catalog_key(uint32_t parent, const std::string& name, bool index = false) {
    size_t n = name.size();
    size_t k = index ? 37 : (n % 2 ? 6 + n : 7 + n);
    Bytes b((k + 2) & ~size_t{1}, 0);
    b[0] = uint8_t(k);
    put32(&b[2], parent);
    b[6] = uint8_t(n);
    memcpy(&b[7], name.data(), n);
    return b;
}

// The key is 7 bytes plus its length byte, already even, so no padding is needed. start is the
// fork block at which the record's first extent begins.
Bytes extent_key(uint8_t fork, uint32_t id, uint16_t start) {
    Bytes b(8, 0);
    b[0] = 7;
    b[1] = fork;
    put32(&b[2], id);
    put16(&b[6], start);
    return b;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An index key takes 38 bytes, so the child's node number sits at offset 38 of the record; the
// damages to index pointers below patch it there.
Bytes index_record(const Bytes& key, uint32_t child) {
    Bytes c(4);
    put32(c.data(), child);
    return concat(key, c);
}

Bytes dir_record(uint32_t id, uint16_t valence) {
    Bytes d(70, 0);
    d[0] = 1;
    put16(&d[4], valence);
    put32(&d[6], id);
    return d;
}

// Writes start and length pairs for the given extents only. Descriptors after them keep their old
// contents, which lets a damage replace the first one of a fork and leave the rest.
void put_ext(uint8_t* p, std::vector<std::pair<uint16_t, uint16_t>> exts) {
    for (size_t i = 0; i < exts.size(); ++i) {
        put16(p + 4 * i, exts[i].first);
        put16(p + 4 * i + 2, exts[i].second);
    }
}

// Lengths and extents stay zero, which describes an empty file. valid_image fills them in for "f"
// and leaves "e" as it is.
Bytes file_record(uint32_t id) {
    Bytes d(102, 0);
    d[0] = 2;
    memcpy(&d[4], "TEXTttxt", 8);
    put32(&d[20], id);
    return d;
}

// The key of a thread holds the directory's own id and an empty name; the record points back with
// the parent's id and the directory's name. Type 3 is a directory thread, 4 a file thread.
Bytes thread_record(uint8_t type, uint32_t parent, const std::string& name) {
    Bytes d(46, 0);
    d[0] = type;
    put32(&d[10], parent);
    d[14] = uint8_t(name.size());
    memcpy(&d[15], name.data(), name.size());
    return d;
}

// Lays records into a node from offset 14 upward.
void write_node(uint8_t* d, uint32_t flink, uint32_t blink, uint8_t type, uint8_t height,
                const std::vector<Bytes>& recs) {
    put32(d, flink);
    put32(d + 4, blink);
    d[8] = type;
    d[9] = height;
    put16(d + 10, uint16_t(recs.size()));
    uint16_t off = 14;
    for (size_t i = 0; i < recs.size(); ++i) {
        // The offset table grows down from the end of the node while the records grow up. Nothing
        // checks that they do not meet, so the caller must keep the records small enough.
        put16(d + 510 - 2 * i, off);
        memcpy(d + off, recs[i].data(), recs[i].size());
        off = uint16_t(off + recs[i].size());
    }
    // One entry more than there are records marks where free space begins. With three records it
    // lies at 510 - 6 = 504, the place a damage below overwrites.
    put16(d + 510 - 2 * recs.size(), off);
}

void write_header(uint8_t* d, uint16_t depth, uint32_t root, uint32_t nrecs, uint32_t fnode,
                  uint32_t lnode, uint16_t keylen, uint32_t nnodes, std::vector<uint32_t> used) {
    // The three records fill the node exactly: 14 + 106 + 128 + 256 = 504, followed by four 2-byte
    // offsets. This must come first, because it copies zeros over the header fields and the node
    // map set below.
    write_node(d, 0, 0, 1, 0, {Bytes(106), Bytes(128), Bytes(256)});
    uint8_t* h = d + 14;
    put16(h, depth);
    put32(h + 2, root);
    put32(h + 6, nrecs);
    put32(h + 10, fnode);
    put32(h + 14, lnode);
    put16(h + 18, 512);
    put16(h + 20, keylen);
    put32(h + 22, nnodes);
    // The free count is derived from the size of used, so that list must name each node once.
    put32(h + 26, nnodes - uint32_t(used.size()));
    // The node map is the third record, at 14 + 106 + 128 = 248. The catalog's nodes 0-3 give 0xF0
    // there, so mask 0x20 is node 2 and 0x04 is node 5.
    for (uint32_t n : used) d[248 + n / 8] |= uint8_t(0x80 >> n % 8);
}

Image valid_image() {
    Image im;
    uint8_t* m = im.mdb();
    put16(m + 0, 0x4244);
    put32(m + 2, 0xB0000000);
    put16(m + 10, 0x0100);
    put16(m + 12, 1);  // drNmFls: "e"
    put16(m + 14, 3);
    put16(m + 18, Image::kNmAlBlks);
    put32(m + 20, 512);
    put32(m + 24, 2048);
    put16(m + 28, Image::kAlBlSt);
    // The next free catalog node id, which must lie above the highest one in use, 18 for file "e".
    put32(m + 30, 19);
    m[36] = 4;
    memcpy(m + 37, "Test", 4);
    put16(m + 82, 1);  // drNmRtDirs: "sub"
    put32(m + 84, 2);  // drFilCnt
    put32(m + 88, 1);  // drDirCnt
    put32(m + 130, 12 * 512);
    put_ext(m + 134, {{0, 12}});
    put32(m + 146, 12 * 512);
    put_ext(m + 150, {{12, 12}});
    uint32_t used = 0;
    // Sets the bits and counts them in one step, so bitmap and free count cannot drift apart. The
    // ranges must not overlap, or blocks would be counted twice.
    auto mark = [&](uint32_t s, uint32_t c) {
        for (uint32_t b = s; b < s + c; ++b) im.set_bit(b, true);
        used += c;
    };
    mark(0, 24);
    mark(30, 2);
    mark(40, 1);
    mark(50, 1);
    mark(60, 3);
    mark(70, 1);
    // 24 + 2 + 1 + 1 + 3 + 1 = 32 blocks are in use, which leaves 1562 free.
    put16(m + 34, Image::kNmAlBlks - used);
    // The copy has to wait until the MDB is complete, free count included, or the alternate would
    // disagree with it.
    memcpy(im.alt_mdb(), m, 512);

    write_header(im.xt(0), 1, 1, 1, 1, 1, 7, 12, {0, 1});
    Bytes ext(12, 0);
    put_ext(ext.data(), {{60, 3}});
    // The three extents in the catalog record cover 2 + 1 + 1 = 4 fork blocks, so the overflow
    // record's key starts at fork block 4.
    write_node(im.xt(1), 0, 0, 0xFF, 1, {concat(extent_key(0, 17, 4), ext)});

    Bytes e = file_record(18), f = file_record(17);
    put32(&f[26], 3000);
    // The physical length counts all extents, those in the overflow record too: 4 + 3 = 7 blocks.
    put32(&f[30], 7 * 512);
    put32(&f[36], 10);
    put32(&f[40], 512);
    put_ext(&f[74], {{30, 2}, {40, 1}, {50, 1}});
    put_ext(&f[86], {{70, 1}});
    write_header(im.ct(0), 2, 3, 6, 1, 2, 37, 12, {0, 1, 2, 3});
    // Keys sort by parent id, then by name, through both leaves. A thread has an empty name and so
    // comes before the entries of its directory. The root's valence of 2 counts "e" and "sub",
    // although "sub" is stored in the next leaf.
    write_node(
        im.ct(1), 2, 0, 0xFF, 1,
        {concat(catalog_key(1, "Test"), dir_record(2, 2)),
         concat(catalog_key(2, ""), thread_record(3, 1, "Test")), concat(catalog_key(2, "e"), e)});
    write_node(
        im.ct(2), 0, 1, 0xFF, 1,
        {concat(catalog_key(2, "sub"), dir_record(16, 1)),
         concat(catalog_key(16, ""), thread_record(3, 2, "sub")), concat(catalog_key(16, "f"), f)});
    // Each index record repeats the first key of its leaf, widened to the fixed index length. The
    // root is one level above the leaves, hence height 2.
    write_node(im.ct(3), 0, 0, 0, 2,
               {index_record(catalog_key(1, "Test", true), 1),
                index_record(catalog_key(2, "sub", true), 2)});
    return im;
}

// Rewrites vol.img from scratch on every call, so one scratch directory serves many images. The
// file is closed before the checker opens it, so no bytes are left in the stdio buffer.
qtest::CheckReport check(const Image& im, const qtest::ScratchDir& dir, int partition = 0) {
    std::string path = dir.file("vol.img");
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_TRUE(f && fwrite(im.bytes.data(), 1, im.bytes.size(), f) == im.bytes.size());
    if (f) fclose(f);
    return qtest::check_volume(path, partition);
}

TEST(VolumeChecker, HandBuiltVolumeIsConsistent) {
    qtest::ScratchDir dir;
    auto r = check(valid_image(), dir);
    EXPECT_TRUE(r.errors.empty()) << qtest::format_report(r);
    EXPECT_TRUE(r.leaks.empty()) << qtest::format_report(r);
}

TEST(VolumeChecker, BlockInUseThatNothingOwnsIsALeakNotAnError) {
    qtest::ScratchDir dir;
    Image im = valid_image();
    im.set_bit(100, true);
    im.set_bit(101, true);
    // Two more blocks are marked, so the free count drops by two. Without this the checker would
    // report drFreeBks as an error and hide what the test is after.
    put16(im.mdb() + 34, get16(im.mdb() + 34) - 2);
    auto r = check(im, dir);
    EXPECT_TRUE(r.errors.empty()) << qtest::format_report(r);
    ASSERT_EQ(r.leaks.size(), 1u) << qtest::format_report(r);
    // Neighbouring blocks are expected as one leak with a range, not as one leak per block.
    EXPECT_NE(r.leaks[0].find("100-101"), std::string::npos) << r.leaks[0];
}

// One way to spoil a valid image. Further errors besides the expected one are allowed, since a
// single wrong field can upset several checks.
struct Damage {
    const char* what;
    std::function<void(Image&)> apply;
    const char* expected;  // substring of one reported error
};

void bump16(uint8_t* p, int d) {
    put16(p, uint32_t(get16(p) + d));
}

const Damage kDamages[] = {
    // Master Directory Block and bitmap
    {"signature", [](Image& im) { put16(im.mdb(), 0); }, "not an HFS volume"},
    {"allocation block size", [](Image& im) { put32(im.mdb() + 20, 700); }, "drAlBlkSiz"},
    {"bitmap collides", [](Image& im) { put16(im.mdb() + 28, 3); }, "collides"},
    {"allocation area too long", [](Image& im) { put16(im.mdb() + 18, 1596); },
     "past the alternate MDB"},
    {"free count", [](Image& im) { bump16(im.mdb() + 34, 1); }, "drFreeBks"},
    {"file count", [](Image& im) { put32(im.mdb() + 84, 3); }, "drFilCnt"},
    {"directory count", [](Image& im) { put32(im.mdb() + 88, 2); }, "drDirCnt"},
    {"root file count", [](Image& im) { put16(im.mdb() + 12, 0); }, "drNmFls"},
    {"root directory count", [](Image& im) { put16(im.mdb() + 82, 2); }, "drNmRtDirs"},
    {"next id in use", [](Image& im) { put32(im.mdb() + 30, 18); }, "drNxtCNID"},
    {"unclean", [](Image& im) { put16(im.mdb() + 10, 0); }, "cleanly unmounted"},
    {"volume name", [](Image& im) { im.mdb()[37] = 'B'; }, "differs from drVN"},
    {"stale alternate MDB",
     [](Image& im) {
         put_ext(im.alt_mdb() + 150, {{12, 11}});
     },
     "alternate MDB"},
    {"unmarked block",
     [](Image& im) {
         im.set_bit(61, false);
         // Keeps the free count in step with the bitmap, so the unmarked block is a fault of its
         // own and not just a wrong count.
         bump16(im.mdb() + 34, 1);
     },
     "1 of allocation blocks 60-62"},
    // Forks
    {"extent inside the catalog file",
     [](Image& im) {
         // Replaces (30,2) by an extent of the same length inside the catalog's blocks 12-23. The
         // fork still adds up to 7 blocks, so only the ownership is wrong.
         put_ext(Image::data(im.ct(2), 2) + 74, {{20, 2}});
     },
     "claimed twice"},
    {"extent beyond the volume",
     [](Image& im) {
         // Block 1593 is the last one of the volume, so a length of 2 reaches exactly one block
         // too far.
         put_ext(Image::data(im.ct(2), 2) + 86, {{1593, 2}});
     },
     "beyond drNmAlBlks"},
    {"overflow key off the running sum", [](Image& im) { put16(Image::rec(im.xt(1), 0) + 6, 5); },
     "missing overflow extent record for fork block 4"},
    {"overflow record of no fork", [](Image& im) { put32(Image::rec(im.xt(1), 0) + 2, 19); },
     "belongs to no fork"},
    {"logical past physical", [](Image& im) { put32(Image::data(im.ct(2), 2) + 26, 4000); },
     "exceeds physical length"},
    {"physical not whole blocks", [](Image& im) { put32(Image::data(im.ct(2), 2) + 40, 700); },
     "not a whole number"},
    {"physical longer than extents",
     [](Image& im) { put32(Image::data(im.ct(2), 2) + 30, 8 * 512); },
     "empty extent descriptor at fork block 7 of 8"},
    {"physical shorter than extents",
     [](Image& im) { put32(Image::data(im.ct(2), 2) + 30, 6 * 512); },
     "extents add up to 7 blocks"},
    {"empty descriptor inside a fork",
     [](Image& im) {
         // The third descriptor (50,1) stays behind the emptied one, which puts the gap in the
         // middle of the fork.
         put_ext(Image::data(im.ct(2), 2) + 74, {{30, 2}, {40, 0}});
     },
     "empty extent descriptor"},
    {"catalog file longer than its extents",
     [](Image& im) {
         // Both MDBs get the longer size so that they still agree. The extents supply fork blocks
         // 0-11, and block 12 of 13 finds nothing.
         put32(im.mdb() + 146, 13 * 512);
         put32(im.alt_mdb() + 146, 13 * 512);
     },
     "catalog file: empty extent descriptor at fork block 12 of 13"},
    // Catalog
    {"valence", [](Image& im) { put16(Image::data(im.ct(2), 0) + 4, 2); },
     "valence 2, but it holds 1"},
    {"thread of the wrong kind", [](Image& im) { Image::data(im.ct(2), 1)[0] = 4; },
     "does not point back"},
    {"thread with the wrong parent", [](Image& im) { put32(Image::data(im.ct(1), 1) + 10, 5); },
     "does not point back"},
    {"duplicate id", [](Image& im) { put32(Image::data(im.ct(1), 2) + 20, 17); }, "used twice"},
    {"reserved id", [](Image& im) { put32(Image::data(im.ct(1), 2) + 20, 9); },
     "reserved catalog node id"},
    {"entry in a missing directory", [](Image& im) { put32(Image::rec(im.ct(2), 2) + 2, 17); },
     "does not exist"},
    {"name with a colon", [](Image& im) { Image::rec(im.ct(1), 2)[7] = ':'; }, "colon"},
    {"unknown record type", [](Image& im) { Image::data(im.ct(1), 2)[0] = 9; },
     "unknown catalog record type"},
    // B*-tree structure
    {"keys out of order in a node", [](Image& im) { put32(Image::rec(im.ct(1), 1) + 2, 0); },
     "keys out of order"},
    {"keys out of order across leaves", [](Image& im) { Image::rec(im.ct(1), 2)[7] = 't'; },
     "previous leaf"},
    {"index key differs", [](Image& im) { Image::rec(im.ct(3), 1)[9] = 'a'; }, "index key"},
    {"height", [](Image& im) { im.ct(2)[9] = 2; }, "ndNHeight 2, expected 1"},
    {"type", [](Image& im) { im.ct(2)[8] = 0; }, "ndType"},
    {"forward link", [](Image& im) { put32(im.ct(1), 0); }, "ndFLink is 0, expected 2"},
    {"backward link", [](Image& im) { put32(im.ct(2) + 4, 0); }, "ndBLink is 0, expected 1"},
    {"leaf record count", [](Image& im) { put32(im.ct(0) + 14 + 6, 7); }, "bthNRecs"},
    {"first leaf", [](Image& im) { put32(im.ct(0) + 14 + 10, 2); }, "bthFNode"},
    {"last leaf", [](Image& im) { put32(im.ct(0) + 14 + 14, 1); }, "bthLNode"},
    {"depth", [](Image& im) { put16(im.ct(0) + 14, 3); }, "ndNHeight 2, expected 3"},
    {"root", [](Image& im) { put32(im.ct(0) + 14 + 2, 1); }, "ndType"},
    {"node map misses a node", [](Image& im) { im.ct(0)[248] &= ~0x20; }, "2 (used, unmarked)"},
    {"node map marks a free node", [](Image& im) { im.ct(0)[248] |= 0x04; }, "5 (marked, unused)"},
    {"free node count", [](Image& im) { put32(im.xt(0) + 14 + 26, 9); }, "bthFree is 9 but 10"},
    {"node count", [](Image& im) { put32(im.xt(0) + 14 + 22, 13); }, "bthNNodes"},
    {"record offsets", [](Image& im) { put16(im.ct(2) + 508, 14); },
     "record offsets do not increase"},
    {"record count", [](Image& im) { put16(im.ct(2) + 10, 200); }, "too many records"},
    {"free space past the offsets", [](Image& im) { put16(im.ct(2) + 504, 600); },
     "overlaps the offset table"},
    {"index pointing at itself", [](Image& im) { put32(Image::rec(im.ct(3), 1) + 38, 3); },
     "reached twice"},
    {"index pointing outside", [](Image& im) { put32(Image::rec(im.ct(3), 1) + 38, 500); },
     "outside the tree"},
    {"header node shape", [](Image& im) { put16(im.ct(0) + 10, 2); }, "malformed header node"},
    {"map chain to a blank node", [](Image& im) { put32(im.ct(0), 5); }, "malformed map node"},
    {"extents key length", [](Image& im) { Image::rec(im.xt(1), 0)[0] = 6; }, "extents key length"},
    {"catalog name length", [](Image& im) { Image::rec(im.ct(1), 2)[6] = 40; }, "name length"},
    {"catalog index key length", [](Image& im) { Image::rec(im.ct(3), 0)[0] = 11; },
     "catalog key length 11"},
};

TEST(VolumeChecker, ReportsEachDamage) {
    qtest::ScratchDir dir;
    for (const Damage& d : kDamages) {
        // Each row starts from a new image, so damages do not add up and the order of the rows
        // does not matter.
        Image im = valid_image();
        d.apply(im);
        auto r = check(im, dir);
        bool found = false;
        for (const auto& e : r.errors) found |= e.find(d.expected) != std::string::npos;
        EXPECT_TRUE(found) << d.what << ": expected an error with \"" << d.expected << "\", got:\n"
                           << qtest::format_report(r);
    }
}

// The same volume inside a partition map: a driver partition, then the HFS one.
Image partitioned(uint32_t hfs_len) {
    Image vol = valid_image();
    constexpr uint32_t start = 64;
    Image im;
    // Replaces the default 1600 blocks by 64 + 1600 = 1664. From here on block(n) counts from the
    // start of the disk, so mdb() and the other volume accessors no longer point at the volume's
    // structures.
    im.bytes.assign(size_t{start + Image::kBlocks} * 512, 0);
    memcpy(im.block(start), vol.bytes.data(), vol.bytes.size());
    put16(im.block(0), 0x4552);
    put16(im.block(0) + 2, 512);
    put32(im.block(0) + 4, start + Image::kBlocks);
    auto entry = [&](uint32_t n, uint32_t s, uint32_t len, const char* type) {
        uint8_t* e = im.block(n);
        put16(e, 0x504D);
        // The number of entries in the map, repeated in every entry; it must match the number of
        // entry() calls below.
        put32(e + 4, 2);
        put32(e + 8, s);
        put32(e + 12, len);
        strcpy(reinterpret_cast<char*>(e + 48), type);
    };
    entry(1, 8, 56, "Apple_Driver");
    // The length is the caller's, so it can claim more than there is: 64 + 1601 = 1665 blocks on a
    // medium of 1664.
    entry(2, start, hfs_len, "Apple_HFS");
    return im;
}

TEST(VolumeChecker, FindsTheVolumeThroughThePartitionMap) {
    qtest::ScratchDir dir;
    // Partition numbers count only the Apple_HFS entries, from 1: the volume is the map's second
    // entry and still partition 1. Passing 0 names no partition, which is an error on a
    // partitioned disk.
    struct Row {
        uint32_t hfs_len;
        int partition;
        const char* expected;  // nullptr: consistent
    } rows[] = {
        {Image::kBlocks, 1, nullptr},
        {Image::kBlocks, 0, "give a partition number"},
        {Image::kBlocks, 2, "no Apple_HFS partition 2"},
        {Image::kBlocks + 1, 1, "lies beyond the medium"},
    };
    for (const Row& row : rows) {
        auto r = check(partitioned(row.hfs_len), dir, row.partition);
        if (!row.expected) {
            EXPECT_TRUE(r.errors.empty()) << qtest::format_report(r);
            continue;
        }
        // Must stop the test here, as the next line reads the first error.
        ASSERT_FALSE(r.errors.empty()) << row.expected;
        EXPECT_NE(r.errors[0].find(row.expected), std::string::npos) << r.errors[0];
    }
}

TEST(VolumeChecker, MissingImageIsAnError) {
    qtest::ScratchDir dir;
    auto r = qtest::check_volume(dir.file("absent.img"));
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_NE(r.errors[0].find("cannot open"), std::string::npos) << r.errors[0];
}

// Random damage to the metadata blocks must only ever produce reports.
TEST(VolumeChecker, SurvivesRandomDamage) {
    qtest::ScratchDir dir;
    Image base = valid_image();
    // Called only to write vol.img; the report is ignored.
    check(base, dir);
    std::string path = dir.file("vol.img");
    FILE* f = fopen(path.c_str(), "r+b");
    ASSERT_TRUE(f);
    // The fixed seed repeats the same rounds on each run, so a failure can be reproduced.
    std::mt19937 rng(20240601);
    std::vector<size_t> meta = {2, 3, Image::kBlocks - 2};
    // Adds the 24 blocks of the extents and catalog files to the MDB, the bitmap and the alternate
    // MDB. Blocks with file contents are left out.
    for (size_t b = Image::kAlBlSt; b < Image::kAlBlSt + 24; ++b) meta.push_back(b);
    int flagged = 0;
    for (int round = 0; round < 400; ++round) {
        size_t n = meta[rng() % meta.size()];
        uint8_t blk[512];
        memcpy(blk, base.block(n), 512);
        // Changes one to six bytes. The count is drawn once, in the loop's initializer, and two
        // hits on the same byte are possible.
        for (int k = 0, count = 1 + int(rng() % 6); k < count; ++k)
            blk[rng() % 512] = uint8_t(rng());
        auto put = [&](const uint8_t* bytes) {
            fseek(f, long(n * 512), SEEK_SET);
            fwrite(bytes, 1, 512, f);
            // The checker opens the file by its path, so the bytes must leave this stream's buffer
            // before it runs.
            fflush(f);
        };
        put(blk);
        flagged += !qtest::check_volume(path).errors.empty();
        // Restores the block, so each round tests its own damage alone.
        put(base.block(n));
    }
    fclose(f);
    // The bound is low on purpose of the method: many rounds hit blank nodes or unused bytes,
    // where there may be nothing to report. It only proves that the damage reaches the checker.
    EXPECT_GT(flagged, 20);
}

}  // namespace

namespace {

// Freshly formatted volumes of each layout pass the checker without leaks.
TEST(VolumeChecker, FreshlyFormattedVolumesAreConsistent) {
    qtest::ScratchDir dir;
    // Sizes in 512-byte blocks, from 800 KB to 512 MB. The MDB counts allocation blocks in 16
    // bits, so the two largest volumes need allocation blocks of more than 512 bytes.
    for (off_t blocks :
         {off_t{1600}, off_t{2880}, off_t{40960}, off_t{65536}, off_t{204800}, off_t{1048576}}) {
        std::string path = dir.file("fmt" + std::to_string(blocks) + ".img");
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        // Gives the file its full size without writing it; the unwritten part reads as zeros.
        ASSERT_EQ(ftruncate(fileno(f), blocks * 512), 0);
        fclose(f);
        ASSERT_EQ(qtest::outcome(vl_format(qtest::library_session(), path.c_str(), 0, "Fresh")),
                  "ok")
            << blocks;
        auto r = qtest::check_volume(path);
        EXPECT_TRUE(r.errors.empty() && r.leaks.empty()) << blocks << " blocks:\n"
                                                         << qtest::format_report(r);
    }
}

}  // namespace

}  // namespace quivane
