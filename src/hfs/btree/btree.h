// B*-trees: nodes, the header node and node map, and search, insertion and
// deletion of records. Node layouts are written down in btree_node.cpp.
//
// A tree's node size and the width of its keys' length fields are its own:
// HFS's trees have 512-byte nodes and 1-byte key lengths, HFS Plus's nodes
// of 512 to 32768 bytes and 2-byte key lengths. Any tree is read; only trees
// of HFS's shape are written.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "hfs/format/btree_format.h"
#include "util/codec.h"
#include "util/result.h"

namespace quivane {

// Bytes of the node descriptor, before a node's first record.
constexpr unsigned NODE_DESCRIPTOR_SIZE = 14;
// No record of an HFS or HFS Plus tree is shorter than 12 bytes (an index
// record of the extents tree), so that a node of `size` bytes holds at most
// (size - 14) / 14 records with their offsets: 35 in HFS's 512.
constexpr unsigned node_max_records(unsigned size) {
    return (size - NODE_DESCRIPTOR_SIZE) / 14;
}
constexpr unsigned HFS_NODE_MAX_RECORDS = node_max_records(HFS_NODE_SIZE);
constexpr uint32_t NODE_UNALLOCATED = 0xFFFFFFFF;
// Longest record insertion takes: three fit in a node, so a full node and
// one more record can always be shared out over two nodes.
constexpr unsigned BTREE_RECORD_MAX = (HFS_NODE_SIZE - 16) / 3 - 2;

enum : int8_t {
    ND_INDEX_NODE = 0x00,
    ND_HDR_NODE = 0x01,
    ND_MAP_NODE = 0x02,
    ND_LEAF_NODE = -1,
};

enum : uint32_t {
    BT_UPDATE_HDR = 0x01,  // header record or map changed
};

struct BTHdrRec {
    uint16_t bthDepth;
    uint32_t bthRoot;
    uint32_t bthNRecs;
    uint32_t bthFNode;
    uint32_t bthLNode;
    uint16_t bthNodeSize;
    uint16_t bthKeyLen;
    uint32_t bthNNodes;
    uint32_t bthFree;
    unsigned char bthResv[76];
};

struct BTree;

// A node's bytes: up to HFS's 512 in place, a larger node's on the heap.
// A copy moves the bytes in use in one piece.
class NodeBytes {
   public:
    NodeBytes() = default;
    NodeBytes(const NodeBytes& other) { copy(other); }
    NodeBytes& operator=(const NodeBytes& other) {
        if (this != &other) copy(other);
        return *this;
    }

    uint32_t size() const { return size_; }
    unsigned char* data() { return data_; }
    const unsigned char* data() const { return data_; }
    // The last two bytes, where a node's offset table begins (null before
    // the first resize).
    unsigned char* table() { return table_; }
    const unsigned char* table() const { return table_; }
    // Makes the bytes `size` long, their contents unspecified: true, or
    // false (as they were) when the memory cannot be had.
    bool resize(uint32_t size) {
        if (size > HFS_NODE_SIZE) return resize_large(size);
        size_ = size;
        data_ = small_;
        table_ = small_ + size - 2;
        return true;
    }

   private:
    bool resize_large(uint32_t size);
    void copy(const NodeBytes& other);

    uint32_t size_ = 0;
    unsigned char* data_ = small_;  // small_ or large_'s
    unsigned char* table_ = nullptr;
    unsigned char small_[HFS_NODE_SIZE];
    std::vector<unsigned char> large_;
};

struct Node {
    BTree* tree;
    uint32_t nnum;  // NODE_UNALLOCATED until allocate_node
    uint32_t ndFLink;
    uint32_t ndBLink;
    int8_t ndType;
    uint8_t ndNHeight;
    uint16_t ndNRecs;
    uint16_t ndResv2;
    int rnum;  // current record; -1 = before the first
    // The node's bytes, its tree's node size of them once read or set up.
    // Its record offsets live there too, in the table at its end
    // (record_offset), as on the medium.
    NodeBytes bytes;

    unsigned char* data() { return bytes.data(); }
    const unsigned char* data() const { return bytes.data(); }
    uint32_t size() const { return bytes.size(); }
};

// Key order of a tree: (key of a record in a node, search key).
using KeyCompare = int (*)(const unsigned char* record_key, const unsigned char* search_key);

// The kind of a tree: the shape of its records, as its owner knows them.
// The tree checks every record it reads against it and lays out its index
// records by it; its longest key is the header's bthKeyLen, which must lie
// within the kind's bounds.
struct BTreeKeys {
    const char* name;           // the tree as damage messages name it ("catalog tree")
    unsigned min_key_length;    // the key's fixed part: no key length is smaller
    unsigned key_length_limit;  // the longest key of the kind: no bthKeyLen is larger
    // Bytes of a key's length field: HFS_KEY_LENGTH_SIZE or
    // HFS_PLUS_KEY_LENGTH_SIZE (whose header must say BT_BIG_KEYS).
    unsigned key_length_size;
    // Index records copy their child's first key at its own length; else
    // they carry keys padded to bthKeyLen, their length field saying so.
    bool variable_index_keys;
    // The only node size trees of the kind have (HFS_NODE_SIZE for HFS's);
    // 0: any the header gives.
    unsigned node_size;
    // Data bytes a leaf record needs, given the available bytes of its data.
    unsigned (*leaf_minimum)(const unsigned char* data, unsigned available);
};

// Where a tree's nodes are kept, as its owner provides: node n is the n-th
// run of node_size bytes of the tree's file.
struct BTreeStore {
    // Reads node n (the tree's node_size bytes) into buf, bringing up to
    // `ahead` following nodes of the same run into the cache in the same
    // transfer.
    Status (*read)(BTree* tree, uint32_t n, unsigned char* buf, uint32_t ahead);
    Status (*write)(BTree* tree, uint32_t n, unsigned char* buf);
    // Nodes the file has room for.
    uint32_t (*capacity)(BTree* tree);
    // Grows the file past node bthNNodes - 1, the new nodes zeroed: the
    // nodes added (at least 1).
    Result<uint32_t> (*grow)(BTree* tree);
    // Before byte `byte` of the node map changes (a node taken or given
    // back), so that the owner can keep what it may have to restore:
    // success, or the failure that refuses the change. Null: nothing to do.
    Status (*map_changing)(BTree* tree, uint32_t byte) = nullptr;
};

// Map nodes a tree knows by number, so that writing its header reads and
// writes only the map nodes whose part of the map changed; the map of a
// tree with more (over 250000 nodes of 512 bytes) is compared with each of
// its nodes.
constexpr unsigned MAP_NODES_KEPT = 64;

struct BTree {
    Node header_node;  // node 0 as read at open
    BTHdrRec hdr;
    // The node map, empty until opened: the header's part, then each map
    // node's (node_size - 256 bytes, then node_size - 20 per map node).
    std::vector<unsigned char> map;
    std::array<uint32_t, MAP_NODES_KEPT> map_nodes;  // the chain's first map nodes, in order
    uint64_t map_changed;  // bit k: map node k may hold other map bytes than map
    uint32_t map_full;     // every node below map_full * 8 is in use
    uint32_t flags;
    // Bytes of each node: bthNodeSize once opened. Before, HFS's 512: the
    // least any tree has, whose first bytes hold any tree's header record.
    uint32_t node_size = HFS_NODE_SIZE;
    // Bytes of a key's length field: the kind's key_length_size, taken when
    // the tree is opened or created (1 for a tree of no kind), so that
    // reading a record does not go through the kind.
    unsigned key_width = HFS_KEY_LENGTH_SIZE;
    KeyCompare compare;
    const BTreeKeys* keys;    // null: records unchecked, index keys as long as their child's
    unsigned max_key_length;  // bthKeyLen, checked against keys at open
    const BTreeStore* store;
};

// What an operation may change in a tree besides the bytes of its nodes
// and its map: its header record, the head of its map node chain, its
// map's length and what it knows of its map nodes. A savepoint keeps it,
// and the map bytes the operation changes, to undo the operation; the
// header node's bytes need no keeping, as they are made anew from these
// when the header is written.
struct BTreeState {
    BTHdrRec hdr;
    uint32_t map_chain;  // the header node's ndFLink
    size_t map_length;
    std::array<uint32_t, MAP_NODES_KEPT> map_nodes;
    uint64_t map_changed;
    uint32_t map_full;
    uint32_t flags;
};

BTreeState btree_state(const BTree* tree);
// Puts back a state btree_state took. The map keeps its place, cut back to
// the length it had: the bytes in it that changed are the caller's to put
// back.
void restore_btree_state(BTree* tree, const BTreeState& state);

// Bytes of a key's length field in tree: its kind's, 1 for a tree of none.
inline unsigned key_length_size(const BTree* tree) {
    return tree->key_width;
}
// The key length a record of tree starts with (its length field's value).
inline unsigned record_key_length(const BTree* tree, const unsigned char* record) {
    return key_length_size(tree) == 1 ? record[0] : static_cast<uint16_t>(get_word(record));
}
// Offset of a record's data from its first byte: past the length field and
// the key, rounded up to even.
inline unsigned key_data_offset(const BTree* tree, const unsigned char* record) {
    return (key_length_size(tree) + record_key_length(tree, record) + 1) & ~1u;
}
// True when tree has HFS's shape, the only one written: 512-byte nodes,
// 1-byte key lengths.
inline bool btree_writable(const BTree* tree) {
    return tree->node_size == HFS_NODE_SIZE && key_length_size(tree) == HFS_KEY_LENGTH_SIZE;
}

// --- nodes, header and map (btree_node.cpp) ---

// Damage (EIO) found in node: the message, the tree and the node number.
Status node_damage(const Node* node, const char* message);
// The failure (EROFS) of a change to a tree that is not btree_writable.
Status btree_read_only();

// Nodes that follow a node read from the medium come into the cache with it
// unless the reader says otherwise: a walk along a level then finds them.
constexpr uint32_t READ_AHEAD_NODES = 15;

// Reads node->nnum into node and checks its shape, bringing up to `ahead` of
// the nodes that follow it into the cache: success, or the failure (damage
// says the tree and node; ENOMEM for a large node's bytes).
Status read_node(Node* node, uint32_t ahead = READ_AHEAD_NODES);
// Encodes and writes node: success, or the failure (EROFS for a tree that
// is not btree_writable).
Status write_node(Node* node);
// Reads the header node and the whole node map: success, or the failure
// (EIO "bad b*-tree node size" for a bthNodeSize that is no power of two
// from 512 to 32768; EINVAL "unsupported b*-tree node size" for another
// than the kind's own; EIO "malformed b*-tree header node" also for a
// bthKeyLen outside the kind's bounds, or 2-byte key lengths without
// BT_BIG_KEYS).
Status open_btree(BTree* tree);
// Sets tree up as a new, empty tree of HFS's shape whose longest key is
// key_len: its header node, a header record with no nodes yet, and a map
// that has node 0 in use, none of it written: success, or ENOMEM.
Status create_btree(BTree* tree, uint16_t key_len);
// Writes the header record and every map node whose part of the map
// changed: success, or the failure.
Status write_btree_header(BTree* tree);
// Sets node up as an empty node of tree, zeroed, not yet allocated.
void init_node(Node* node, BTree* tree, int type, int height);
// Takes the lowest free node: success with node->nnum set, or the failure (EIO).
Status allocate_node(Node* node);
// Erases the node and marks it free: success, or the failure.
Status free_node(Node* node);
// Grows the tree file until k insertions cannot run out of nodes: success,
// or the failure (EROFS for a tree that is not btree_writable).
Status reserve_btree_nodes(BTree* tree, unsigned k);
// Positions rnum on the last record whose key is <= key (-1: none);
// true when that record's key equals key.
bool search_node(Node* node, const unsigned char* key);
// Inserts a record after rnum; the caller has checked that it fits.
void insert_record(Node* node, const unsigned char* record, unsigned length);
// Drops records whose key length is 0 and packs the rest from offset 14.
void compact_node(Node* node);
// Free bytes between the records and the offset table.
unsigned node_free_space(const Node* node);
// True when a record of length bytes can be inserted.
bool record_fits(const Node* node, unsigned length);

// Offset of record i of node (i == ndNRecs: of its free space), as the
// table at the node's end holds it, entry i in the 2 bytes at size - 2i - 2.
inline unsigned record_offset(const Node* node, int i) {
    return static_cast<uint16_t>(get_word(node->bytes.table() - 2 * i));
}
inline void set_record_offset(Node* node, int i, unsigned offset) {
    put_word(node->bytes.table() - 2 * i, offset);
}
inline unsigned char* node_record(Node* node, int i) {
    return node->data() + record_offset(node, i);
}
inline const unsigned char* node_record(const Node* node, int i) {
    return node->data() + record_offset(node, i);
}
inline unsigned node_record_length(const Node* node, int i) {
    return record_offset(node, i + 1) - record_offset(node, i);
}

// Moves node to the next node of its level (ndFLink), checking that the
// chain stays in the tree: true moved, false end of chain, or the failure.
// *steps counts the nodes visited and must start at 0; a chain longer than
// the tree fails (a loop).
Result<bool> next_node(Node* node, uint32_t* steps);

// --- search, insertion, deletion (btree.cpp) ---

// true found (node holds the leaf, rnum the record), false not found, or
// the failure.
Result<bool> btree_search(BTree* tree, const unsigned char* key, Node* node);
// Inserts a leaf record; record is also scratch and must hold an index
// record of the tree. Nodes must have been reserved: success, or the
// failure (EIO "b*-tree record too large" beyond BTREE_RECORD_MAX,
// ENAMETOOLONG "b*-tree key too long" for a key longer than bthKeyLen,
// EROFS for a tree that is not btree_writable, all before any change).
Status btree_insert(BTree* tree, unsigned char* record, unsigned length);
// Deletes the leaf record with this key: success, or the failure (EROFS
// for a tree that is not btree_writable, before any change).
Status btree_delete(BTree* tree, const unsigned char* key);
// Index record for child whose first record is first; *length (if given)
// = its size.
void build_index_record(const BTree* tree, const unsigned char* first, uint32_t child,
                        unsigned char* out, unsigned* length);

}  // namespace quivane
