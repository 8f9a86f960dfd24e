// B*-tree nodes: record operations inside one node, node growth and the
// checks that refuse damaged nodes, headers, maps and chains.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "btree_test_support.h"
#include "hfs/catalog/catalog.h"
#include "support/library_session.h"
#include "support/outcome.h"
#include "support/volume_checker.h"
#include "util/codec.h"

namespace quivane {

namespace {

using namespace qtest;

// Extents-tree records (key 7, data 12) with file ids as values.
std::vector<unsigned char> extent_leaf(uint32_t id) {
    // The id is the one field that varies: fork and start block stay 0, so these records sort by
    // id alone. An 8-byte key, counting its length byte, and 12 bytes of data make the 20 bytes
    // the tests count with.
    ExtentKey key;
    build_extent_key(&key, 0, id, 0);
    std::vector<unsigned char> rec(EXTENT_KEY_SIZE + EXTENT_RECORD_SIZE);
    unsigned len;
    // len comes back as the packed key's length, which is where the extent data starts. The second
    // call overwrites it, so the record's size is taken from the vector.
    pack_extent_key(&key, rec.data(), &len);
    ExtDataRec ext = {};
    pack_extent_record(&ext, rec.data() + len, &len);
    return rec;
}

// A leaf that exists only in memory, under a tree given nothing but a comparison. It has no volume
// behind it, so it suits the operations that stay inside one node, not those that read or write
// the tree.
struct LoneNode {
    BTree tree{};
    Node node{};
    LoneNode() {
        tree.compare = compare_extent_keys;
        init_node(&node, &tree, ND_LEAF_NODE, 1);
    }
    // The search must come first: insert_record is given no position and puts the record after
    // node.rnum, which search_node sets to the last key not above the new one. In an empty node
    // that is -1, so the record becomes number 0. The search's result is ignored, so callers must
    // pass distinct ids.
    void add(uint32_t id) {
        auto rec = extent_leaf(id);
        search_node(&node, rec.data());
        insert_record(&node, rec.data(), static_cast<unsigned>(rec.size()));
    }
    // The id starts at byte 2 of the key, after the length byte and the fork byte.
    uint32_t id_at(int i) const {
        return static_cast<uint32_t>(get_long(node_record(&node, i) + 2));
    }
};

// rnum matters even when the key is absent, because insertion and the descent through index nodes
// both start from it; -1 stands for a position before record 0.
TEST(BTreeNode, SearchPositionsOnTheLastKeyNotAbove) {
    LoneNode empty;
    auto k = extent_leaf(5);
    EXPECT_FALSE(search_node(&empty.node, k.data()));
    EXPECT_EQ(empty.node.rnum, -1);

    LoneNode n;
    // Added out of order on purpose: the offset table must end up sorted as 10, 20, 30, which the
    // row indexes below rely on. Key 25, for example, falls after 20 and so gives rnum 1.
    for (uint32_t id : {30u, 10u, 20u}) n.add(id);
    struct Row {
        uint32_t key;
        int rnum;
        bool found;
    } rows[] = {{25, 1, false}, {30, 2, true}, {5, -1, false}, {10, 0, true}, {99, 2, false}};
    for (const Row& r : rows) {
        auto key = extent_leaf(r.key);
        EXPECT_EQ(search_node(&n.node, key.data()), r.found) << r.key;
        EXPECT_EQ(n.node.rnum, r.rnum) << r.key;
    }
    EXPECT_EQ(n.id_at(0), 10u);
    EXPECT_EQ(n.id_at(2), 30u);
}

TEST(BTreeNode, CompactionPacksTheKeptRecordsFrom14) {
    LoneNode n;
    for (uint32_t id = 1; id <= 5; id++) n.add(id);
    // A key length of 0 marks a record as deleted; compact_node drops the marked ones. Taking out
    // records 1 and 3 leaves gaps between kept records, so both later ones have to move.
    node_record(&n.node, 1)[0] = 0;
    node_record(&n.node, 3)[0] = 0;
    compact_node(&n.node);
    ASSERT_EQ(n.node.ndNRecs, 3);
    EXPECT_EQ(record_offset(&n.node, 0), 14u);
    // Entry 3 of three records is the start of the free space: 14 + 60 = 74.
    EXPECT_EQ(record_offset(&n.node, 3), 14u + 3 * 20);
    EXPECT_EQ(n.id_at(0), 1u);
    EXPECT_EQ(n.id_at(1), 3u);
    EXPECT_EQ(n.id_at(2), 5u);
    // Three records need four 2-byte offsets, 8 bytes at the node's end, and the used part stops
    // at 74, which leaves 430 bytes free.
    EXPECT_EQ(node_free_space(&n.node), 512u - 8 - 74);
}

TEST(BTreeNode, ThirtyFiveRecordsAtMost) {
    LoneNode n;
    for (uint32_t id = 1; id <= 22; id++) n.add(id);  // 22 * 22 bytes fill the node
    // The records end at 14 + 440 = 454 and their 23 offsets take 46 bytes, so 12 bytes are left,
    // while another record needs 20 and a 2-byte offset.
    EXPECT_FALSE(record_fits(&n.node, 20));
    LoneNode small;
    // Only the count and the free space offset are set, as if 35 one-byte records ended at 49.
    // Hundreds of bytes remain, so it is the limit on the count that must refuse the next record.
    small.node.ndNRecs = 35;
    set_record_offset(&small.node, 35, 14 + 35);
    EXPECT_FALSE(record_fits(&small.node, 1));
}

// Declared ahead of its definition because a map node test damages an image before the damage
// section begins.
void poke(const std::string& image, long at, std::initializer_list<int> bytes);

// Inserts count empty file records into the root directory.
void add_files(Volume* vol, int count) {
    // The records go straight into the tree, with no thread records or directory counts updated
    // here. A failed ASSERT returns from this helper alone, so a caller that must stop has to
    // check for fatal failures itself.
    for (int i = 0; i < count; i++) {
        unsigned len;
        char name[64];
        snprintf(name, sizeof name, "file %03d with a longer name", i);
        auto rec = file_leaf(2, name, vol->mdb.drNxtCNID++, &len);
        // Reserved before each insertion, since a split takes nodes from the free ones and the
        // tree has to be grown beforehand if they might run short.
        ASSERT_EQ(outcome(reserve_btree_nodes(&vol->catalog_tree, 1)), "ok");
        ASSERT_EQ(outcome(btree_insert(&vol->catalog_tree, rec.data(), len)), "ok");
    }
}

TEST(BTreeTree, InsertionIntoAnEmptyTreeAndBackToEmpty) {
    ScratchDir dir;
    Volume* vol = mount_rw(formatted_image(dir, 4096));
    BTree* t = &vol->extents_tree;
    // A freshly formatted volume has no extents records, so the tree starts without a root, at
    // depth 0.
    ASSERT_EQ(t->hdr.bthRoot, 0u);
    EXPECT_STREQ(btree_delete(t, extent_leaf(1).data()).message(), "empty b*-tree");
    auto rec = extent_leaf(7);
    ASSERT_EQ(outcome(reserve_btree_nodes(t, 1)), "ok");
    ASSERT_EQ(outcome(btree_insert(t, rec.data(), 20)), "ok");
    EXPECT_EQ(t->hdr.bthDepth, 1u);
    // With a single leaf, the root, the first leaf and the last leaf are the same node.
    EXPECT_EQ(t->hdr.bthRoot, t->hdr.bthFNode);
    EXPECT_EQ(t->hdr.bthRoot, t->hdr.bthLNode);
    // Counted while the one leaf is in use, so that giving it back must show as exactly one more
    // free node.
    uint32_t free_before = t->hdr.bthFree;
    // Built afresh, so that the duplicate check does not depend on what the first insertion left
    // in the buffer.
    rec = extent_leaf(7);
    EXPECT_STREQ(btree_insert(t, rec.data(), 20).message(), "b*-tree record already exists");
    EXPECT_STREQ(btree_delete(t, extent_leaf(8).data()).message(), "b*-tree record not found");
    ASSERT_EQ(outcome(btree_delete(t, extent_leaf(7).data())), "ok");
    EXPECT_EQ(t->hdr.bthDepth, 0u);
    EXPECT_EQ(t->hdr.bthRoot, 0u);
    EXPECT_EQ(t->hdr.bthFNode, 0u);
    EXPECT_EQ(t->hdr.bthLNode, 0u);
    EXPECT_EQ(t->hdr.bthFree, free_before + 1);
    EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
}

// Reads node n of t, failing the test on an error.
Node node_at(BTree* t, uint32_t n) {
    // The result is a copy taken at the time of the call. It does not follow later insertions, so
    // tests read a node again after changing the tree. EXPECT is used because a fatal assertion
    // cannot return a value.
    Node node;
    node.tree = t;
    node.nnum = n;
    EXPECT_EQ(outcome(read_node(&node)), "ok");
    return node;
}

// Reserves nothing: the caller must have reserved enough nodes for all its insertions first.
void insert_extent(BTree* t, uint32_t id) {
    auto rec = extent_leaf(id);
    ASSERT_EQ(outcome(btree_insert(t, rec.data(), 20)), "ok") << id;
}

// 22 records of 20 bytes fill a leaf. A record appended to the last leaf
// goes alone into a new one; one that lands inside a full leaf first moves
// records into the left neighbour, and splits by bytes when that is full.
TEST(BTreeTree, FullLeavesAppendRotateLeftOrSplitEvenly) {
    ScratchDir dir;
    Volume* vol = mount_rw(formatted_image(dir, 4096));
    BTree* t = &vol->extents_tree;
    ASSERT_EQ(outcome(reserve_btree_nodes(t, 80)), "ok");
    // 23 ids: 10 to 52 fill the first leaf with 22 records, and 54 is appended to the new one. The
    // gaps between the even ids leave room for the later insertions.
    for (uint32_t id = 10; id <= 54; id += 2) ASSERT_NO_FATAL_FAILURE(insert_extent(t, id));
    EXPECT_EQ(t->hdr.bthDepth, 2u);
    Node root = node_at(t, t->hdr.bthRoot);
    EXPECT_EQ(root.ndNHeight, 2);
    ASSERT_EQ(root.ndNRecs, 2);
    // An index record is the 8-byte key and a 4-byte child node number.
    EXPECT_EQ(node_record_length(&root, 0), 12u);
    Node first = node_at(t, t->hdr.bthFNode), last = node_at(t, t->hdr.bthLNode);
    EXPECT_EQ(first.ndNRecs, 22);
    EXPECT_EQ(last.ndNRecs, 1);
    EXPECT_EQ(first.ndFLink, last.nnum);
    EXPECT_EQ(last.ndBLink, first.nnum);

    // Into the full first leaf, which has no left neighbour: 11 + 12.
    ASSERT_NO_FATAL_FAILURE(insert_extent(t, 11));
    // The 23 records are shared out as 10 to 28 in the first leaf and 30 to 52 in the middle one.
    // Both are read again, since the earlier copies are out of date.
    first = node_at(t, t->hdr.bthFNode);
    Node middle = node_at(t, first.ndFLink);
    EXPECT_EQ(first.ndNRecs, 11);
    EXPECT_EQ(middle.ndNRecs, 12);
    EXPECT_EQ(middle.ndFLink, t->hdr.bthLNode);

    // Fill the middle leaf, then one more: the first leaf takes records
    // until it is full, and the root's key of the middle leaf follows.
    for (uint32_t id = 33; id <= 51; id += 2) ASSERT_NO_FATAL_FAILURE(insert_extent(t, id));
    ASSERT_EQ(node_at(t, middle.nnum).ndNRecs, 22);
    // 53 sorts below 54, the last leaf's first key, so it belongs in the full middle leaf. The
    // first leaf has room for 11 more and takes 30 to 41; the middle one keeps 42 to 52 and gains
    // 53, 12 records in all.
    ASSERT_NO_FATAL_FAILURE(insert_extent(t, 53));
    EXPECT_EQ(node_at(t, first.nnum).ndNRecs, 22);
    middle = node_at(t, middle.nnum);
    EXPECT_EQ(middle.ndNRecs, 12);
    root = node_at(t, t->hdr.bthRoot);
    ASSERT_EQ(root.ndNRecs, 3);
    // The middle leaf now starts at 42 instead of 30. If its index key stayed at 30, a search for
    // 35 would descend into the middle leaf and miss the record, now in the first.
    EXPECT_EQ(get_long(node_record(&root, 1) + 2), get_long(node_record(&middle, 0) + 2));

    // A key smaller than all rewrites record 0 of the root.
    ASSERT_NO_FATAL_FAILURE(insert_extent(t, 1));
    root = node_at(t, t->hdr.bthRoot);
    EXPECT_EQ(get_long(node_record(&root, 0) + 2), 1);
    // The first 23 records, then 11, then the ten odd ids from 33 to 51 with 53, then 1: 36 in
    // all.
    EXPECT_EQ(t->hdr.bthNRecs, 23u + 1 + 11 + 1);
    EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
}

// Emptying the last leaf merges it into its left neighbour and the root
// gives way to the remaining leaf.
TEST(BTreeTree, MergingTheLastLeafAwayLowersTheTree) {
    ScratchDir dir;
    Volume* vol = mount_rw(formatted_image(dir, 4096));
    BTree* t = &vol->extents_tree;
    ASSERT_EQ(outcome(reserve_btree_nodes(t, 40)), "ok");
    // Ascending ids fill the first leaf with 22 records and leave 23 alone in the second, so one
    // deletion is enough to empty it.
    for (uint32_t id = 1; id <= 23; id++) ASSERT_NO_FATAL_FAILURE(insert_extent(t, id));
    ASSERT_EQ(t->hdr.bthDepth, 2u);
    uint32_t first = t->hdr.bthFNode, free_before = t->hdr.bthFree;
    ASSERT_EQ(outcome(btree_delete(t, extent_leaf(23).data())), "ok");
    EXPECT_EQ(t->hdr.bthDepth, 1u);
    EXPECT_EQ(t->hdr.bthRoot, first);
    EXPECT_EQ(t->hdr.bthLNode, first);
    EXPECT_EQ(t->hdr.bthNRecs, 22u);
    // Two nodes come back: the emptied leaf and the old root, which had a single child left.
    EXPECT_EQ(t->hdr.bthFree, free_before + 2);
    EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
}

TEST(BTreeTree, CatalogIndexRecordsAreFortyTwoBytes) {
    ScratchDir dir;
    std::string image = formatted_image(dir, 4096);
    Volume* vol = mount_rw(image);
    ASSERT_NO_FATAL_FAILURE(add_files(vol, 40));
    BTree* t = &vol->catalog_tree;
    ASSERT_GE(t->hdr.bthDepth, 2u);
    Node root;
    root.tree = t;
    root.nnum = t->hdr.bthRoot;
    ASSERT_EQ(outcome(read_node(&root)), "ok");
    // Catalog index keys are stored at full length whatever the name: 38 bytes with the length
    // byte, then the 4-byte child number.
    for (int i = 0; i < root.ndNRecs; i++) EXPECT_EQ(node_record_length(&root, i), 42u) << i;
    // A key below every key: not found without reaching a leaf.
    auto key = catalog_key(0, "");
    Node n;
    EXPECT_EQ(outcome(btree_search(t, key.data(), &n)), "false");
    // The search stops in the root, as no index record there has a key at or below the probe, so n
    // still holds the index node.
    EXPECT_EQ(n.ndType, ND_INDEX_NODE);
    EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
}

TEST(BTreeTree, GrowingPast2048NodesCreatesTheFirstMapNode) {
    ScratchDir dir;
    std::string image = formatted_image(dir, 16384);
    Volume* vol = mount_rw(image);
    BTree* t = &vol->extents_tree;
    ASSERT_EQ(t->header_node.ndFLink, 0u);
    // The header node's map record has 256 bytes, one bit per node, and so covers 2048 nodes.
    // Asking for one more than is free forces the tree to grow on each pass.
    while (t->hdr.bthNNodes <= 2048) {
        uint32_t want = t->hdr.bthFree + 1;
        ASSERT_EQ(outcome(reserve_btree_nodes(t, want)), "ok");
    }
    uint32_t m = t->header_node.ndFLink;
    ASSERT_NE(m, 0u);
    // The map in memory joins the header's 256 bytes and the 492 of each map node. More than one
    // may have been added by now, hence the lower bound.
    EXPECT_GE(t->map.size(), 256u + 492);
    Node map;
    map.tree = t;
    map.nnum = m;
    ASSERT_EQ(outcome(read_node(&map)), "ok");
    EXPECT_EQ(map.ndType, ND_MAP_NODE);
    // The map node's one record runs from 14 to 14 + 492 = 506.
    EXPECT_EQ(record_offset(&map, 1), 506u);
    EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    // Checked after unmounting, when the changes have reached the image; the mount that follows
    // shows that the link to the map node can be read back.
    EXPECT_VOLUME_CONSISTENT(image);
    vol = mount_rw(image);
    EXPECT_EQ(vol->extents_tree.header_node.ndFLink, m);
    EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
}

// An operation undone after its tree grew a map node gives the map its
// length back with the node count: the next growth adds that map node
// again, and the volume stays whole.
TEST(BTreeTree, AnUndoneGrowthGivesTheMapItsLengthBack) {
    ScratchDir dir;
    std::string image = formatted_image(dir, 16384);
    Volume* vol = mount_rw(image);
    BTree* t = &vol->extents_tree;
    const std::vector<unsigned char> map = t->map;
    const uint32_t nodes = t->hdr.bthNNodes;
    // The first pass undoes the growth, the second repeats it from the restored state and keeps
    // it. A map left too long by the undo would make the second pass end at another length.
    for (int keep : {0, 1}) {
        ASSERT_EQ(outcome(vl_begin_operation(vol)), "ok");
        while (t->header_node.ndFLink == 0)
            ASSERT_EQ(outcome(reserve_btree_nodes(t, t->hdr.bthFree + 1)), "ok");
        ASSERT_EQ(t->map.size(), 256u + 492);
        ASSERT_EQ(outcome(vl_end_operation(vol, keep)), "ok");
        if (keep) break;
        // Compares the contents as well as the length, so bits set during the undone growth must
        // be gone too.
        EXPECT_EQ(t->map, map);
        EXPECT_EQ(t->hdr.bthNNodes, nodes);
        EXPECT_EQ(t->header_node.ndFLink, 0u);
    }
    EXPECT_EQ(t->map.size(), 256u + 492);
    EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    EXPECT_VOLUME_CONSISTENT(image);
}

// Map nodes are found through their forward links alone; a back link of 0,
// as other writers leave it, does not make the map malformed.
TEST(BTreeTree, SecondMapNodeWithoutBackLink) {
    ScratchDir dir;
    std::string image = formatted_image(dir, 16384);
    Volume* vol = mount_rw(image);
    BTree* t = &vol->extents_tree;
    // Stops at 256 + 984 = 1240 bytes, when the header node's map is followed by two map nodes.
    while (t->map.size() < 256u + 2 * 492)
        ASSERT_EQ(outcome(reserve_btree_nodes(t, t->hdr.bthFree + 1)), "ok");
    Node first;
    first.tree = t;
    first.nnum = t->header_node.ndFLink;
    ASSERT_EQ(outcome(read_node(&first)), "ok");
    uint32_t second = first.ndFLink;
    ASSERT_NE(second, 0u);
    uint32_t nodes = t->hdr.bthNNodes;
    // Worked out while the volume is mounted, as neither vol nor t can be used after the unmount.
    long at = node_offset(vol, t, second);
    EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    // Bytes 4 to 7 of a node are its back link.
    poke(image, at + 4, {0, 0, 0, 0});
    vol = qtest::or_null(vl_mount(qtest::library_session(), image.c_str(), 0, MOUNT_READWRITE));
    ASSERT_TRUE(vol);
    EXPECT_EQ(vol->extents_tree.hdr.bthNNodes, nodes);
    EXPECT_EQ(vol->extents_tree.map.size(), 256u + 2 * 492);
    EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
}

TEST(BTreeTree, ReserveDoesNothingWhenEnoughNodesAreFree) {
    ScratchDir dir;
    Volume* vol = mount_rw(formatted_image(dir, 4096));
    BTree* t = &vol->catalog_tree;
    uint32_t nodes = t->hdr.bthNNodes;
    // Each reserved insertion may need depth + 1 nodes. The division rounds down, so this many
    // insertions fit in the free nodes: with 17 free at depth 1, it asks for 8, which need 16.
    ASSERT_EQ(outcome(reserve_btree_nodes(t, t->hdr.bthFree / (t->hdr.bthDepth + 1))), "ok");
    EXPECT_EQ(t->hdr.bthNNodes, nodes);
    ASSERT_EQ(outcome(reserve_btree_nodes(t, t->hdr.bthFree + 1)), "ok");
    EXPECT_GT(t->hdr.bthNNodes, nodes);
    EXPECT_TRUE(vol->flags & VOL_UPDATE_ALTMDB);
    EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
}

// --- damage ---

struct Layout {
    long header;  // byte offsets in the image
    long root;
    long first_leaf;
    long second_leaf;
    uint32_t root_n, first_n, second_n;
    uint32_t free_n;  // a node never used: zeros
};

// A volume whose catalog tree has depth 2 (a few files), and where its
// nodes lie in the image.
std::string damaged_volume_base(const ScratchDir& dir, Layout* lay) {
    std::string image = formatted_image(dir, 4096);
    Volume* vol = mount_rw(image);
    add_files(vol, 8);
    BTree* t = &vol->catalog_tree;
    lay->root_n = t->hdr.bthRoot;
    lay->first_n = t->hdr.bthFNode;
    Node n;
    n.tree = t;
    n.nnum = lay->first_n;
    EXPECT_EQ(outcome(read_node(&n)), "ok");
    lay->second_n = n.ndFLink;
    lay->free_n = t->hdr.bthNNodes - 1;
    // Bits count from the high end of each map byte: node 10 is in byte 1 under mask 0x20. The
    // node must be unallocated, as the map chain row relies on it.
    EXPECT_FALSE(t->map[lay->free_n / 8] & (0x80 >> (lay->free_n % 8)));
    // The offsets are taken before unmounting, since the damage is written to the closed image.
    lay->header = node_offset(vol, t, 0);
    lay->root = node_offset(vol, t, lay->root_n);
    lay->first_leaf = node_offset(vol, t, lay->first_n);
    lay->second_leaf = node_offset(vol, t, lay->second_n);
    EXPECT_GE(t->hdr.bthDepth, 2u);
    EXPECT_NE(lay->second_n, 0u);
    static_cast<void>(vl_umount(vol));
    return image;
}

void poke(const std::string& image, long at, std::initializer_list<int> bytes) {
    // Opened for update, so the rest of the image is kept. The volume must not be mounted
    // meanwhile, or a cached block could hide or overwrite the change.
    FILE* f = fopen(image.c_str(), "r+b");
    ASSERT_TRUE(f);
    fseek(f, at, SEEK_SET);
    for (int b : bytes) fputc(b, f);
    fclose(f);
}

int peek(const std::string& image, long at) {
    FILE* f = fopen(image.c_str(), "rb");
    fseek(f, at, SEEK_SET);
    int c = fgetc(f);
    fclose(f);
    return c;
}

// Mounts read-only and looks every file up, then walks the leaf chain:
// the first failure's message, or "" when all worked.
std::string first_failure(const std::string& image) {
    // A refused mount counts as the first failure too, because damage to the header or the map is
    // reported there, before a search can start.
    Result<Volume*> mounted = vl_mount(qtest::library_session(), image.c_str(), 0, MOUNT_READONLY);
    if (!mounted.ok()) return mounted.status().message() ? mounted.status().message() : "(null)";
    Volume* vol = *mounted;
    std::string msg;
    Node n;
    // -2 looks up the root directory's own record, -1 its thread, and 0 to 7 the files from
    // add_files. A key that is merely absent gives "(null)", so a silent miss cannot pass for
    // success.
    for (int i = -2; i < 8 && msg.empty(); i++) {
        char name[64];
        snprintf(name, sizeof name, "file %03d with a longer name", i);
        auto key = i == -2   ? catalog_key(1, "Trees")
                   : i == -1 ? catalog_key(2, "")
                             : catalog_key(2, name);
        Result<bool> found = btree_search(&vol->catalog_tree, key.data(), &n);
        if (!found.ok())
            msg = found.status().message() ? found.status().message() : "(null)";
        else if (!*found)
            msg = "(null)";
    }
    if (msg.empty()) {
        n.tree = &vol->catalog_tree;
        n.nnum = vol->catalog_tree.hdr.bthFNode;
        // Carried from one next_node call to the next: the count of steps is what ends a walk
        // round a loop whose links all agree.
        uint32_t steps = 0;
        Status s = read_node(&n);
        Result<bool> moved = true;
        while (s.ok() && (moved = next_node(&n, &steps)).ok() && *moved) {
        }
        // Taken only if the first read worked; otherwise moved still holds its initial true, and
        // its status would replace the read's error.
        if (s.ok()) s = moved.status();
        if (!s.ok()) msg = s.message() ? s.message() : "(null)";
    }
    static_cast<void>(vl_umount(vol));
    return msg;
}

TEST(BTreeDamage, DamagedTreesAreRefusedWithAMessage) {
    struct Row {
        const char* what;
        std::function<void(const std::string&, const Layout&)> damage;
        const char* message;
    };
    const Row rows[] = {
        {"intact", [](auto&, auto&) {}, ""},
        {"36 records",
         [](auto& im, auto& l) {
             // The record count is the big-endian word at byte 10, and 36 is one above the limit.
             poke(im, l.first_leaf + 10, {0, 36});
         },
         "too many b*-tree node records"},
        {"first offset 12",
         [](auto& im, auto& l) {
             // Offsets are stored backwards from the node's end: record 0's is at 510, record 1's
             // at 508. The first must be 14, right after the descriptor.
             poke(im, l.first_leaf + 510, {0, 12});
         },
         "bad b*-tree record offsets"},
        {"offsets not increasing",
         [](auto& im, auto& l) {
             // Record 1 would start at 14 as well, leaving record 0 empty.
             poke(im, l.first_leaf + 508, {0, 14});
         },
         "bad b*-tree record offsets"},
        {"free space in the offset table",
         [](auto& im, auto& l) {
             // With one record, the entry at 508 is the free space offset. 0x01FE is 510, inside
             // the table of two offsets that begins at 508.
             poke(im, l.second_leaf + 10, {0, 1});
             poke(im, l.second_leaf + 508, {0x01, 0xFE});
         },
         "bad b*-tree record offsets"},
        {"catalog key length 40", [](auto& im, auto& l) { poke(im, l.first_leaf + 14, {40}); },
         "bad b*-tree key length"},
        {"leaf height 2", [](auto& im, auto& l) { poke(im, l.first_leaf + 9, {2}); },
         "unexpected b*-tree node"},
        {"index node where a leaf belongs",
         [](auto& im, auto& l) { poke(im, l.first_leaf + 8, {0}); }, "unexpected b*-tree node"},
        {"root names itself as child",
         [](auto& im, auto& l) {
             // The child number follows the 38-byte key of the root's first record. The root is
             // then read where a node one level lower is expected.
             poke(im, l.root + 14 + 38,
                  {0, 0, static_cast<int>(l.root_n >> 8), static_cast<int>(l.root_n & 0xFF)});
         },
         "unexpected b*-tree node"},
        {"leaf chain back to the first leaf",
         [](auto& im, auto& l) {
             // The first leaf's back link is not the second leaf, so the two directions disagree
             // and the step is refused at once.
             poke(im, l.second_leaf,
                  {0, 0, static_cast<int>(l.first_n >> 8), static_cast<int>(l.first_n & 0xFF)});
         },
         "broken b*-tree node chain"},
        {"two leaves in a consistent loop",
         [](auto& im, auto& l) {
             // Here both links are changed to match, so comparing them finds nothing wrong and the
             // walk has to be stopped by its step count.
             poke(im, l.second_leaf,
                  {0, 0, static_cast<int>(l.first_n >> 8), static_cast<int>(l.first_n & 0xFF)});
             poke(im, l.first_leaf + 4,
                  {0, 0, static_cast<int>(l.second_n >> 8), static_cast<int>(l.second_n & 0xFF)});
         },
         "b*-tree node chain loops"},
        {"root beyond bthNNodes",
         [](auto& im, auto& l) {
             poke(im, l.header + 14 + 2, {0, 0x7F, 0, 0});
         },
         "read nonexistent b*-tree node"},
        {"root not in the map",
         [](auto& im, auto& l) {
             // The map record starts at byte 248 of the header node. The byte is read first so
             // that clearing the root's bit leaves the bits of its neighbours alone.
             long at = l.header + 248 + l.root_n / 8;
             poke(im, at, {peek(im, at) & ~(0x80 >> (l.root_n % 8))});
         },
         "read unallocated b*-tree node"},
        {"bthNNodes beyond the file",
         [](auto& im, auto& l) {
             // 0x100000 nodes of 512 bytes would need 512 MiB, far more than the tree's file has.
             poke(im, l.header + 14 + 22, {0, 0x10, 0, 0});
         },
         "b*-tree node count exceeds its file"},
        {"fourth header record",
         [](auto& im, auto& l) {
             // A header node has exactly three records: the header, a reserved one and the map.
             poke(im, l.header + 10, {0, 4});
         },
         "malformed b*-tree header node"},
        {"node size 1024",
         [](auto& im, auto& l) {
             poke(im, l.header + 14 + 18, {4, 0});
         },
         "unsupported b*-tree node size"},
        {"catalog bthKeyLen 0",
         [](auto& im, auto& l) {
             poke(im, l.header + 14 + 20, {0, 0});
         },
         "malformed b*-tree header node"},
        {"catalog bthKeyLen 38",
         [](auto& im, auto& l) {
             // One above 37, the longest catalog key; the row before tries 0.
             poke(im, l.header + 14 + 20, {0, 38});
         },
         "malformed b*-tree header node"},
        {"header node of index type", [](auto& im, auto& l) { poke(im, l.header + 8, {0}); },
         "malformed b*-tree header node"},
        {"map chain into a free node",
         [](auto& im, auto& l) {
             // The unused node is all zeros, so its type is not that of a map node.
             poke(im, l.header,
                  {0, 0, static_cast<int>(l.free_n >> 8), static_cast<int>(l.free_n & 0xFF)});
         },
         "malformed b*-tree map node"},
        {"map chain into a leaf",
         [](auto& im, auto& l) {
             poke(im, l.header,
                  {0, 0, static_cast<int>(l.first_n >> 8), static_cast<int>(l.first_n & 0xFF)});
         },
         "malformed b*-tree map node"},
    };
    for (const Row& r : rows) {
        // A new image for each row, so that one row's damage cannot cause the next one's message.
        ScratchDir dir;
        Layout lay;
        std::string image = damaged_volume_base(dir, &lay);
        r.damage(image, lay);
        EXPECT_EQ(first_failure(image), r.message) << r.what;
    }
}

TEST(BTreeDamage, RecordTooShortForItsType) {
    ScratchDir dir;
    std::string image = formatted_image(dir, 4096);
    Volume* vol = mount_rw(image);
    BTree* t = &vol->catalog_tree;
    uint32_t root = t->hdr.bthRoot;
    long at = node_offset(vol, t, root);
    static_cast<void>(vl_umount(vol));
    // The root leaf holds (1, name) directory and (2, "") thread; make the
    // thread claim to be a file record (102 bytes of data).
    unsigned thread = static_cast<unsigned>(peek(image, at + 508) << 8 | peek(image, at + 509));
    // The thread's key has an empty name and takes 7 bytes, padded to 8, so the record type is at
    // 8. The record keeps its length as a thread, too short for a file.
    poke(image, at + thread + 8, {CATALOG_FILE});
    vol = qtest::or_null(vl_mount(qtest::library_session(), image.c_str(), 0, MOUNT_READONLY));
    ASSERT_TRUE(vol);
    Node n;
    auto key = catalog_key(2, "");
    Result<bool> found = btree_search(&vol->catalog_tree, key.data(), &n);
    // message() gives the bare text; the tree and the node appear only in located_message().
    EXPECT_STREQ(found.status().message(), "b*-tree record too short");
    EXPECT_EQ(found.status().error(), EIO);
    // The damage says where it is: the root leaf of the catalog tree.
    EXPECT_EQ(found.status().located_message(),
              "b*-tree record too short (catalog tree, node " + std::to_string(root) + ")");
    static_cast<void>(vl_umount(vol));
}

}  // namespace

}  // namespace quivane
