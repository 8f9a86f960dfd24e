// The MFS master directory block and block map, decoded from bytes a small
// writer lays out field by field as Inside Macintosh gives them; damaged
// fields are refused with a message naming them, and a fork's block chain
// is followed in the map's order, loops and strays refused.
#include "mfs/mdb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quivane {

namespace {

// Stores v big-endian, the most significant byte first: put(b, 14, 4, 2) leaves 00 04 at bytes 14
// and 15. bytes may be at most 4, as a wider field would shift v by its full width or more.
void put(std::vector<unsigned char>& b, size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        b[at + i] = static_cast<unsigned char>(v >> (8 * (bytes - 1 - i)));
}

// A 400K floppy's volume information, as the Finder of 1984 wrote it.
struct MdbFields {
    // The defaults agree with one another, so a test may change one field and know what is
    // refused. The directory fills blocks 4 to 15 (4 + 12 = 16), ending just where the allocation
    // blocks begin.
    uint16_t drSigWord = 0xD2D7;
    uint32_t drCrDate = 0x9A3B2C00, drLsBkUp = 0x9A3C7D80;
    uint16_t drAtrb = 0x0080, drNmFls = 7, drDirSt = 4, drBlLen = 12, drNmAlBlks = 391;
    uint32_t drAlBlkSiz = 1024, drClpSiz = 8192;
    uint16_t drAlBlSt = 16;
    uint32_t drNxtFNum = 23;
    uint16_t drFreeBks = 200;
    std::string drVN = "Untitled";

    // The buffer starts zeroed and only the fixed fields and the name are written, so every map
    // entry reads 0 until a caller fills the map in. The name's length is not limited here, which
    // lets a test lay out one that is too long.
    std::vector<unsigned char> bytes() const {
        std::vector<unsigned char> b(MFS_BLOCK * 2);
        put(b, 0, drSigWord, 2);
        put(b, 2, drCrDate, 4);
        put(b, 6, drLsBkUp, 4);
        put(b, 10, drAtrb, 2);
        put(b, 12, drNmFls, 2);
        put(b, 14, drDirSt, 2);
        put(b, 16, drBlLen, 2);
        put(b, 18, drNmAlBlks, 2);
        put(b, 20, drAlBlkSiz, 4);
        put(b, 24, drClpSiz, 4);
        put(b, 28, drAlBlSt, 2);
        put(b, 30, drNxtFNum, 4);
        put(b, 34, drFreeBks, 2);
        b[36] = static_cast<unsigned char>(drVN.size());
        std::copy(drVN.begin(), drVN.end(), b.begin() + 37);
        return b;
    }
};

// 409600 bytes. The default volume ends at 16 * 512 + 391 * 1024 = 408576, so it just fits.
constexpr uint64_t FLOPPY = 400 * 1024;

// The directory then covers blocks 40 to 51, past drAlBlSt. The map in these bytes is all zeros,
// so the decoder must accept the place from the fields alone.
TEST(MfsMdb, TheDirectoryMayLieAmongTheAllocationBlocks) {
    MdbFields f;
    f.drDirSt = 40;  // inside the blocks from 16 on, which the map marks 0xFFF
    std::vector<unsigned char> b = f.bytes();
    EXPECT_TRUE(mfs_decode_mdb(b.data(), FLOPPY).ok());
}

TEST(MfsMdb, EveryFieldDecodesFromItsOffset) {
    MdbFields f;
    std::vector<unsigned char> b = f.bytes();
    ASSERT_TRUE(mfs_signature(b.data()));
    Result<MfsMdb> m = mfs_decode_mdb(b.data(), FLOPPY);
    ASSERT_TRUE(m.ok()) << m.status().message();
    EXPECT_EQ(m->drCrDate, f.drCrDate);
    EXPECT_EQ(m->drLsBkUp, f.drLsBkUp);
    EXPECT_EQ(m->drAtrb, f.drAtrb);
    EXPECT_EQ(m->drNmFls, f.drNmFls);
    EXPECT_EQ(m->drDirSt, f.drDirSt);
    EXPECT_EQ(m->drBlLen, f.drBlLen);
    EXPECT_EQ(m->drNmAlBlks, f.drNmAlBlks);
    EXPECT_EQ(m->drAlBlkSiz, f.drAlBlkSiz);
    EXPECT_EQ(m->drClpSiz, f.drClpSiz);
    EXPECT_EQ(m->drAlBlSt, f.drAlBlSt);
    EXPECT_EQ(m->drNxtFNum, f.drNxtFNum);
    EXPECT_EQ(m->drFreeBks, f.drFreeBks);
    EXPECT_EQ(m->drVN, "Untitled");
    // Allocation blocks are numbered from 2, so block 2 lies at drAlBlSt itself and block 3 one
    // drAlBlkSiz further on.
    EXPECT_EQ(mfs_block_offset(*m, 2), 16u * 512);
    EXPECT_EQ(mfs_block_offset(*m, 3), 16u * 512 + 1024);
}

TEST(MfsMdb, DamagedFieldsAreRefusedByName) {
    struct Case {
        const char* what;
        void (*spoil)(MdbFields&);
        uint64_t medium;
        const char* message;
    };
    // Each case spoils one thing in a valid volume. A medium of 0 turns the size check off: 0xFFF
    // blocks of 1024 bytes would not fit a floppy either, and that must not be the reason for the
    // refusal. A directory at 900 lies past the floppy's 800 blocks of 512 bytes.
    const Case cases[] = {
        {"empty name", [](MdbFields& f) { f.drVN = ""; }, FLOPPY, "bad volume name length"},
        {"long name", [](MdbFields& f) { f.drVN = std::string(28, 'n'); }, FLOPPY,
         "bad volume name length"},
        {"no block size", [](MdbFields& f) { f.drAlBlkSiz = 0; }, FLOPPY,
         "bad allocation block size"},
        {"odd block size", [](MdbFields& f) { f.drAlBlkSiz = 1000; }, FLOPPY,
         "bad allocation block size"},
        {"no blocks", [](MdbFields& f) { f.drNmAlBlks = 0; }, FLOPPY,
         "bad number of allocation blocks"},
        {"map beyond 12 bits", [](MdbFields& f) { f.drNmAlBlks = 0xFFF; }, 0,
         "bad number of allocation blocks"},
        {"no directory", [](MdbFields& f) { f.drBlLen = 0; }, FLOPPY, "empty file directory"},
        {"directory on the map", [](MdbFields& f) { f.drDirSt = 2; }, FLOPPY,
         "the directory overlaps the map"},
        {"directory beyond the image", [](MdbFields& f) { f.drDirSt = 900; }, FLOPPY,
         "ends inside the file directory"},
        {"truncated image", [](MdbFields&) {}, 200 * 1024, "is truncated"},
    };
    for (const Case& c : cases) {
        MdbFields f;
        c.spoil(f);
        std::vector<unsigned char> b = f.bytes();
        Result<MfsMdb> m = mfs_decode_mdb(b.data(), c.medium);
        ASSERT_FALSE(m.ok()) << c.what;
        EXPECT_NE(std::string(m.status().message()).find(c.message), std::string::npos)
            << c.what << ": " << m.status().message();
    }
}

// A map of five blocks: 2 -> 4 -> 3 (a file out of order), 5 alone, 6 free.
struct SmallMap {
    MfsMdb mdb;
    std::vector<uint16_t> map;
    SmallMap() {
        MdbFields f;
        f.drNmAlBlks = 5;
        std::vector<unsigned char> b = f.bytes();
        // Entries, 12 bits each: block 2: 4, 3: 1, 4: 3, 5: 1, 6: 0.
        const unsigned char packed[] = {0x00, 0x40, 0x01, 0x00, 0x30, 0x01, 0x00, 0x00};
        // Two entries share three bytes, high bits first: 00 40 01 is 0x004 and 0x001. An entry
        // holds the number of the fork's next block, 1 ends a chain and 0 is a free block.
        std::copy(std::begin(packed), std::end(packed), b.begin() + MFS_MDB_FIXED);
        // The medium's size is given as 0 because only the header and the map exist here.
        mdb = *mfs_decode_mdb(b.data(), 0);
        map = mfs_decode_map(mdb, b.data());
    }
};

TEST(MfsMap, TwelveBitEntriesDecodeInPairs) {
    SmallMap s;
    EXPECT_EQ(s.map, (std::vector<uint16_t>{4, 1, 3, 1, 0}));
    // Five entries take 60 bits, seven and a half bytes, which round up to 8.
    EXPECT_EQ(mfs_map_span(s.mdb), MFS_MDB_FIXED + 8);
}

TEST(MfsMap, ForkChainsFollowTheMapAndRefuseDamage) {
    SmallMap s;
    // 3000 bytes need all three blocks of 1024. The result keeps the chain's order, 2, 4, 3, not
    // the order on the medium.
    Result<std::vector<uint16_t>> chain = mfs_fork_blocks(s.mdb, s.map, 2, 3000);
    ASSERT_TRUE(chain.ok());
    EXPECT_EQ(*chain, (std::vector<uint16_t>{2, 4, 3}));
    // First block 0 is right only for an empty fork; with a length of 10 it is refused below.
    EXPECT_TRUE(mfs_fork_blocks(s.mdb, s.map, 0, 0)->empty());
    EXPECT_EQ(*mfs_fork_blocks(s.mdb, s.map, 5, 1), std::vector<uint16_t>{5});

    struct Case {
        uint16_t first;
        uint32_t length;
        std::vector<uint16_t> map;
        const char* message;
    };
    // The blocks run from 2 to 6, so 7 is the first number outside. 4000 bytes exceed the 3072
    // that three blocks hold. The loops are refused even though 10 bytes fit in the first block,
    // so a chain is followed to its end and not just as far as the length needs.
    const Case cases[] = {
        {2, 4000, s.map, "longer than its blocks"},
        {0, 10, s.map, "leaves the volume"},
        {7, 10, s.map, "leaves the volume"},
        {6, 10, s.map, "leaves the volume"},  // a free block links to 0
        {2, 10, {4, 1, 2, 1, 0}, "loops"},    // 2 -> 4 -> 2
        {2, 10, {2, 1, 3, 1, 0}, "loops"},    // a block its own successor
        {2, 10, {9, 1, 3, 1, 0}, "leaves the volume"},
    };
    for (const Case& c : cases) {
        Result<std::vector<uint16_t>> r = mfs_fork_blocks(s.mdb, c.map, c.first, c.length);
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_NE(std::string(r.status().message()).find(c.message), std::string::npos)
            << r.status().message();
    }
}

}  // namespace

}  // namespace quivane
