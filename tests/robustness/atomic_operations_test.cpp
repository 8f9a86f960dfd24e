// Operations are whole: one that fails leaves the volume as it was and
// nothing of it reaches the medium; a long run writes its changes out
// between operations when they outgrow the budget, staying marked in use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hfs/btree/btree.h"
#include "hfs/io/block_cache.h"
#include "hfs/library.h"
#include "hfs/volume/volume.h"
#include "robust_support.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/library_session.h"
#include "support/outcome.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

// A file record whose first data extent claims the catalog file's first
// allocation block: deleting it must not free the catalog's blocks, and the
// failed delete writes nothing (it used to write the bitmap that freed them,
// after which no command could read the volume).
TEST(AtomicOperations, FailedDeleteWritesNothing) {
    qtest::Session s;
    std::string image = qtest::format_volume(s, "Whole");
    qtest::hfs_make_file(image, ":Keep", robust::pattern_bytes(3000, 1));
    qtest::hfs_make_file(image, ":Bad", robust::pattern_bytes(5000, 2));
    std::string img = qtest::read_file(image);
    robust::Layout l = robust::read_layout(img);
    robust::LeafRecord r = robust::find_record(img, l, 2, "Bad");
    ASSERT_GE(r.index, 0);
    robust::put16(img, r.data + 74,
                  robust::be16(img, l.mdb + 150));  // filExtRec[0].xdrStABN = the catalog's
    qtest::write_file(image, img);

    qtest::RunResult del = s.run("qdel", {":Bad"});
    EXPECT_EQ(del.status, 1);
    EXPECT_TRUE(robust::one_line(del.err)) << del.err;
    EXPECT_NE(del.err.find("overlap"), std::string::npos) << del.err;
    EXPECT_TRUE(qtest::read_file(image) == img) << "a failed delete changed the medium";
    qtest::RunResult ls = s.run("qls", {});
    EXPECT_EQ(ls.status, 0) << ls.err;
    EXPECT_EQ(ls.out, "Bad\nKeep\n");
    EXPECT_EQ(robust::hfs_read(image, ":Keep"), robust::pattern_bytes(3000, 1));
}

// Of several copies, the one that does not fit is undone whole: no partial
// file, and the bitmap and counts as the others left them.
TEST(AtomicOperations, CopyThatDoesNotFitLeavesNoTrace) {
    qtest::Session s;
    std::string image = qtest::format_volume(s, "Small", "disk.img", 1600);
    qtest::write_file(s.file("a"), robust::pattern_bytes(100000, 3));
    qtest::write_file(s.file("big"), robust::pattern_bytes(900000, 4));
    qtest::write_file(s.file("c"), robust::pattern_bytes(20000, 5));
    qtest::RunResult r = s.run("qcopy", {"-r", "a", "big", "c", ":"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("volume full"), std::string::npos) << r.err;
    EXPECT_EQ(qtest::hfs_list(image), (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(robust::hfs_read(image, ":a") == robust::pattern_bytes(100000, 3));
    EXPECT_TRUE(robust::hfs_read(image, ":c") == robust::pattern_bytes(20000, 5));
    EXPECT_VOLUME_CONSISTENT(image);
}

// With a small budget, a run of many operations writes its changes out
// between them: memory stays bounded, the medium holds every completed
// operation so far and stays marked in use until the release.
TEST(AtomicOperations, ChangesBeyondTheBudgetGoOutBetweenOperations) {
    qtest::ScratchDir dir;
    std::string image = dir.file("disk.img");
    qtest::make_blank_image(image, 8192);
    ASSERT_EQ(qtest::outcome(vl_format(qtest::library_session(), image.c_str(), 0, "Budget")),
              "ok");
    Volume* vol =
        qtest::or_null(vl_mount(qtest::library_session(), image.c_str(), 0, MOUNT_READWRITE));
    ASSERT_NE(vol, nullptr);
    vol->held_budget = 64 * 512;
    uint32_t most_held = 0;
    for (int i = 0; i < 200; i++) {
        std::string name = ":F" + std::to_string(1000 + i);
        ASSERT_EQ(qtest::outcome(vl_begin_operation(vol)), "ok");
        ASSERT_EQ(qtest::outcome(vl_create(vol, name.c_str(), "TEXT", "ttxt")), "ok");
        File* f = qtest::or_null(vl_open(vol, name.c_str()));
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(qtest::count(vl_write(f, robust::pattern_bytes(700, i).data(), 700)), 700);
        ASSERT_EQ(qtest::outcome(vl_close(f)), "ok");
        ASSERT_EQ(qtest::outcome(vl_end_operation(vol, 1)), "ok");
        most_held = std::max(most_held, vol->cache->held.count);
    }
    EXPECT_LE(most_held * 512u, vol->held_budget + 16 * 512u);
    // A second, read-only mount sees what has been written out so far.
    std::vector<std::string> seen = qtest::hfs_list(image);
    EXPECT_GT(seen.size(), 150u);
    EXPECT_EQ(qtest::read_file(image).substr(1024 + 10, 1)[0] & 0x01, 0)
        << "marked clean while still in use";
    ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    EXPECT_VOLUME_CONSISTENT(image);
    EXPECT_EQ(qtest::hfs_list(image).size(), 200u);
    for (int i = 0; i < 200; i += 37)
        EXPECT_TRUE(robust::hfs_read(image, ":F" + std::to_string(1000 + i)) ==
                    robust::pattern_bytes(700, i));
}

// An operation undone gives the catalog's node map back: the nodes its
// insertions took and its deletions gave back are as they were, and the next
// operation allocates from the map as it was.
TEST(AtomicOperations, AnUndoneOperationGivesTheNodeMapBack) {
    qtest::ScratchDir dir;
    std::string image = dir.file("disk.img");
    qtest::make_blank_image(image, 8192);
    ASSERT_EQ(qtest::outcome(vl_format(qtest::library_session(), image.c_str(), 0, "Undo")), "ok");
    Volume* vol =
        qtest::or_null(vl_mount(qtest::library_session(), image.c_str(), 0, MOUNT_READWRITE));
    ASSERT_NE(vol, nullptr);
    auto name = [](int i) { return ":File " + std::to_string(1000 + i); };
    ASSERT_EQ(qtest::outcome(vl_begin_operation(vol)), "ok");
    for (int i = 0; i < 60; i++)
        ASSERT_EQ(qtest::outcome(vl_create(vol, name(i).c_str(), "TEXT", "ttxt")), "ok");
    ASSERT_EQ(qtest::outcome(vl_end_operation(vol, 1)), "ok");
    const BTree& tree = vol->catalog_tree;
    const std::vector<unsigned char> map = tree.map;
    const uint32_t free_nodes = tree.hdr.bthFree;

    ASSERT_EQ(qtest::outcome(vl_begin_operation(vol)), "ok");
    for (int i = 0; i < 60; i += 2)
        ASSERT_EQ(qtest::outcome(vl_delete(vol, name(i).c_str())), "ok");
    for (int i = 60; i < 400; i++)
        ASSERT_EQ(qtest::outcome(vl_create(vol, name(i).c_str(), "TEXT", "ttxt")), "ok");
    ASSERT_NE(tree.map, map);
    ASSERT_EQ(qtest::outcome(vl_end_operation(vol, 0)), "ok");
    EXPECT_EQ(tree.map, map);
    EXPECT_EQ(tree.hdr.bthFree, free_nodes);

    ASSERT_EQ(qtest::outcome(vl_begin_operation(vol)), "ok");
    for (int i = 400; i < 500; i++)
        ASSERT_EQ(qtest::outcome(vl_create(vol, name(i).c_str(), "TEXT", "ttxt")), "ok");
    ASSERT_EQ(qtest::outcome(vl_end_operation(vol, 1)), "ok");
    ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    EXPECT_VOLUME_CONSISTENT(image);
    EXPECT_EQ(qtest::hfs_list(image).size(), 160u);
}

}  // namespace

namespace {

// Replacing a file: with room for both copies or only for the new one in
// the old one's place, the new one takes its place without a word.
TEST(AtomicOperations, ReplacementWithOrWithoutRoomForBothSaysNothing) {
    for (size_t new_size : {250000, 450000}) {
        SCOPED_TRACE(new_size);
        qtest::Session s;
        std::string image = qtest::format_volume(s, "Full", "disk.img", 1600);
        qtest::hfs_make_file(image, ":A", robust::pattern_bytes(500000, 1));
        qtest::write_file(s.file("A"), robust::pattern_bytes(new_size, 2));
        qtest::RunResult r = s.run("qcopy", {"-r", "A", ":A"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(robust::hfs_read(image, ":A") == robust::pattern_bytes(new_size, 2));
        EXPECT_VOLUME_CONSISTENT(image);
    }
}

}  // namespace

}  // namespace quivane
