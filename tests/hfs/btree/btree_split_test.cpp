// Where insertion puts records once a node is full: any valid record fits
// whatever sizes its neighbours have, records arriving in ascending order
// leave full nodes, and the tree stays close to a packed one.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "btree_test_support.h"
#include "hfs/library.h"
#include "support/outcome.h"
#include "support/volume_checker.h"
#include "util/codec.h"

namespace quivane {

namespace {

using namespace qtest;

struct Shape {
    unsigned depth = 0;
    unsigned nodes = 0;
};

// Depth and node count of a tree whose levels are packed as tightly as the
// node format allows, for leaf records of these lengths in key order.
Shape packed_shape(std::vector<unsigned> lengths, unsigned index_length) {
    Shape s;
    while (true) {
        unsigned nodes = 0, bytes = 0, count = 0;
        for (unsigned len : lengths) {
            if (count == 0 || count == HFS_NODE_MAX_RECORDS ||
                bytes + len + 2 + 16 > HFS_NODE_SIZE) {
                nodes++;
                bytes = count = 0;
            }
            bytes += len + 2;
            count++;
        }
        s.depth++;
        s.nodes += nodes;
        if (nodes <= 1) return s;
        lengths.assign(nodes, index_length);
    }
}

// Depth and node count of the tree as it is, walking every level.
Shape actual_shape(BTree* tree) {
    Shape s;
    s.depth = tree->hdr.bthDepth;
    Node node;
    node.tree = tree;
    uint32_t n = tree->hdr.bthRoot;
    while (n != 0) {
        node.nnum = n;
        EXPECT_EQ(outcome(read_node(&node)), "ok");
        n = node.ndType == ND_INDEX_NODE
                ? static_cast<uint32_t>(get_long(node_record(&node, 0) + 38))
                : 0;
        uint32_t steps = 0;
        std::string more;
        for (s.nodes++; (more = outcome(next_node(&node, &steps))) == "true";) s.nodes++;
        EXPECT_EQ(more, "false");
    }
    return s;
}

std::string name_of(int i, unsigned length) {
    std::string s = std::to_string(100000 + i);
    s.resize(length, 'x');
    return s;
}

// Creates the files in the root in the order given and returns the leaf
// record lengths of the root's files in key order.
std::vector<unsigned> create_files(Volume* vol, const std::vector<std::string>& names) {
    std::vector<std::pair<std::string, unsigned>> sorted;
    for (const std::string& name : names) {
        EXPECT_EQ(qtest::outcome(vl_create(vol, (":" + name).c_str(), "TEXT", "ttxt")), "ok")
            << name;
        unsigned len;
        file_leaf(2, name, 0, &len);
        sorted.emplace_back(name, len);
    }
    std::sort(sorted.begin(), sorted.end());
    std::vector<unsigned> lengths;
    for (auto& entry : sorted) lengths.push_back(entry.second);
    return lengths;
}

// Files of every name length, in ascending and in random order: all fit,
// and the tree's depth and node count are within 1.3 times a packed one's.
TEST(BTreeSplit, AnyRecordFitsAndAscendingInsertionsFillTheNodes) {
    struct Row {
        const char* order;
        bool shuffled;
    } rows[] = {{"ascending", false}, {"random", true}};
    for (const Row& row : rows) {
        ScratchDir dir;
        std::string image = formatted_image(dir, 65536);
        Volume* vol = mount_rw(image);
        std::vector<std::string> names;
        for (int i = 0; i < 3000; i++) names.push_back(name_of(i, 6 + i % 26));
        std::mt19937 rng(12);
        if (row.shuffled) std::shuffle(names.begin(), names.end(), rng);
        std::vector<unsigned> lengths = create_files(vol, names);
        Shape packed = packed_shape(lengths, 42), actual = actual_shape(&vol->catalog_tree);
        EXPECT_LE(actual.depth, packed.depth * 1.3) << row.order;
        EXPECT_LE(actual.nodes, packed.nodes * 1.3)
            << row.order << ": " << actual.nodes << " nodes, packed " << packed.nodes;
        EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
        EXPECT_VOLUME_CONSISTENT(image);
    }
}

// Three folders' records lead the leaf, then files in the last folder: a
// split by record count left the half that had to take the fourth file
// without room for it.
TEST(BTreeSplit, AFullLeafTakesARecordWhateverItsNeighboursSizes) {
    for (unsigned length : {14u, 15u, 31u}) {
        ScratchDir dir;
        std::string image = formatted_image(dir, 1600);
        Volume* vol = mount_rw(image);
        for (const char* folder : {":a", ":b", ":c"})
            ASSERT_EQ(qtest::outcome(vl_mkdir(vol, folder)), "ok");
        for (int i = 0; i < 12; i++) {
            std::string path = ":c:" + name_of(i, length);
            EXPECT_EQ(qtest::outcome(vl_create(vol, path.c_str(), "TEXT", "ttxt")), "ok") << path;
        }
        EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
        EXPECT_VOLUME_CONSISTENT(image);
    }
}

// A record longer than insertion can always place is refused before any
// node is taken.
TEST(BTreeSplit, AnOverlongRecordIsRefusedUntouched) {
    ScratchDir dir;
    Volume* vol = mount_rw(formatted_image(dir, 1600));
    BTree* t = &vol->catalog_tree;
    ASSERT_EQ(outcome(reserve_btree_nodes(t, 1)), "ok");
    BTHdrRec before = t->hdr;
    std::vector<unsigned char> rec(2 * HFS_NODE_SIZE, 0);
    rec[0] = 37;
    EXPECT_EQ(outcome(btree_insert(t, rec.data(), BTREE_RECORD_MAX + 1)),
              "b*-tree record too large|" + std::to_string(EIO));
    EXPECT_EQ(t->hdr.bthFree, before.bthFree);
    EXPECT_EQ(t->hdr.bthNRecs, before.bthNRecs);
    EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
}

}  // namespace

}  // namespace quivane
