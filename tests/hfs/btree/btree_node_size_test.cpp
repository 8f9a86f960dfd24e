// Trees of other node sizes and key length widths than HFS's, laid out byte
// by byte in memory: a header node and an index node over three leaves, in
// nodes of 512, 4096 and 8192 bytes with 1- and 2-byte key lengths. Search
// and the walk along the leaves find every record, damage says the tree and
// the node, and a tree not of HFS's shape is never written.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "btree_test_support.h"

namespace quivane {

namespace {

using namespace qtest;

using Bytes = std::vector<unsigned char>;

struct Shape {
    unsigned size;   // bthNodeSize
    unsigned width;  // bytes of a key length
};

const Shape SHAPES[] = {{512, 1}, {512, 2}, {4096, 1}, {4096, 2}, {8192, 1}, {8192, 2}};

std::string name_of(const Shape& s) {
    return std::to_string(s.size) + "-byte nodes, " + std::to_string(s.width) + "-byte key lengths";
}

// Keys: the length field, a 4-byte id, then id % 3 bytes, so that keys of
// either width come at odd and even lengths. They sort by id.
template <unsigned Width>
int compare_ids(const unsigned char* a, const unsigned char* b) {
    auto x = static_cast<uint32_t>(get_long(a + Width)),
         y = static_cast<uint32_t>(get_long(b + Width));
    return x < y ? -1 : x > y;
}

unsigned leaf_minimum(const unsigned char*, unsigned) {
    return 8;
}

const BTreeKeys KEYS[] = {
    {.name = "test tree",
     .min_key_length = 4,
     .key_length_limit = 600,
     .key_length_size = 1,
     .variable_index_keys = true,
     .node_size = 0,
     .leaf_minimum = leaf_minimum},
    {.name = "test tree",
     .min_key_length = 4,
     .key_length_limit = 600,
     .key_length_size = 2,
     .variable_index_keys = true,
     .node_size = 0,
     .leaf_minimum = leaf_minimum},
};
const unsigned KEY_LENGTH_MAX[] = {250, 520};  // the header's bthKeyLen, by width

Bytes long_bytes(uint32_t v) {
    Bytes b(4);
    put_long(b.data(), v);
    return b;
}

Bytes key_of(unsigned width, uint32_t id) {
    Bytes k(width + 4 + id % 3, 'k');
    if (width == 1)
        k[0] = static_cast<unsigned char>(4 + id % 3);
    else
        put_word(k.data(), 4 + id % 3);
    put_long(k.data() + width, id);
    return k;
}

// A record: its key, a pad byte to an even offset, then its data.
Bytes record_of(unsigned width, uint32_t id, const Bytes& data) {
    Bytes r = key_of(width, id);
    if (r.size() % 2) r.push_back(0);
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

// Leaf data: the id again and its double.
Bytes leaf_of(unsigned width, uint32_t id) {
    Bytes data = long_bytes(id), twice = long_bytes(2 * id);
    data.insert(data.end(), twice.begin(), twice.end());
    return record_of(width, id, data);
}

// Node n: its links and descriptor, and these records from 14 on.
void put_node(MemoryTree* t, uint32_t n, int type, int height, uint32_t flink, uint32_t blink,
              const std::vector<Bytes>& records) {
    std::vector<unsigned> lengths;
    unsigned char* p = t->node(n);
    put_long(p, flink);
    put_long(p + 4, blink);
    unsigned off = 14;
    for (const Bytes& r : records) {
        std::copy(r.begin(), r.end(), p + off);
        off += static_cast<unsigned>(r.size());
        lengths.push_back(static_cast<unsigned>(r.size()));
    }
    put_descriptor(t, n, type, height, lengths);
}

constexpr uint32_t INDEX_NODE = 4;  // over leaves 1, 2 and 3
constexpr uint32_t NODES = 8;

// The tree of this shape, its leaves half full (more records than HFS's
// 35 in the larger nodes); *ids: the ids of its leaf records in key order,
// 3 apart, so that the keys between are absent.
MemoryTree tree_of(const Shape& s, std::vector<uint32_t>* ids) {
    MemoryTree t{};
    t.keys = &KEYS[s.width - 1];
    t.compare = s.width == 1 ? compare_ids<1> : compare_ids<2>;
    t.store = &MEMORY_STORE;
    t.layout = s.size;
    t.bytes.assign(size_t{NODES} * s.size, 0);
    const unsigned per_leaf = (s.size - 16) / 24;
    std::vector<Bytes> index;
    uint32_t id = 10;
    for (uint32_t leaf = 1; leaf <= 3; leaf++) {
        std::vector<Bytes> records;
        index.push_back(record_of(s.width, id, long_bytes(leaf)));
        for (unsigned i = 0; i < per_leaf; i++, id += 3) {
            records.push_back(leaf_of(s.width, id));
            ids->push_back(id);
        }
        put_node(&t, leaf, ND_LEAF_NODE, 1, leaf < 3 ? leaf + 1 : 0, leaf - 1, records);
    }
    put_node(&t, INDEX_NODE, ND_INDEX_NODE, 2, 0, 0, index);
    put_descriptor(&t, 0, ND_HDR_NODE, 0, {106, 128, s.size - 256});
    unsigned char* h = t.node(0) + 14;
    put_word(h, 2);                                                            // bthDepth
    put_long(h + 2, INDEX_NODE);                                               // bthRoot
    put_long(h + 6, static_cast<uint32_t>(ids->size()));                       // bthNRecs
    put_long(h + 10, 1);                                                       // bthFNode
    put_long(h + 14, 3);                                                       // bthLNode
    put_word(h + 18, s.size);                                                  // bthNodeSize
    put_word(h + 20, KEY_LENGTH_MAX[s.width - 1]);                             // bthKeyLen
    put_long(h + 22, NODES);                                                   // bthNNodes
    put_long(h + 26, NODES - 5);                                               // bthFree
    if (s.width == 2) put_long(h + 38, BT_BIG_KEYS | BT_VARIABLE_INDEX_KEYS);  // attributes
    t.node(0)[248] = 0xF8;                                                     // nodes 0 to 4
    return t;
}

// Opens the tree, searches for every id and for the absent key after it,
// and walks the leaves: "ok" when each found what it should, else the first
// failure or what went wrong.
std::string read_all(MemoryTree* t, const std::vector<uint32_t>& ids) {
    if (Status s = open_btree(t); !s.ok()) return outcome(s);
    const unsigned width = key_length_size(t);
    Node n;
    for (uint32_t probe = ids.front() - 1; probe <= ids.back() + 1; probe++) {
        Result<bool> found = btree_search(t, key_of(width, probe).data(), &n);
        const bool present =
            probe >= ids.front() && probe <= ids.back() && (probe - ids.front()) % 3 == 0;
        if (!found.ok()) return outcome(found.status());
        if (*found != present) return "search for " + std::to_string(probe) + ": " + outcome(found);
        if (!present) continue;
        const unsigned char* rec = node_record(&n, n.rnum);
        if (get_long(rec + key_data_offset(t, rec) + 4) != static_cast<int32_t>(2 * probe))
            return "search for " + std::to_string(probe) + ": another record";
    }
    n.tree = t;
    n.nnum = t->hdr.bthFNode;
    if (Status s = read_node(&n); !s.ok()) return outcome(s);
    std::vector<uint32_t> walked;
    uint32_t steps = 0;
    for (;;) {
        for (int i = 0; i < n.ndNRecs; i++)
            walked.push_back(static_cast<uint32_t>(get_long(node_record(&n, i) + width)));
        Result<bool> moved = next_node(&n, &steps);
        if (!moved.ok()) return outcome(moved.status());
        if (!*moved) break;
    }
    if (walked != ids) return "the leaves hold " + std::to_string(walked.size()) + " records";
    return "ok";
}

TEST(BTreeNodeSize, SearchAndTheLeafWalkFindEveryRecord) {
    for (const Shape& s : SHAPES) {
        std::vector<uint32_t> ids;
        MemoryTree t = tree_of(s, &ids);
        EXPECT_EQ(read_all(&t, ids), "ok") << name_of(s);
        EXPECT_EQ(t.node_size, s.size) << name_of(s);
        EXPECT_EQ(t.map.size(), s.size - 256u) << name_of(s);
    }
}

// Record i's offset entry of node n, as laid out.
unsigned char* offset_entry(MemoryTree& t, uint32_t n, int i) {
    return t.node(n) + t.layout - 2 - 2 * i;
}

// Sets the key length of record i of node n so that the key runs one byte
// past the record.
void overlong_key(MemoryTree& t, uint32_t n, int i) {
    unsigned at = static_cast<uint16_t>(get_word(offset_entry(t, n, i)));
    unsigned end = static_cast<uint16_t>(get_word(offset_entry(t, n, i + 1)));
    unsigned width = key_length_size(&t);
    unsigned len = end - at - width + 1;
    if (width == 1)
        t.node(n)[at] = static_cast<unsigned char>(len);
    else
        put_word(t.node(n) + at, len);
}

TEST(BTreeNodeSize, DamageNamesTheTreeAndTheNode) {
    struct Row {
        const char* what;
        std::function<void(MemoryTree&)> damage;
        const char* narrow;  // the outcome with 1-byte key lengths
        const char* wide;    // with 2-byte ones
    };
    const Row rows[] = {
        {"intact", [](MemoryTree&) {}, "ok", "ok"},
        {"a leaf's free space beyond the node",
         [](MemoryTree& t) {
             int count = static_cast<uint16_t>(get_word(t.node(2) + 10));
             put_word(offset_entry(t, 2, count), t.layout);
         },
         "bad b*-tree record offsets (test tree, node 2)|5",
         "bad b*-tree record offsets (test tree, node 2)|5"},
        {"an index record beyond the node",
         [](MemoryTree& t) { put_word(offset_entry(t, INDEX_NODE, 1), 0xFFFF); },
         "bad b*-tree record offsets (test tree, node 4)|5",
         "bad b*-tree record offsets (test tree, node 4)|5"},
        {"node size 1000", [](MemoryTree& t) { put_word(t.node(0) + 14 + 18, 1000); },
         "bad b*-tree node size (test tree, node 0)|5",
         "bad b*-tree node size (test tree, node 0)|5"},
        // bthNodeSize holds its low 16 bits: 0.
        {"node size 65536", [](MemoryTree& t) { put_word(t.node(0) + 14 + 18, 65536); },
         "bad b*-tree node size (test tree, node 0)|5",
         "bad b*-tree node size (test tree, node 0)|5"},
        {"a leaf key running past its record", [](MemoryTree& t) { overlong_key(t, 3, 0); },
         "bad b*-tree key length (test tree, node 3)|5",
         "bad b*-tree key length (test tree, node 3)|5"},
        {"an index key running past its record",
         [](MemoryTree& t) { overlong_key(t, INDEX_NODE, 2); },
         "bad b*-tree key length (test tree, node 4)|5",
         "bad b*-tree key length (test tree, node 4)|5"},
        // HFS keeps these bytes reserved: they are looked at only for 2-byte
        // key lengths.
        {"attributes without big keys",
         [](MemoryTree& t) { put_long(t.node(0) + 14 + 38, BT_VARIABLE_INDEX_KEYS); }, "ok",
         "malformed b*-tree header node (test tree, node 0)|5"},
    };
    for (const Shape& s : SHAPES) {
        for (const Row& r : rows) {
            std::vector<uint32_t> ids;
            MemoryTree t = tree_of(s, &ids);
            r.damage(t);
            EXPECT_EQ(read_all(&t, ids), s.width == 1 ? r.narrow : r.wide)
                << r.what << ", " << name_of(s);
        }
    }
}

// Insertion and deletion know only HFS's shape: every change is refused
// before anything in memory or in the tree changes.
TEST(BTreeNodeSize, ATreeOfAnotherShapeIsNeverWritten) {
    const std::string read_only =
        "b*-tree of this node size or key length width is read-only|" + std::to_string(EROFS);
    for (const Shape& s : {Shape{4096, 1}, Shape{512, 2}}) {
        std::vector<uint32_t> ids;
        MemoryTree t = tree_of(s, &ids);
        ASSERT_EQ(outcome(open_btree(&t)), "ok") << name_of(s);
        const Bytes before = t.bytes;
        const BTHdrRec hdr = t.hdr;
        Bytes rec = leaf_of(s.width, 11);
        EXPECT_EQ(outcome(reserve_btree_nodes(&t, 1)), read_only) << name_of(s);
        EXPECT_EQ(outcome(btree_insert(&t, rec.data(), static_cast<unsigned>(rec.size()))),
                  read_only)
            << name_of(s);
        EXPECT_EQ(outcome(btree_delete(&t, key_of(s.width, ids[0]).data())), read_only)
            << name_of(s);
        EXPECT_EQ(outcome(write_btree_header(&t)), read_only) << name_of(s);
        EXPECT_EQ(t.bytes, before) << name_of(s);
        EXPECT_EQ(t.hdr.bthNRecs, hdr.bthNRecs) << name_of(s);
        EXPECT_EQ(t.hdr.bthFree, hdr.bthFree) << name_of(s);
    }
}

}  // namespace

}  // namespace quivane
