/*
 * Builds small HFS volumes in memory, writes them to a scratch image and checks how the MDB, the
 * bitmap and the tree files are loaded, checked, written back and repaired. Fixture lays out the
 * blocks. A test damages or fills them, then MdbTest::mount brings the volume up in steps and
 * attaches a write observer last, so the recorded block numbers cover only what happens after
 * mounting. Many tests then compare those numbers, in order, with the blocks expected to reach the
 * medium. Tests that go through a table call TearDown themselves after a row and set vol to null,
 * or mount anew, before the fixture is torn down again.
 */
#include "hfs/volume/mdb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hfs/btree/btree.h"
#include "hfs/format/records.h"
#include "hfs/io/block_cache.h"
#include "hfs/io/device.h"
#include "hfs/volume/allocation.h"
#include "hfs/volume/volume.h"
#include "support/harness.h"
#include "support/outcome.h"
#include "util/codec.h"

namespace quivane {

namespace {

// A 100-block volume of 512-byte allocation blocks: bitmap at 3, allocation
// block 0 at 4, 94 allocation blocks; extents file in blocks 0-3, catalog
// file in 4-11, each an empty tree unless leaves are added.
struct Fixture {
    std::string image = std::string(100 * 512, '\0');
    // Acted on by mount(), which clears the attributes word in this image when it is false; the
    // constructor always builds a cleanly unmounted volume.
    bool clean = true;

    // The pointer goes into image, so it must be fetched again once image has been assigned anew.
    // A change made through it after mount() does not reach the medium until the next mount()
    // writes the file.
    unsigned char* block(uint32_t b) { return reinterpret_cast<unsigned char*>(&image[b * 512]); }
    unsigned char* mdb() { return block(2); }

    Fixture() {
        unsigned char* m = mdb();
        std::memset(m + 162, 0xEE, 350);  // ignored when read
        put_word(m + 0, 0x4244);
        put_long(m + 2, 0x11111111);
        put_long(m + 6, 0x22222222);
        put_word(m + 10, 0x0100);
        put_word(m + 12, 3);
        put_word(m + 14, 3);     // drVBMSt
        // Block 12 is the first one the bitmap leaves free: the two trees hold 0-11, hence also 94
        // - 12 = 82 free blocks below.
        put_word(m + 16, 12);    // drAllocPtr
        put_word(m + 18, 94);    // drNmAlBlks
        put_long(m + 20, 512);   // drAlBlkSiz
        put_long(m + 24, 2048);  // drClpSiz
        put_word(m + 28, 4);     // drAlBlSt
        put_long(m + 30, 77);
        put_word(m + 34, 82);  // drFreeBks
        m[36] = 7;
        std::memcpy(m + 37, "Backups", 7);
        put_long(m + 64, 0x33333333);
        put_word(m + 68, 9);
        put_long(m + 70, 1000);  // drWrCnt
        put_long(m + 74, 2048);  // drXTClpSiz
        put_long(m + 78, 4096);  // drCTClpSiz
        put_word(m + 82, 2);
        put_long(m + 84, 5);
        put_long(m + 88, 6);
        // A different value in each of the eight words, so that a word decoded from or encoded to
        // the wrong offset shows up.
        for (int i = 0; i < 8; ++i) put_long(m + 92 + 4 * i, 0xF0000000u + i);
        put_word(m + 124, 1);
        put_word(m + 126, 2);
        put_word(m + 128, 3);
        put_long(m + 130, 4 * 512);  // drXTFlSize
        put_word(m + 134, 0);
        put_word(m + 136, 4);
        put_long(m + 146, 8 * 512);  // drCTFlSize
        put_word(m + 150, 4);
        put_word(m + 152, 8);
        block(3)[0] = 0xFF;  // allocation blocks 0-11
        block(3)[1] = 0xF0;
        // Arguments are volume blocks, not allocation blocks: allocation block 0 is volume block
        // 4, so the extents file starts at 4 and the catalog file, at allocation block 4, at 8.
        header(4, 4, 0, 0);
        header(8, 8, 0, 0);
    }

    // Header node at volume block b of a tree of n nodes with one leaf
    // (node 1) when leaf is non-zero.
    void header(uint32_t b, uint32_t nodes, uint32_t leaf, uint32_t records) {
        unsigned char* h = block(b);
        std::memset(h, 0, 512);
        h[8] = 1;
        put_word(h + 10, 3);
        unsigned char* r = h + 14;
        // A tree with a leaf has depth 1 and that leaf is its root, first and last leaf at once;
        // an empty one has zeros in all four places.
        put_word(r + 0, leaf ? 1 : 0);
        put_long(r + 2, leaf);
        put_long(r + 6, records);
        put_long(r + 10, leaf);
        put_long(r + 14, leaf);
        put_word(r + 18, 512);
        // The tree is told by its place: the header at block 4 gets the extents key length, a
        // header elsewhere the catalog's.
        put_word(r + 20, b == 4 ? 7 : 37);
        put_long(r + 22, nodes);
        // The header node is in use, and so is the leaf if there is one: 8 nodes with a leaf leave
        // 6 free. The map byte below says the same, 0xC0 marking nodes 0 and 1 and 0x80 node 0
        // alone.
        put_long(r + 26, nodes - (leaf ? 2 : 1));
        h[248] = leaf ? 0xC0 : 0x80;
        // Record offsets grow backwards from the end of the node: the header record at 14, the
        // next at 120, the map at 248, and the free space at 504.
        put_word(h + 510, 14);
        put_word(h + 508, 120);
        put_word(h + 506, 248);
        put_word(h + 504, 504);
    }

    // A leaf node at volume block b holding the given records.
    void leaf(uint32_t b, const std::vector<std::vector<unsigned char>>& records,
              uint32_t flink = 0) {
        // Records are laid down as given, with no sorting and no check of their size: the caller
        // passes them in key order and few enough to stay clear of the offsets at the end of the
        // node.
        unsigned char* n = block(b);
        std::memset(n, 0, 512);
        put_long(n, flink);
        n[8] = 0xFF;
        n[9] = 1;
        put_word(n + 10, static_cast<uint32_t>(records.size()));
        uint32_t off = 14;
        for (size_t i = 0; i < records.size(); ++i) {
            // The offset of record 0 goes to byte 510, that of record 1 to 508, and so on down.
            put_word(n + 510 - 2 * i, off);
            std::memcpy(n + off, records[i].data(), records[i].size());
            off += static_cast<uint32_t>(records[i].size());
        }
        // One more offset than there are records: the last tells where the free space starts, and
        // so where the last record ends.
        put_word(n + 510 - 2 * records.size(), off);
    }
};

// Makes a leaf record for the extents overflow tree: the packed key of file id, with data fork and
// starting block both 0, followed directly by its three extent descriptors.
std::vector<unsigned char> extent_leaf_record(uint32_t id, const ExtDataRec& ext) {
    std::vector<unsigned char> r(EXTENT_KEY_SIZE + EXTENT_RECORD_SIZE);
    ExtentKey key;
    build_extent_key(&key, 0, id, 0);
    pack_extent_key(&key, r.data(), nullptr);
    unsigned len = 0;
    pack_extent_record(&ext, r.data() + EXTENT_KEY_SIZE, &len);
    return r;
}

// Makes a catalog leaf record for an entry called name in the root directory, whose HFS directory
// ID is 2.
std::vector<unsigned char> catalog_leaf_record(const char* name, const CatalogRecord& rec) {
    CatalogKey key;
    build_catalog_key(&key, 2, name);
    unsigned char buf[CATALOG_KEY_BUFFER + LARGEST_CATALOG_RECORD] = {};
    unsigned len = 0;
    pack_catalog_key(&key, buf, &len);
    // len runs on from the key: it places the record right behind the key and, after this call, is
    // taken as the length of both together.
    pack_catalog_record(&rec, buf + len, &len);
    return std::vector<unsigned char>(buf, buf + len);
}

// Block numbers in the order they were written. It is shared by the tests and emptied by mount(),
// so a second mount within a test starts a new list.
std::vector<uint64_t> written;
void note_write(void* context, bool write, uint64_t block) {
    if (write) static_cast<std::vector<uint64_t>*>(context)->push_back(block);
}

// Brings a volume up the way mounting does, up to the optional repair.
class MdbTest : public ::testing::Test {
   protected:
    // The cache is released while the descriptor is still open, since blocks it holds may yet have
    // to be written. vol is left pointing at the destroyed volume, so a test calling this by hand
    // must null vol or mount again before the next call.
    void TearDown() override {
        if (vol) {
            static_cast<void>(cache_release(vol));
            close(vol->fd);
            owned.reset();
        }
    }

    // Returns the first step that fails and leaves vol set even then, so a test can look at a
    // half-mounted volume and TearDown can close it.
    Status mount(Fixture& f, bool readonly = false) {
        path = dir.file("volume.img");
        if (!f.clean) put_word(f.mdb() + 10, 0);
        qtest::write_file(path, f.image);
        owned = std::move(*new_volume(0));
        vol = owned.get();
        vol->fd = open(path.c_str(), readonly ? O_RDONLY : O_RDWR);
        if (readonly) vol->flags |= VOL_READONLY;
        if (Status s = load_mdb(vol); !s.ok()) return s;
        // Needs the MDB just loaded. The two blocks added are the alternate MDB and the last
        // block: 94 * 1 + 4 + 2 = 100, which puts the alternate MDB at 98.
        vol->vlen = vol->mdb.drNmAlBlks * vol->lpa + vol->mdb.drAlBlSt + 2;
        if (Status s = cache_create(vol); !s.ok()) return s;
        if (Status s = load_bitmap(vol); !s.ok()) return s;
        if (Status s = open_btree(&vol->extents_tree); !s.ok()) return s;
        if (Status s = open_btree(&vol->catalog_tree); !s.ok()) return s;
        // Emptied and attached only after all the loading, so that written holds nothing from the
        // mount itself.
        written.clear();
        vol->observer = {note_write, &written};
        return Status();
    }

    // Reads the image file again at each call, so it shows what has reached the medium and not
    // what is still held in the cache.
    std::string medium_block(uint32_t b) { return qtest::read_file(path).substr(b * 512, 512); }

    qtest::ScratchDir dir;
    std::string path;
    std::unique_ptr<Volume> owned;
    Volume* vol = nullptr;
};

TEST_F(MdbTest, LoadDecodesAndSetsUpTheTreeFiles) {
    Fixture f;
    ASSERT_EQ(qtest::outcome(mount(f)), "ok");
    const Mdb& m = vol->mdb;
    EXPECT_EQ(m.drCrDate, 0x11111111u);
    EXPECT_EQ(m.drNmAlBlks, 94);
    EXPECT_STREQ(m.drVN, "Backups");
    // The last of the eight words, which shows that the whole array was decoded.
    EXPECT_EQ(m.drFndrInfo[7], 0xF0000007u);
    EXPECT_EQ(m.drCtlCSize, 3);
    EXPECT_EQ(m.drCTExtRec[0].xdrStABN, 4);
    EXPECT_EQ(vol->lpa, 1u);
    EXPECT_EQ(vol->vlen, 100u);

    const File& xt = vol->extents_tree.file;
    EXPECT_EQ(xt.name.view(), "extents overflow");
    EXPECT_EQ(xt.cat.cdrType, CATALOG_FILE);
    // The tree files have no catalog entry of their own; their file numbers are the ones HFS
    // reserves, 3 for extents overflow and 4 for the catalog. Their sizes, clumps and first
    // extents come from the MDB.
    EXPECT_EQ(xt.cat.file.filFlNum, 3u);
    EXPECT_EQ(xt.cat.file.filPyLen, 2048u);
    EXPECT_EQ(xt.clump, 2048u);
    const File& ct = vol->catalog_tree.file;
    EXPECT_EQ(ct.name.view(), "catalog");
    EXPECT_EQ(ct.cat.file.filFlNum, 4u);
    EXPECT_EQ(ct.cat.file.filLgLen, 4096u);
    EXPECT_EQ(ct.cat.file.filMdDat, 0x22222222u);
    EXPECT_EQ(ct.ext[0].xdrNumABlks, 8);
    EXPECT_EQ(ct.fork, FORK_DATA);
    EXPECT_EQ(ct.clump, 4096u);
}

TEST_F(MdbTest, WriteEncodesEveryFieldAndTheTreeFiles) {
    Fixture f;
    ASSERT_EQ(qtest::outcome(mount(f)), "ok");
    // The tree's File is changed, not vol->mdb, to show that write_mdb collects the sizes and
    // extents from there. The 12 blocks are the 8 already held plus the 4 of the second extent.
    vol->catalog_tree.file.cat.file.filPyLen = 12 * 512;
    vol->catalog_tree.file.cat.file.filExtRec[1] = {40, 4};
    vol->flags |= VOL_UPDATE_MDB | VOL_UPDATE_ALTMDB;
    ASSERT_EQ(qtest::outcome(write_mdb(vol)), "ok");
    EXPECT_EQ(vol->flags & (VOL_UPDATE_MDB | VOL_UPDATE_ALTMDB), 0u);
    ASSERT_EQ(qtest::outcome(cache_flush(vol)), "ok");

    std::string expect(reinterpret_cast<const char*>(f.mdb()), 512);
    // The bytes behind the fields go out as zeros, not as the 0xEE filler they were read with.
    std::memset(&expect[162], 0, 350);
    put_long(reinterpret_cast<unsigned char*>(&expect[146]), 12 * 512);
    put_word(reinterpret_cast<unsigned char*>(&expect[154]), 40);
    put_word(reinterpret_cast<unsigned char*>(&expect[156]), 4);
    EXPECT_EQ(medium_block(2), expect);
    // The alternate MDB lies two blocks before the end, 100 - 2, and must equal the first copy
    // byte for byte.
    EXPECT_EQ(medium_block(98), expect);
}

// damage edits the image before it is mounted; message and err are what the failed mount must
// report.
struct DamageRow {
    const char* name;
    std::function<void(Fixture&)> damage;
    const char* message;
    int err;
};

TEST_F(MdbTest, PlacementIsCheckedBeforeUse) {
    // word and lng build an edit that overwrites one 16-bit or 32-bit MDB field at the given byte
    // offset.
    auto word = [](uint32_t off, uint32_t v) {
        return [=](Fixture& f) { put_word(f.mdb() + off, v); };
    };
    auto lng = [](uint32_t off, uint32_t v) {
        return [=](Fixture& f) { put_long(f.mdb() + off, v); };
    };
    // The limits follow from the 94 allocation blocks, 0-93. An extents file of 4 blocks moved to
    // 92 would end at 95; 5 * 512 bytes do not fit in its 4 blocks; a catalog extent of 10 blocks
    // at 90 would end at 99; and 95 * 512 bytes are one block more than the volume has.
    const DamageRow rows[] = {
        {"allocation block size not a multiple of 512", lng(20, 1000),
         "bad volume allocation block size", EINVAL},
        {"bitmap over the MDB", word(14, 2), "volume bitmap overlaps the master directory block",
         EIO},
        {"bitmap into the allocation blocks", word(28, 3),
         "volume bitmap collides with volume data", EIO},
        {"allocation area wraps the block count",
         [](Fixture& f) {
             // The product is 65535 allocation blocks of 8388607 blocks each, close to 2^39, so a
             // block count kept in 32 bits would wrap and could look small enough to pass.
             put_word(f.mdb() + 18, 0xFFFF);
             put_long(f.mdb() + 20, 0xFFFFFE00u);
         },
         "volume allocation blocks lie outside the volume", EIO},
        {"extents file past the last block", word(134, 92), "bad extents overflow file extents",
         EIO},
        {"extents file without extents", word(136, 0), "bad extents overflow file extents", EIO},
        {"extents file larger than its extents", lng(130, 5 * 512),
         "bad extents overflow file extents", EIO},
        {"catalog extent past the last block",
         [](Fixture& f) {
             put_word(f.mdb() + 158, 90);
             put_word(f.mdb() + 160, 10);
         },
         "bad catalog file extents", EIO},
        {"catalog larger than the volume", lng(146, 95 * 512), "bad catalog file extents", EIO},
    };
    for (const auto& r : rows) {
        Fixture f;
        r.damage(f);
        Status mounted = mount(f);
        EXPECT_FALSE(mounted.ok()) << r.name;
        EXPECT_STREQ(mounted.message(), r.message) << r.name;
        EXPECT_EQ(mounted.error(), r.err) << r.name;
        // No bitmap may be left behind: the placement has to be refused before anything is loaded
        // by it.
        EXPECT_EQ(vol->bitmap, nullptr) << r.name;
        TearDown();
        vol = nullptr;
    }
}

// Partitioned media fix vlen first: the allocation blocks must stop short
// of the alternate MDB.
TEST_F(MdbTest, AllocationBlocksEndBeforeTheAlternateMdb) {
    Fixture f;
    ASSERT_EQ(qtest::outcome(mount(f)), "ok");
    // With 99 blocks the alternate MDB would be block 97, which is also the last allocation block
    // (4 + 93). With 100 it is block 98, just clear of it.
    vol->vlen = 99;
    EXPECT_FALSE(check_mdb(vol).ok());
    vol->vlen = 100;
    EXPECT_EQ(qtest::outcome(check_mdb(vol)), "ok");
}

struct BitmapRow {
    uint16_t blocks;
    uint16_t gap;  // drAlBlSt - drVBMSt
    int result;
    size_t reads;
};

TEST_F(MdbTest, BitmapBlocksFollowTheBlockCount) {
    // One bitmap block covers 512 * 8 = 4096 allocation blocks. The 4097th needs a second block,
    // which a gap of 1 has no room for, so that row must fail before it reads anything.
    const BitmapRow rows[] = {{4096, 1, 0, 1}, {4097, 1, -1, 0}, {4097, 2, 0, 2}};
    for (const auto& r : rows) {
        Fixture f;
        ASSERT_EQ(qtest::outcome(mount(f)), "ok");
        vol->bitmap.reset();
        vol->mdb.drNmAlBlks = r.blocks;
        vol->mdb.drAlBlSt = static_cast<uint16_t>(3 + r.gap);
        // Large enough for 4097 allocation blocks, so that only the gap decides the result.
        vol->vlen = 10000;
        // Done before the counting observer goes in, so whatever the release itself reads or
        // writes is not counted.
        static_cast<void>(cache_release(vol));
        size_t reads = 0;
        vol->observer = {
            [](void* counter, bool w, uint64_t) { *static_cast<size_t*>(counter) += !w; }, &reads};
        EXPECT_EQ(load_bitmap(vol).ok(), r.result == 0) << r.blocks << " gap " << r.gap;
        EXPECT_EQ(reads, r.reads) << r.blocks << " gap " << r.gap;
        TearDown();
        vol = nullptr;
    }
}

// The medium says "unmounted cleanly" only when nothing is pending: the
// first change marks it in use at once, the final MDB goes out last.
TEST_F(MdbTest, FlushWritesTheCleanMdbLast) {
    Fixture f;
    ASSERT_EQ(qtest::outcome(mount(f)), "ok");
    ExtDescriptor d{0, 2};
    ASSERT_EQ(qtest::outcome(allocate_extent(vol, &d)), "ok");
    EXPECT_EQ(d.xdrStABN, 12);
    unsigned char data[512];
    std::memset(data, 0x5A, sizeof data);
    ASSERT_EQ(qtest::outcome(ablock_write(vol, 13, 0, data)), "ok");
    // The data is still in the cache. All that has gone out is the MDB without its clean bit, so a
    // kill from here on leaves a volume known to be in use.
    ASSERT_EQ(written, std::vector<uint64_t>{2});
    EXPECT_EQ(
        get_word(reinterpret_cast<const unsigned char*>(medium_block(2).data()) + 10) & 0x0100, 0);

    // Asks for the alternate MDB as well; the next test flushes without this flag and block 98 is
    // not written.
    vol->flags |= VOL_UPDATE_ALTMDB;
    ASSERT_EQ(qtest::outcome(flush_volume(vol, 1)), "ok");
    ASSERT_EQ(qtest::outcome(cache_release(vol)), "ok");
    // In use, then the bitmap and the data, then both copies of the MDB.
    EXPECT_EQ(written, (std::vector<uint64_t>{2, 3, 17, 2, 98}));
    auto m = reinterpret_cast<const unsigned char*>(medium_block(2).data());
    std::string mdb = medium_block(2);
    m = reinterpret_cast<const unsigned char*>(mdb.data());
    EXPECT_EQ(get_word(m + 10), 0x0100);
    // Two blocks were taken, 12 and 13: 82 - 2 are free and the search goes on from 14. In the
    // bitmap byte for blocks 8-15 this turns 0xF0 into 0xFC.
    EXPECT_EQ(get_word(m + 34), 80);    // drFreeBks
    EXPECT_EQ(get_word(m + 16), 14);    // drAllocPtr
    EXPECT_EQ(get_long(m + 70), 1001);  // drWrCnt
    EXPECT_EQ(medium_block(98), mdb);
    EXPECT_EQ(static_cast<unsigned char>(medium_block(3)[1]), 0xFC);
    EXPECT_EQ(medium_block(17), std::string(512, 0x5A));
}

// Allocation alone writes no allocation block, yet the bitmap it changed
// must not reach the medium under a clean MDB either.
TEST_F(MdbTest, BitmapWriteMarksTheMediumInUseFirst) {
    Fixture f;
    ASSERT_EQ(qtest::outcome(mount(f)), "ok");
    ExtDescriptor d{0, 1};
    ASSERT_EQ(qtest::outcome(allocate_extent(vol, &d)), "ok");
    ASSERT_EQ(qtest::outcome(flush_volume(vol, 0)), "ok");
    ASSERT_EQ(qtest::outcome(cache_flush(vol)), "ok");
    // The second write of block 2 carries the new counts but still no clean bit, because the flush
    // was given 0; the flush with 1 further down sets it.
    EXPECT_EQ(written, (std::vector<uint64_t>{2, 3, 2}));
    EXPECT_EQ(get_word(reinterpret_cast<const unsigned char*>(medium_block(2).data()) + 10), 0);
    ASSERT_EQ(qtest::outcome(flush_volume(vol, 1)), "ok");
    ASSERT_EQ(qtest::outcome(cache_release(vol)), "ok");
    EXPECT_EQ(get_word(reinterpret_cast<const unsigned char*>(medium_block(2).data()) + 10),
              0x0100);
}

// clean and readonly choose the mount; writes lists the blocks that may reach the medium from then
// until the cache is released.
struct QuietRow {
    const char* name;
    bool clean;
    bool readonly;
    std::vector<uint64_t> writes;
};

TEST_F(MdbTest, UnmountWritesOnlyWhatChanged) {
    const QuietRow rows[] = {
        {"clean volume, nothing changed", true, false, {}},
        {"unclean volume: only the clean bit", false, false, {2}},
        {"read-only volume", false, true, {}},
    };
    for (const auto& r : rows) {
        Fixture f;
        f.clean = r.clean;
        ASSERT_EQ(qtest::outcome(mount(f, r.readonly)), "ok") << r.name;
        EXPECT_EQ(qtest::outcome(flush_volume(vol, 1)), "ok") << r.name;
        EXPECT_EQ(qtest::outcome(cache_release(vol)), "ok") << r.name;
        EXPECT_EQ(written, r.writes) << r.name;
        TearDown();
        vol = nullptr;
    }
}

TEST_F(MdbTest, RepairMarksEveryExtentInUse) {
    Fixture f;
    f.clean = false;
    // 0xE0 marks blocks 8-10 only, so the repair has to find block 11 through the catalog file's
    // own extent.
    f.block(3)[1] = 0xE0;   // the bitmap lost catalog block 11
    // The byte covers blocks 88-95, but the volume ends at 93: bits 94 and 95 belong to no block
    // and must not enter the free count.
    f.block(3)[11] = 0x0F;  // blocks 92, 93 leaked: stay marked
    f.block(3)[12] = 0xFF;  // bits past the last block are kept
    f.header(4, 4, 1, 1);
    f.leaf(5, {extent_leaf_record(20, {{{30, 2}, {40, 1}, {0, 0}}})});
    // A folder record has no extents, so the walk must pass over it and go on to the file behind
    // it.
    CatalogRecord folder{};
    folder.cdrType = CATALOG_DIRECTORY;
    folder.dir.dirDirID = 16;
    CatalogRecord file{};
    file.cdrType = CATALOG_FILE;
    file.file.filFlNum = 20;
    file.file.filExtRec = {{{50, 3}, {0, 0}, {0, 0}}};
    file.file.filRExtRec = {{{60, 1}, {0, 0}, {0, 0}}};
    f.header(8, 8, 1, 2);
    f.leaf(9, {catalog_leaf_record("Folder", folder), catalog_leaf_record("Notes", file)});
    ASSERT_EQ(qtest::outcome(mount(f)), "ok");
    ASSERT_EQ(qtest::outcome(reconcile_bitmap(vol)), "ok");

    std::vector<uint32_t> used;
    for (uint32_t n = 0; n < 94; ++n)
        if (ablock_in_use(vol, n)) used.push_back(n);
    // 21 blocks: 0-11 of the two trees, 30, 31 and 40 of the overflow record, 50-52 of the file's
    // data fork, 60 of its resource fork, and the leaked 92 and 93. The free count is taken anew
    // from these, 94 - 21 = 73.
    EXPECT_EQ(used, (std::vector<uint32_t>{0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10,
                                           11, 30, 31, 40, 50, 51, 52, 60, 92, 93}));
    EXPECT_EQ(vol->bitmap[12], 0xFF);
    EXPECT_EQ(vol->mdb.drFreeBks, 94 - 21);
    EXPECT_EQ(vol->flags & (VOL_UPDATE_MDB | VOL_UPDATE_BITMAP),
              VOL_UPDATE_MDB | VOL_UPDATE_BITMAP);
}

TEST_F(MdbTest, RepairRefusesALoopingLeafChain) {
    Fixture f;
    f.clean = false;
    f.header(4, 4, 1, 1);
    f.leaf(5, {extent_leaf_record(20, {{{30, 2}, {0, 0}, {0, 0}}})}, 1);  // links to itself
    ASSERT_EQ(qtest::outcome(mount(f)), "ok");
    // The leaf is node 1 and names node 1 as its successor, so a walk that merely followed the
    // links would never end.
    Status s = reconcile_bitmap(vol);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.error(), EIO);
}

// How a row leaves the volume between the write-out that may vouch for its
// bitmap and the next mount: before the write-out (on the volume in memory)
// and after it (on the image).
struct VouchRow {
    const char* name;
    bool overflow_marked;  // the blocks of the extents overflow record in use
    bool checked;          // the run writing out knew its bitmap complete
    std::function<void(Volume*)> before;
    std::function<void(Fixture&)> after;
    // Whether the second mount accepts the mark left by the first.
    bool vouched;
    // Number of blocks the repair hook reports: 0 when no repair took place, 3 for blocks 50-52,
    // and 2 more when 30 and 31 were unmarked too.
    uint32_t repaired;
};

// A catalog file whose three blocks (50-52) the bitmap marks free, on a
// volume written out again by a run that may vouch for its bitmap: the
// check before allocating walks the catalog (and marks them in use) only
// when the mark is missing or disagrees with the volume, or when the blocks
// it can check cheaply show the bitmap wrong after all.
TEST_F(MdbTest, TheCatalogIsWalkedBeforeAllocatingOnlyWhenTheBitmapMayBeWrong) {
    auto nothing = [](Volume*) {};
    auto none = [](Fixture&) {};
    // The second row is vouched for and repaired all the same: the mark agrees with the volume,
    // but the overflow record's blocks 30 and 31 are found free, which sets off the full walk. The
    // row that marks a free block sets the bit of block 87 (byte 10, lowest bit), so the bitmap no
    // longer agrees with the mark.
    const VouchRow rows[] = {
        {"our mark", true, true, nothing, none, true, 0},
        {"our mark, an overflow extent marked free", false, true, nothing, none, true, 2 + 3},
        {"no mark: the run never checked", true, false, nothing, none, false, 3},
        {"drWrCnt counted on", true, true, nothing,
         [](Fixture& f) { put_long(f.mdb() + 70, 1001); }, false, 3},
        {"drLsMod moved on", true, true, nothing,
         [](Fixture& f) { put_long(f.mdb() + 6, 0x22222223); }, false, 3},
        {"mark cleared", true, true, nothing, [](Fixture& f) { std::memset(f.mdb() + 162, 0, 8); },
         false, 3},
        {"a free block marked in use", true, true, nothing,
         [](Fixture& f) { f.block(3)[10] |= 0x01; }, false, 3},
        {"drFreeBks wrong in the marked MDB", true, true,
         [](Volume* v) { v->mdb.drFreeBks = static_cast<uint16_t>(v->mdb.drFreeBks - 1); }, none,
         false, 3},
    };
    for (const VouchRow& r : rows) {
        SCOPED_TRACE(r.name);
        Fixture f;
        f.block(3)[3] = r.overflow_marked ? 0x03 : 0x00;  // blocks 30 and 31
        // Kept in step with the bitmap, 94 - 14 or 94 - 12, so that the free count does not give
        // away the unmarked overflow blocks.
        put_word(f.mdb() + 34, r.overflow_marked ? 80 : 82);
        f.header(4, 4, 1, 1);
        f.leaf(5, {extent_leaf_record(20, {{{30, 2}, {0, 0}, {0, 0}}})});
        CatalogRecord file{};
        file.cdrType = CATALOG_FILE;
        file.file.filFlNum = 20;
        file.file.filExtRec = {{{50, 3}, {0, 0}, {0, 0}}};
        f.header(8, 8, 1, 1);
        f.leaf(9, {catalog_leaf_record("Notes", file)});
        ASSERT_EQ(qtest::outcome(mount(f)), "ok");
        // Claims a check that was not made: blocks 50-52 are still marked free. That is what lets
        // the second mount show whether the catalog was walked or the mark relied on.
        if (r.checked) vol->flags |= VOL_BITMAP_CHECKED;
        r.before(vol);
        // Without a pending change a clean volume writes nothing when flushed, and no mark would
        // reach the medium.
        vol->flags |= VOL_UPDATE_MDB;
        ASSERT_EQ(qtest::outcome(flush_volume(vol, 1)), "ok");
        ASSERT_EQ(qtest::outcome(cache_release(vol)), "ok");
        // Taken after the cache is released, when everything is on the medium, and before r.after
        // edits it; the next mount() writes this image out again.
        f.image = qtest::read_file(path);
        TearDown();
        r.after(f);

        ASSERT_EQ(qtest::outcome(mount(f)), "ok");
        vouch_for_bitmap(vol);
        EXPECT_EQ((vol->flags & VOL_BITMAP_VOUCHED) != 0, r.vouched);
        uint32_t told = 0;
        // The volume keeps only a pointer to hook, and hook one to told, so both live until the
        // volume is torn down at the end of the row.
        BitmapRepairHook hook{
            [](void* c, const char*, uint32_t n) { *static_cast<uint32_t*>(c) = n; }, &told};
        vol->bitmap_repair = &hook;
        ASSERT_EQ(qtest::outcome(check_bitmap_before_allocating(vol)), "ok");
        EXPECT_EQ(told, r.repaired);
        // Block 50 is known only to the catalog, so it is in use exactly when the catalog was
        // walked.
        EXPECT_EQ(ablock_in_use(vol, 50), r.repaired > 0);
        EXPECT_EQ(vol->mdb.drFreeBks, count_free_blocks(vol));
        TearDown();
        vol = nullptr;
    }
}

}  // namespace

}  // namespace quivane
