// The longest key of a tree is its header's bthKeyLen, within the bounds of
// the tree's kind: trees built byte by byte in memory, whose header says a
// key length other than the one volumes are formatted with, or one no tree
// of its kind can have.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "btree_test_support.h"
#include "hfs/volume/tree_file.h"
#include "util/codec.h"

namespace quivane {

namespace {

using namespace qtest;

// A tree of `nodes` nodes, all free but the header, whose header record
// says bthKeyLen key_len.
MemoryTree tree_of(const BTreeKeys* keys, KeyCompare compare, unsigned key_len,
                   uint32_t nodes = 8) {
    MemoryTree t{};
    t.keys = keys;
    t.compare = compare;
    t.store = &MEMORY_STORE;
    t.bytes.assign(size_t{nodes} * HFS_NODE_SIZE, 0);
    put_descriptor(&t, 0, ND_HDR_NODE, 0, {106, 128, 256});
    unsigned char* h = t.node(0) + 14;
    put_word(h + 18, HFS_NODE_SIZE);
    put_word(h + 20, static_cast<uint16_t>(key_len));
    put_long(h + 22, nodes);
    put_long(h + 26, nodes - 1);
    t.node(0)[248] = 0x80;
    return t;
}

MemoryTree catalog_tree(unsigned key_len) {
    return tree_of(&CATALOG_TREE_KEYS, compare_catalog_keys, key_len);
}

TEST(BTreeKeyLength, AHeaderKeyLengthOutsideItsKindIsDamage) {
    struct Row {
        const BTreeKeys* keys;
        KeyCompare compare;
        unsigned key_len;
        const char* outcome;
    };
    const std::string catalog = "malformed b*-tree header node (catalog tree, node 0)|5";
    const std::string extents = "malformed b*-tree header node (extents tree, node 0)|5";
    const Row rows[] = {
        {&CATALOG_TREE_KEYS, compare_catalog_keys, 37, "ok"},
        {&CATALOG_TREE_KEYS, compare_catalog_keys, 6, "ok"},
        {&CATALOG_TREE_KEYS, compare_catalog_keys, 20, "ok"},
        {&CATALOG_TREE_KEYS, compare_catalog_keys, 0, catalog.c_str()},
        {&CATALOG_TREE_KEYS, compare_catalog_keys, 5, catalog.c_str()},
        {&CATALOG_TREE_KEYS, compare_catalog_keys, 38, catalog.c_str()},
        {&CATALOG_TREE_KEYS, compare_catalog_keys, 0x125, catalog.c_str()},
        {&CATALOG_TREE_KEYS, compare_catalog_keys, 0xFFFF, catalog.c_str()},
        {&EXTENTS_TREE_KEYS, compare_extent_keys, 7, "ok"},
        {&EXTENTS_TREE_KEYS, compare_extent_keys, 0, extents.c_str()},
        {&EXTENTS_TREE_KEYS, compare_extent_keys, 6, extents.c_str()},
        {&EXTENTS_TREE_KEYS, compare_extent_keys, 8, extents.c_str()},
    };
    for (const Row& r : rows) {
        MemoryTree t = tree_of(r.keys, r.compare, r.key_len);
        EXPECT_EQ(outcome(open_btree(&t)), r.outcome) << r.keys->name << " " << r.key_len;
    }
}

// Catalog leaf of an empty file (parent, name).
std::vector<unsigned char> leaf(uint32_t parent, const std::string& name, unsigned* length) {
    return file_leaf(parent, name, 100, length);
}

// Index records carry keys padded to bthKeyLen, their child's number at the
// even offset after it; every record stays found.
TEST(BTreeKeyLength, IndexRecordsArePaddedToTheHeadersKeyLength) {
    struct Row {
        unsigned key_len;
        unsigned index_record;
    } rows[] = {{37, 42}, {21, 26}, {20, 26}, {7, 12}};
    for (const Row& r : rows) {
        MemoryTree t = catalog_tree(r.key_len);
        ASSERT_EQ(outcome(open_btree(&t)), "ok");
        const std::string name(r.key_len - 6 < 9 ? r.key_len - 6 : 9, 'x');
        const int files = 60;
        for (uint32_t i = 0; i < files; i++) {
            unsigned len;
            auto rec = leaf(16 + i, name, &len);
            ASSERT_EQ(outcome(reserve_btree_nodes(&t, 1)), "ok");
            ASSERT_EQ(outcome(btree_insert(&t, rec.data(), len)), "ok") << r.key_len << " " << i;
        }
        ASSERT_GE(t.hdr.bthDepth, 2u) << r.key_len;
        Node root;
        root.tree = &t;
        root.nnum = t.hdr.bthRoot;
        ASSERT_EQ(outcome(read_node(&root)), "ok");
        for (int i = 0; i < root.ndNRecs; i++) {
            EXPECT_EQ(node_record(&root, i)[0], r.key_len) << r.key_len;
            EXPECT_EQ(node_record_length(&root, i), r.index_record) << r.key_len;
        }
        Node n;
        for (uint32_t i = 0; i < files; i++)
            EXPECT_EQ(outcome(btree_search(&t, catalog_key(16 + i, name).data(), &n)), "true")
                << r.key_len << " " << i;
    }
}

// A key longer than bthKeyLen is refused before anything changes.
TEST(BTreeKeyLength, AKeyLongerThanTheHeaderSaysIsRefused) {
    MemoryTree t = catalog_tree(20);
    ASSERT_EQ(outcome(open_btree(&t)), "ok");
    ASSERT_EQ(outcome(reserve_btree_nodes(&t, 1)), "ok");
    const std::vector<unsigned char> before = t.bytes;
    unsigned len;
    // Our keys are odd in length: a name of even length has a pad byte.
    auto rec = leaf(2, "fourteen chars", &len);
    EXPECT_EQ(outcome(btree_insert(&t, rec.data(), len)),
              "b*-tree key too long|" + std::to_string(ENAMETOOLONG));
    EXPECT_EQ(t.hdr.bthNRecs, 0u);
    EXPECT_EQ(t.bytes, before);
    rec = leaf(2, "thirteen char", &len);
    EXPECT_EQ(outcome(btree_insert(&t, rec.data(), len)), "ok");
}

// A leaf record whose key is longer than bthKeyLen, though no catalog key
// is longer, is damage.
TEST(BTreeKeyLength, ALeafKeyLongerThanTheHeaderSaysIsDamage) {
    for (unsigned key_len : {37u, 27u}) {
        MemoryTree t = catalog_tree(key_len);
        unsigned len;
        const std::string name = "a name of 22 character";
        auto rec = leaf(2, name, &len);
        put_descriptor(&t, 1, ND_LEAF_NODE, 1, {len});
        std::memcpy(t.node(1) + 14, rec.data(), len);
        unsigned char* h = t.node(0) + 14;
        put_word(h, 1);       // bthDepth
        put_long(h + 2, 1);   // bthRoot
        put_long(h + 6, 1);   // bthNRecs
        put_long(h + 10, 1);  // bthFNode
        put_long(h + 14, 1);  // bthLNode
        put_long(h + 26, 6);  // bthFree
        t.node(0)[248] = 0xC0;
        ASSERT_EQ(outcome(open_btree(&t)), "ok");
        Node n;
        EXPECT_EQ(outcome(btree_search(&t, catalog_key(2, name).data(), &n)),
                  key_len == 37 ? "true" : "bad b*-tree key length (catalog tree, node 1)|5");
    }
}

}  // namespace

}  // namespace quivane
