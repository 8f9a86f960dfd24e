// Fork extents: interleaved growth of several forks into overflow records,
// block mapping across records, trimming and deletion.
#include "hfs/volume/fork.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hfs/btree/btree_test_support.h"
#include "support/outcome.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

using namespace qtest;

void pattern(unsigned char* buf, int file, uint32_t block) {
    for (int i = 0; i < 512; i++) buf[i] = static_cast<unsigned char>(file * 31 + block * 7 + i);
}

bool has_overflow_record(Volume* vol, const File* f, uint32_t start) {
    ExtentKey key;
    build_extent_key(&key, f->fork, f->cat.file.filFlNum, start);
    unsigned char packed[EXTENT_KEY_SIZE];
    pack_extent_key(&key, packed, nullptr);
    Node n;
    return outcome(btree_search(&vol->extents_tree, packed, &n)) == "true";
}

void write_all(File* f, int id, uint32_t blocks) {
    unsigned char buf[512];
    for (uint32_t b = 0; b < blocks; b++) {
        pattern(buf, id, b);
        ASSERT_EQ(qtest::outcome(fork_block_io(f, b, buf, ablock_write)), "ok") << b;
    }
}

// Reads backwards, so that every record boundary is crossed by a jump.
void check_all(File* f, int id, uint32_t blocks) {
    unsigned char buf[512], want[512];
    for (uint32_t b = blocks; b-- > 0;) {
        ASSERT_EQ(qtest::outcome(fork_block_io(f, b, buf, ablock_read)), "ok") << b;
        pattern(want, id, b);
        ASSERT_EQ(memcmp(buf, want, 512), 0) << "file " << id << " block " << b;
    }
}

uint32_t* logical_of(File* f) {
    uint32_t* l;
    fork_fields(f, &l, nullptr, nullptr);
    return l;
}

uint32_t* physical_of(File* f) {
    uint32_t* p;
    fork_fields(f, nullptr, &p, nullptr);
    return p;
}

TEST(Fork, InterleavedGrowthTrimAndDeletion) {
    ScratchDir dir;
    std::string image = formatted_image(dir, 4096);
    Volume* vol = mount_rw(image);
    const uint32_t bs = vol->mdb.drAlBlkSiz, lpa = vol->lpa;
    const char* names[] = {"A", "B", "C"};
    File* files[3];
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(qtest::outcome(vl_create(vol, names[i], "TEXT", "ttxt")), "ok");
        files[i] = qtest::or_null(vl_open(vol, names[i]));
        ASSERT_TRUE(files[i]);
        files[i]->clump = bs;  // one allocation block per growth
    }
    ASSERT_EQ(qtest::outcome(vl_setfork(files[2], 1)), "ok");  // C grows its resource fork
    uint32_t free_start = vol->mdb.drFreeBks;
    for (int round = 0; round < 10; round++)
        for (File* f : files) {
            ASSERT_EQ(outcome(reserve_btree_nodes(&vol->extents_tree, 1)), "ok");
            ASSERT_EQ(qtest::outcome(extend_fork(f)), "1");
        }
    EXPECT_EQ(vol->mdb.drFreeBks, free_start - 30);
    // Runs of one block each: 3 in the first record, then records at 3, 6, 9.
    EXPECT_EQ(vol->extents_tree.hdr.bthNRecs, 9u);
    for (File* f : files) {
        EXPECT_EQ(*physical_of(f), 10 * bs);
        EXPECT_TRUE(has_overflow_record(vol, f, 3));
        EXPECT_TRUE(has_overflow_record(vol, f, 9));
        EXPECT_FALSE(has_overflow_record(vol, f, 4));
        *logical_of(f) = 10 * bs;
    }
    for (int i = 0; i < 3; i++) ASSERT_NO_FATAL_FAILURE(write_all(files[i], i, 10 * lpa));
    for (int i = 0; i < 3; i++) ASSERT_NO_FATAL_FAILURE(check_all(files[i], i, 10 * lpa));
    unsigned char buf[512];
    EXPECT_EQ(qtest::outcome(fork_block_io(files[0], 10 * lpa, buf, ablock_read)),
              "(null)|" + std::to_string(ENOENT));

    // A keeps 4.5 blocks: block 5 of its second record and the records
    // at 6 and 9 go.
    *logical_of(files[0]) = 4 * bs + bs / 2;
    ASSERT_EQ(qtest::outcome(trim_fork(files[0])), "ok");
    EXPECT_EQ(*physical_of(files[0]), 5 * bs);
    EXPECT_EQ(vol->mdb.drFreeBks, free_start - 25);
    EXPECT_TRUE(has_overflow_record(vol, files[0], 3));
    EXPECT_FALSE(has_overflow_record(vol, files[0], 6));
    EXPECT_FALSE(has_overflow_record(vol, files[0], 9));
    ASSERT_NO_FATAL_FAILURE(check_all(files[0], 0, 5 * lpa));
    // B keeps nothing: every block and overflow record goes.
    *logical_of(files[1]) = 0;
    ASSERT_EQ(qtest::outcome(trim_fork(files[1])), "ok");
    EXPECT_EQ(*physical_of(files[1]), 0u);
    EXPECT_EQ(files[1]->cat.file.filExtRec[0].xdrNumABlks, 0);
    EXPECT_EQ(vol->extents_tree.hdr.bthNRecs, 4u);
    EXPECT_EQ(vol->mdb.drFreeBks, free_start - 15);
    // Growing A again continues behind its last run.
    ASSERT_EQ(qtest::outcome(extend_fork(files[0])), "1");
    EXPECT_EQ(*physical_of(files[0]), 6 * bs);

    for (File* f : files) ASSERT_EQ(qtest::outcome(vl_close(f)), "ok");
    ASSERT_EQ(qtest::outcome(vl_delete(vol, "C")), "ok");
    EXPECT_EQ(vol->extents_tree.hdr.bthNRecs, 1u);
    ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    EXPECT_VOLUME_CONSISTENT(image);

    vol = mount_rw(image);
    File* a = qtest::or_null(vl_open(vol, "A"));
    ASSERT_TRUE(a);
    EXPECT_EQ(*physical_of(a), 5 * bs);  // trimmed again at close
    ASSERT_NO_FATAL_FAILURE(check_all(a, 0, 4 * lpa));
    ASSERT_EQ(qtest::outcome(vl_close(a)), "ok");
    ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    EXPECT_VOLUME_CONSISTENT(image);
}

// The mapping keeps the fork's extent list in memory: each growth (a longer
// last run, a new record) and each trim must show in it at once.
TEST(Fork, MappingFollowsEveryGrowthAndTrim) {
    ScratchDir dir;
    std::string image = formatted_image(dir, 4096);
    Volume* vol = mount_rw(image);
    const uint32_t bs = vol->mdb.drAlBlkSiz, lpa = vol->lpa;
    File* files[2];
    for (int i = 0; i < 2; i++) {
        const char* name = i ? "B" : "A";
        ASSERT_EQ(qtest::outcome(vl_create(vol, name, "TEXT", "ttxt")), "ok");
        files[i] = qtest::or_null(vl_open(vol, name));
        ASSERT_TRUE(files[i]);
        files[i]->clump = bs;
    }
    unsigned char buf[512];
    // A grows alone for a while (one run grows), then both in turn (a run
    // per growth, records at 3, 6, ...); every step reads all back.
    for (uint32_t n = 1; n <= 14; n++)
        for (int i = 0; i < 2; i++) {
            if (i == 1 && n <= 4) continue;
            File* f = files[i];
            ASSERT_EQ(outcome(reserve_btree_nodes(&vol->extents_tree, 1)), "ok");
            ASSERT_EQ(qtest::outcome(extend_fork(f)), "1");
            uint32_t blocks = *physical_of(f) / bs * lpa;
            *logical_of(f) = blocks * 512;
            for (uint32_t b = blocks - lpa; b < blocks; b++) {
                pattern(buf, i, b);
                ASSERT_EQ(qtest::outcome(fork_block_io(f, b, buf, ablock_write)), "ok");
            }
            ASSERT_NO_FATAL_FAILURE(check_all(f, i, blocks));
            EXPECT_FALSE(fork_block_io(f, blocks, buf, ablock_read).ok());
        }
    // Cut B inside its records, read, grow again, read.
    *logical_of(files[1]) = 4 * bs;
    ASSERT_EQ(qtest::outcome(trim_fork(files[1])), "ok");
    EXPECT_FALSE(fork_block_io(files[1], 4 * lpa, buf, ablock_read).ok());
    ASSERT_NO_FATAL_FAILURE(check_all(files[1], 1, 4 * lpa));
    ASSERT_EQ(qtest::outcome(extend_fork(files[1])), "1");
    pattern(buf, 1, 4 * lpa);
    ASSERT_EQ(qtest::outcome(fork_block_io(files[1], 4 * lpa, buf, ablock_write)), "ok");
    ASSERT_NO_FATAL_FAILURE(check_all(files[1], 1, 4 * lpa + 1));
    for (File* f : files) ASSERT_EQ(qtest::outcome(vl_close(f)), "ok");
    ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    EXPECT_VOLUME_CONSISTENT(image);
}

TEST(Fork, ContiguousGrowthExtendsTheLastRun) {
    ScratchDir dir;
    std::string image = formatted_image(dir, 4096);
    Volume* vol = mount_rw(image);
    ASSERT_EQ(qtest::outcome(vl_create(vol, "D", "TEXT", "ttxt")), "ok");
    File* f = qtest::or_null(vl_open(vol, "D"));
    ASSERT_TRUE(f);
    const uint32_t bs = vol->mdb.drAlBlkSiz;
    f->clump = 2 * bs;
    ASSERT_EQ(qtest::outcome(extend_fork(f)), "2");
    ASSERT_EQ(qtest::outcome(extend_fork(f)), "2");
    const ExtDataRec& ext = f->cat.file.filExtRec;
    EXPECT_EQ(ext[0].xdrNumABlks, 4);
    EXPECT_EQ(ext[1].xdrNumABlks, 0);
    EXPECT_EQ(*physical_of(f), 4 * bs);
    EXPECT_TRUE(f->flags & FILE_UPDATE_CATREC);
    // A clump below one allocation block still takes one block.
    f->clump = bs / 2;
    EXPECT_EQ(qtest::outcome(extend_fork(f)), "1");
    EXPECT_EQ(*physical_of(f), 5 * bs);
    EXPECT_EQ(ext[0].xdrNumABlks, 5);
    // A physical length that one more block would take past the signed
    // 32-bit fork length takes none.
    f->clump = 2 * bs;
    uint32_t free_before = vol->mdb.drFreeBks;
    *physical_of(f) = FORK_MAX_LENGTH - bs + 2;
    EXPECT_EQ(qtest::outcome(extend_fork(f)),
              std::string(FORK_TOO_LARGE) + "|" + std::to_string(EFBIG));
    EXPECT_EQ(*physical_of(f), FORK_MAX_LENGTH - bs + 2);
    EXPECT_EQ(vol->mdb.drFreeBks, free_before);
    *physical_of(f) = 5 * bs;
    // Lengths that disagree are refused.
    *logical_of(f) = 6 * bs;
    EXPECT_EQ(qtest::outcome(trim_fork(f)),
              "file size exceeds physical length|" + std::to_string(EIO));
    *logical_of(f) = 3 * bs;
    ASSERT_EQ(qtest::outcome(vl_close(f)), "ok");
    ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    EXPECT_VOLUME_CONSISTENT(image);
}

TEST(Fork, ExtentsLongerThanThePhysicalLengthAreRefused) {
    ScratchDir dir;
    std::string image = formatted_image(dir, 4096);
    Volume* vol = mount_rw(image);
    ASSERT_EQ(qtest::outcome(vl_create(vol, "E", "TEXT", "ttxt")), "ok");
    File* f = qtest::or_null(vl_open(vol, "E"));
    ASSERT_TRUE(f);
    f->clump = vol->mdb.drAlBlkSiz;
    ASSERT_EQ(qtest::outcome(extend_fork(f)), "1");
    uint32_t free_before = vol->mdb.drFreeBks;
    // The extents now claim two blocks of a one-block fork.
    f->cat.file.filExtRec[0].xdrNumABlks = 2;
    f->ext = f->cat.file.filExtRec;
    EXPECT_EQ(qtest::outcome(extend_fork(f)),
              "file extents exceed file physical length|" + std::to_string(EIO));
    EXPECT_EQ(vol->mdb.drFreeBks, free_before);  // the new run went back
    EXPECT_EQ(*physical_of(f), vol->mdb.drAlBlkSiz);
    f->cat.file.filExtRec[0].xdrNumABlks = 1;
    f->ext = f->cat.file.filExtRec;
    ASSERT_EQ(qtest::outcome(vl_close(f)), "ok");
    ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    EXPECT_VOLUME_CONSISTENT(image);
}

// Reading past an empty fork is a failed lookup; an overflow record
// without blocks is damage, not a reason to look it up forever.
TEST(Fork, EmptyForkAndEmptyOverflowRecord) {
    ScratchDir dir;
    std::string image = formatted_image(dir, 4096);
    Volume* vol = mount_rw(image);
    ASSERT_EQ(qtest::outcome(vl_create(vol, "F", "TEXT", "ttxt")), "ok");
    File* f = qtest::or_null(vl_open(vol, "F"));
    ASSERT_TRUE(f);
    unsigned char buf[512];
    EXPECT_EQ(qtest::outcome(fork_block_io(f, 0, buf, ablock_read)),
              "(null)|" + std::to_string(ENOENT));

    ExtentKey key;
    build_extent_key(&key, FORK_DATA, f->cat.file.filFlNum, 0);
    unsigned char rec[EXTENT_KEY_SIZE + EXTENT_RECORD_SIZE];
    unsigned len;
    pack_extent_key(&key, rec, &len);
    ExtDataRec none = {};
    pack_extent_record(&none, rec + len, &len);
    ASSERT_EQ(outcome(reserve_btree_nodes(&vol->extents_tree, 1)), "ok");
    ASSERT_EQ(outcome(btree_insert(&vol->extents_tree, rec, len)), "ok");
    EXPECT_EQ(qtest::outcome(fork_block_io(f, 0, buf, ablock_read)),
              "empty file extent|" + std::to_string(EIO));
    static_cast<void>(vl_close(f));
    static_cast<void>(vl_umount(vol));
}

}  // namespace

namespace {

// A file clump smaller than one allocation block still grows the fork by a block.
TEST(Fork, ClumpSmallerThanAnAllocationBlockGrowsByOneBlock) {
    qtest::ScratchDir dir;
    std::string image = qtest::formatted_image(dir, 65536);  // 1024-byte allocation blocks
    Volume* vol = qtest::mount_rw(image);
    ASSERT_EQ(qtest::outcome(vl_create(vol, ":small clump", "TEXT", "ttxt")), "ok");
    File* f = qtest::or_null(vl_open(vol, ":small clump"));
    ASSERT_NE(f, nullptr);
    f->clump = 512;
    std::string data(5000, 'q');
    EXPECT_EQ(qtest::count(vl_write(f, data.data(), data.size())), static_cast<long>(data.size()));
    EXPECT_EQ(qtest::outcome(vl_close(f)), "ok");
    ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    EXPECT_VOLUME_CONSISTENT(image);
}

// Damage that trimming meets in the extents tree says which tree and which
// node it is in.
TEST(Fork, TrimTellsWhereInTheExtentsTreeItMetDamage) {
    ScratchDir dir;
    std::string image = formatted_image(dir, 4096);
    Volume* vol = mount_rw(image);
    const uint32_t bs = vol->mdb.drAlBlkSiz;
    File* files[2];
    const char* names[] = {"F", "G"};
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(qtest::outcome(vl_create(vol, names[i], "TEXT", "ttxt")), "ok");
        files[i] = qtest::or_null(vl_open(vol, names[i]));
        ASSERT_TRUE(files[i]);
        files[i]->clump = bs;
    }
    // F's runs lie apart: three in its first record, two in the overflow
    // record at 3, in the extents tree's only node.
    for (int round = 0; round < 5; round++)
        for (File* f : files) ASSERT_EQ(outcome(extend_fork(f)), "1");
    File* f = files[0];
    *logical_of(f) = 5 * bs;
    ASSERT_EQ(vol->extents_tree.hdr.bthDepth, 1);
    const uint32_t leaf = vol->extents_tree.hdr.bthRoot;
    File* tree = &vol->extents_tree.file;
    unsigned char good[512], bad[512];
    ASSERT_EQ(outcome(fork_block_io(tree, leaf, good, ablock_read)), "ok");
    std::memcpy(bad, good, sizeof bad);
    bad[510] = bad[511] = 0;  // the first record's offset
    ASSERT_EQ(outcome(fork_block_io(tree, leaf, bad, ablock_write)), "ok");

    // Keeping four blocks, counted from the first record, needs the
    // overflow record before anything is freed.
    select_fork(f, 0);
    *logical_of(f) = 4 * bs;
    EXPECT_EQ(outcome(trim_fork(f)), "bad b*-tree record offsets (extents tree, node " +
                                         std::to_string(leaf) + ")|" + std::to_string(EIO));
    EXPECT_EQ(*physical_of(f), 5 * bs);

    ASSERT_EQ(outcome(fork_block_io(tree, leaf, good, ablock_write)), "ok");
    *logical_of(f) = 5 * bs;
    for (File* file : files) ASSERT_EQ(qtest::outcome(vl_close(file)), "ok");
    ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    EXPECT_VOLUME_CONSISTENT(image);
}

}  // namespace

}  // namespace quivane
