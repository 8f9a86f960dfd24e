// B*-trees: nodes, the header node and node map, and search, insertion and
// deletion of records. Node layouts are written down in btree_node.cpp.
#pragma once

#include <cstdint>

#include "util/result.h"

namespace quivane {

constexpr int NODE_SIZE = 512;
constexpr int NODE_MAX_RECORDS = 35;
constexpr uint32_t NODE_UNALLOCATED = 0xFFFFFFFF;
// Longest record insertion takes: three fit in a node, so a full node and
// one more record can always be shared out over two nodes.
constexpr unsigned BTREE_RECORD_MAX = (NODE_SIZE - 16) / 3 - 2;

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

struct Node {
    BTree* tree;
    uint32_t nnum;  // NODE_UNALLOCATED until allocate_node
    uint32_t ndFLink;
    uint32_t ndBLink;
    int8_t ndType;
    uint8_t ndNHeight;
    uint16_t ndNRecs;
    uint16_t ndResv2;
    int rnum;           // current record; -1 = before the first
    uint16_t roff[36];  // record offsets; roff[ndNRecs] = free space
    unsigned char data[NODE_SIZE];
};

// Key order of a tree: (key of a record in a node, search key).
using KeyCompare = int (*)(const unsigned char* record_key, const unsigned char* search_key);

// The kind of a tree: the shape of its records, as its owner knows them.
// The tree checks every record it reads against it and lays out its index
// records by it; its longest key is the header's bthKeyLen, which must lie
// within the kind's bounds.
struct BTreeKeys {
    const char* name;           // the tree as damage messages name it ("catalog tree")
    unsigned min_key_length;    // the key's fixed part: no key length byte is smaller
    unsigned key_length_limit;  // the longest key of the kind: no bthKeyLen is larger
    bool fixed_index_keys;      // index records carry keys padded to bthKeyLen
    // Data bytes a leaf record needs, given the available bytes of its data.
    unsigned (*leaf_minimum)(const unsigned char* data, unsigned available);
};

// Where a tree's nodes are kept, as its owner provides: node n is the n-th
// NODE_SIZE block of the tree's file.
struct BTreeStore {
    // Reads node n into buf, bringing up to `ahead` following nodes of the
    // same run into the cache in the same transfer.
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
// tree with more (over 250000 nodes) is compared with each of its nodes.
constexpr unsigned MAP_NODES_KEPT = 64;

struct BTree {
    Node header_node;  // node 0 as read at open
    BTHdrRec hdr;
    unsigned char* map;                  // node map (malloc'd), null until opened
    uint32_t map_size;                   // 256 + 492 per map node
    uint32_t map_nodes[MAP_NODES_KEPT];  // the chain's first map nodes, in order
    uint64_t map_changed;                // bit k: map node k may hold other map bytes than map
    uint32_t map_full;                   // every node below map_full * 8 is in use
    uint32_t flags;
    KeyCompare compare;
    const BTreeKeys* keys;    // null: records unchecked, index keys as long as their child's
    unsigned max_key_length;  // bthKeyLen, checked against keys at open
    const BTreeStore* store;
};

// --- nodes, header and map (btree_node.cpp) ---

// Damage (EIO) found in node: the message, the tree and the node number.
Status node_damage(const Node* node, const char* message);

// Nodes that follow a node read from the medium come into the cache with it
// unless the reader says otherwise: a walk along a level then finds them.
constexpr uint32_t READ_AHEAD_NODES = 15;

// Reads node->nnum into node and checks its shape, bringing up to `ahead` of
// the nodes that follow it into the cache: success, or the failure (damage
// says the tree and node).
Status read_node(Node* node, uint32_t ahead = READ_AHEAD_NODES);
// Encodes and writes node: success, or the failure.
Status write_node(Node* node);
// Reads the header node and the whole node map: success, or the failure
// (EIO "malformed b*-tree header node" also for a bthKeyLen outside the
// kind's bounds).
Status open_btree(BTree* tree);
// Writes the header record and every map node whose part of the map
// changed: success, or the failure.
Status write_btree_header(BTree* tree);
void init_node(Node* node, BTree* tree, int type, int height);
// Takes the lowest free node: success with node->nnum set, or the failure (EIO).
Status allocate_node(Node* node);
// Erases the node and marks it free: success, or the failure.
Status free_node(Node* node);
// Grows the tree file until k insertions cannot run out of nodes: success,
// or the failure.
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

inline unsigned char* node_record(Node* node, int i) {
    return node->data + node->roff[i];
}
inline const unsigned char* node_record(const Node* node, int i) {
    return node->data + node->roff[i];
}
inline unsigned node_record_length(const Node* node, int i) {
    return static_cast<unsigned>(node->roff[i + 1] - node->roff[i]);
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
// both before any change).
Status btree_insert(BTree* tree, unsigned char* record, unsigned length);
// Deletes the leaf record with this key: success, or the failure.
Status btree_delete(BTree* tree, const unsigned char* key);
// Index record for child whose first record is first; *length (if given)
// = its size.
void build_index_record(const BTree* tree, const unsigned char* first, uint32_t child,
                        unsigned char* out, unsigned* length);

}  // namespace quivane
