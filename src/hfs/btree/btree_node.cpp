// B*-tree nodes, the header node, the node map and its chain of map nodes.
//
// Node (`size` bytes, big-endian: 512 on HFS, a power of two from 512 to
// 32768 on HFS Plus; node n is bytes n * size .. of the tree file):
//   0    4  ndFLink    next node of the same level (0 = none)
//   4    4  ndBLink    previous node of the same level (0 = none)
//   8    1  ndType     0 index, 1 header, 2 map, 0xFF leaf
//   9    1  ndNHeight  leaves 1, parents 2, ...; 0 for header and map
//   10   2  ndNRecs    at most (size - 14) / 14: 35 in 512 bytes
//   12   2  ndResv2
//   14   ..            records, packed upward in key order
//   size-2-2i  2       offset of record i; entry ndNRecs = free space
//
// Record of an index or leaf node: its key length (1 byte on HFS, 2 on HFS
// Plus), the key, then from the next even offset its data; an index
// record's data is its child's node number (4 bytes).
//
// Header node (node 0): 3 records at 14, 120, 248, free space at size - 8.
//   record 0 (106 bytes), the header record:
//     0 2 bthDepth  2 4 bthRoot  6 4 bthNRecs  10 4 bthFNode  14 4 bthLNode
//     18 2 bthNodeSize  20 2 bthKeyLen  22 4 bthNNodes  26 4 bthFree
//     30 76 bthResv; on HFS Plus: 30 2 reserved1  32 4 clumpSize
//       36 1 btreeType  37 1 keyCompareType  38 4 attributes  42 64 reserved3
//   record 1 (128 bytes): kept as read
//   record 2 (size - 256 bytes): node map, nodes 0 .. 8 * (size - 256) - 1
//     (2048 in 512 bytes)
// Map node (type 2): one record at 14, free space at size - 6: size - 20
// map bytes (492, 3936 nodes, in 512 bytes). Chain from the header's
// ndFLink through ndFLink; ndBLink names the previous map node.
// Node map: bit 0x80 >> (n % 8) of byte n / 8 set = node n in use.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "hfs/btree/btree.h"
#include "util/codec.h"

namespace quivane {

namespace {

constexpr uint16_t HDR_REC_OFFSET = 14;
constexpr uint16_t HDR_USER_OFFSET = 120;
constexpr uint16_t HDR_MAP_OFFSET = 248;
constexpr uint16_t MAP_REC_OFFSET = 14;
constexpr unsigned HDR_NODE_SIZE_AT = 18;   // bthNodeSize in the header record
constexpr unsigned HDR_ATTRIBUTES_AT = 38;  // HFS Plus attributes in the header record

// The header node's free space begins after its map record, which takes
// all but 256 bytes of the node; a map node's after its one map record,
// which takes all but 20.
uint32_t header_free_offset(uint32_t size) {
    return size - 8;
}
uint32_t header_map_bytes(const BTree* tree) {
    return tree->node_size - 256;
}
uint32_t map_free_offset(uint32_t size) {
    return size - 6;
}
uint32_t map_node_bytes(const BTree* tree) {
    return tree->node_size - 20;
}

bool map_bit(const BTree* tree, uint32_t n) {
    return n / 8 < tree->map.size() && (tree->map[n / 8] & (0x80 >> (n % 8)));
}

// Index of the map node whose part of the map holds byte `byte`: 0 for
// the first map node; below 0 for the header's part.
int64_t map_node_of(const BTree* tree, uint32_t byte) {
    const uint32_t head = header_map_bytes(tree);
    return (int64_t{byte} - head) / map_node_bytes(tree) - (byte < head);
}

void set_map_bit(BTree* tree, uint32_t n, bool on) {
    unsigned char bit = static_cast<unsigned char>(0x80 >> (n % 8));
    if (on)
        tree->map[n / 8] |= bit;
    else
        tree->map[n / 8] &= static_cast<unsigned char>(~bit);
    int64_t k = map_node_of(tree, n / 8);
    if (k >= 0 && k < MAP_NODES_KEPT) tree->map_changed |= uint64_t{1} << k;
    if (!on && n / 8 < tree->map_full) tree->map_full = n / 8;
}

// The tree as damage messages name it.
const char* tree_name(const BTree* tree) {
    return tree->keys ? tree->keys->name : "b*-tree";
}

uint16_t word_at(const unsigned char* p) {
    return static_cast<uint16_t>(get_word(p));
}

// Offsets start at 14, increase, and end before the offset table: null,
// or what is wrong. The table's entry i is 2i bytes below its first.
const char* offsets_damage(const Node* node) {
    const unsigned n = node->ndNRecs;
    const unsigned char* entry = node->bytes.table();
    unsigned prev = word_at(entry);
    if (prev != NODE_DESCRIPTOR_SIZE) return "bad b*-tree record offsets";
    for (unsigned i = 0; i < n; i++) {
        entry -= 2;
        unsigned off = word_at(entry);
        if (off <= prev) return "bad b*-tree record offsets";
        prev = off;
    }
    if (prev > node->size() - 2 * (n + 1)) return "bad b*-tree record offsets";
    return nullptr;
}

// What is wrong with a record of node, len bytes at rec whose key length
// field is `Width` bytes: its key length outside the tree's bounds or
// running past the record, or its data too short for the record; null
// when nothing is. A record holds at least one byte and the offset table
// follows it, so that a 2-byte length field is read within the node even
// where it runs past the record.
template <unsigned Width>
const char* record_damage(const Node* node, const unsigned char* rec, unsigned len) {
    const BTree* tree = node->tree;
    const BTreeKeys* keys = tree->keys;
    unsigned klen = Width == 1 ? rec[0] : word_at(rec);
    if (keys && (klen < keys->min_key_length || klen > tree->max_key_length))
        return "bad b*-tree key length";
    if (klen + Width > len) return "bad b*-tree key length";
    unsigned data = (Width + klen + 1) & ~1u;
    unsigned need = 0;
    if (node->ndType == ND_INDEX_NODE)
        need = 4;
    else if (keys)
        need = keys->leaf_minimum(rec + data, data < len ? len - data : 0);
    if (data + need > len) return "b*-tree record too short";
    return nullptr;
}

// What is wrong with the first record of node that something is wrong
// with, or null; its offsets are checked already: each record ends where
// the next begins.
template <unsigned Width>
const char* records_damage(const Node* node) {
    const unsigned char* data = node->data();
    const unsigned char* entry = node->bytes.table();
    unsigned at = word_at(entry);
    for (int i = 0; i < node->ndNRecs; i++) {
        entry -= 2;
        unsigned end = word_at(entry);
        if (const char* damage = record_damage<Width>(node, data + at, end - at)) return damage;
        at = end;
    }
    return nullptr;
}

// Checks an index or leaf node's offsets, then its records: success, or the
// damage. Header and map nodes are checked against their exact shape where
// they are used; other kinds hold no records anyone reads.
Status check_node(const Node* node) {
    if (node->ndType != ND_INDEX_NODE && node->ndType != ND_LEAF_NODE) return {};
    const char* damage = offsets_damage(node);
    if (!damage)
        damage =
            key_length_size(node->tree) == 1 ? records_damage<1>(node) : records_damage<2>(node);
    return damage ? node_damage(node, damage) : Status();
}

// Flattened: the descriptor is decoded at every read, and its few loads
// stay inline whatever the rest of the program leaves of the inlining.
[[gnu::flatten]] void decode_descriptor(Node* node) {
    const unsigned char* p = node->data();
    fetch_long(&p, &node->ndFLink);
    fetch_long(&p, &node->ndBLink);
    fetch_byte(&p, &node->ndType);
    fetch_byte(&p, &node->ndNHeight);
    fetch_word(&p, &node->ndNRecs);
    fetch_word(&p, &node->ndResv2);
}

// The descriptor's fields into the node's bytes; its offset table is
// there already.
void encode_descriptor(Node* node) {
    unsigned char* p = node->data();
    store_long(&p, node->ndFLink);
    store_long(&p, node->ndBLink);
    store_byte(&p, static_cast<uint8_t>(node->ndType));
    store_byte(&p, node->ndNHeight);
    store_word(&p, node->ndNRecs);
    store_word(&p, node->ndResv2);
}

void decode_header(BTree* tree) {
    const unsigned char* p = tree->header_node.data() + HDR_REC_OFFSET;
    BTHdrRec& h = tree->hdr;
    fetch_word(&p, &h.bthDepth);
    fetch_long(&p, &h.bthRoot);
    fetch_long(&p, &h.bthNRecs);
    fetch_long(&p, &h.bthFNode);
    fetch_long(&p, &h.bthLNode);
    fetch_word(&p, &h.bthNodeSize);
    fetch_word(&p, &h.bthKeyLen);
    fetch_long(&p, &h.bthNNodes);
    fetch_long(&p, &h.bthFree);
    memcpy(h.bthResv, p, sizeof h.bthResv);
}

void encode_header(BTree* tree) {
    unsigned char* p = tree->header_node.data() + record_offset(&tree->header_node, 0);
    const BTHdrRec& h = tree->hdr;
    store_word(&p, h.bthDepth);
    store_long(&p, h.bthRoot);
    store_long(&p, h.bthNRecs);
    store_long(&p, h.bthFNode);
    store_long(&p, h.bthLNode);
    store_word(&p, h.bthNodeSize);
    store_word(&p, h.bthKeyLen);
    store_long(&p, h.bthNNodes);
    store_long(&p, h.bthFree);
    memcpy(p, h.bthResv, sizeof h.bthResv);
}

bool header_shape(const Node* node) {
    return node->ndType == ND_HDR_NODE && node->ndNRecs == 3 &&
           record_offset(node, 0) == HDR_REC_OFFSET && record_offset(node, 1) == HDR_USER_OFFSET &&
           record_offset(node, 2) == HDR_MAP_OFFSET &&
           record_offset(node, 3) == header_free_offset(node->size());
}

// The header's longest key fits the tree's kind: no shorter than the
// fixed part of its keys, no longer than their longest.
bool key_length_fits(const BTree* tree) {
    const BTreeKeys* keys = tree->keys;
    return !keys || (tree->hdr.bthKeyLen >= keys->min_key_length &&
                     tree->hdr.bthKeyLen <= keys->key_length_limit);
}

// A kind of 2-byte key lengths needs a header that says it has them; HFS's
// trees keep bthResv reserved, and it is not looked at.
bool key_width_fits(const BTree* tree) {
    if (key_length_size(tree) == HFS_KEY_LENGTH_SIZE) return true;
    const unsigned char* rec = tree->header_node.data() + HDR_REC_OFFSET;
    return static_cast<uint32_t>(get_long(rec + HDR_ATTRIBUTES_AT)) & BT_BIG_KEYS;
}

bool map_shape(const Node* node) {
    return node->ndType == ND_MAP_NODE && node->ndNRecs == 1 &&
           record_offset(node, 0) == MAP_REC_OFFSET &&
           record_offset(node, 1) == map_free_offset(node->size());
}

// read_node without the record checks of index and leaf nodes: for the
// header and map nodes, whose exact shape the caller checks instead; up to
// `most` of the nodes that follow come into the cache with it. Success, or
// the failure (EIO: nonexistent or unallocated node, too many records; or
// the I/O's).
Status read_unchecked(Node* node, uint32_t most = READ_AHEAD_NODES) {
    BTree* tree = node->tree;
    if (node->nnum != 0 && node->nnum >= tree->hdr.bthNNodes)
        return node_damage(node, "read nonexistent b*-tree node");
    if (!tree->map.empty() && !map_bit(tree, node->nnum))
        return node_damage(node, "read unallocated b*-tree node");
    if (!node->bytes.resize(tree->node_size)) return Status::failure(nullptr, ENOMEM);
    // The nodes that follow on the medium come in with this one: a walk along
    // a level or a search nearby then finds them cached.
    uint32_t ahead =
        tree->hdr.bthNNodes > node->nnum + 1 ? tree->hdr.bthNNodes - node->nnum - 1 : 0;
    if (Status s = tree->store->read(tree, node->nnum, node->data(), std::min(ahead, most));
        !s.ok())
        return s;
    decode_descriptor(node);
    // A node of any size may hold HFS's 35 records: the division is needed
    // only past them.
    if (node->ndNRecs > HFS_NODE_MAX_RECORDS && node->ndNRecs > node_max_records(node->size()))
        return node_damage(node, "too many b*-tree node records");
    node->rnum = -1;
    return {};
}

// Reads map node n of a chain: success, or the failure. Its back link is
// written but not relied on: other writers may leave it 0. The nodes after
// a map node are no more likely to be wanted than any others: a large tree
// has many map nodes, each read alone.
Status read_map_node(Node* node, BTree* tree, uint32_t n) {
    node->tree = tree;
    node->nnum = n;
    if (Status s = read_unchecked(node, 0); !s.ok()) return s;
    if (!map_shape(node)) return node_damage(node, "malformed b*-tree map node");
    return {};
}

// Tells the tree's owner that the map byte holding node n's bit is about to
// change: success, or the owner's failure.
Status before_map_change(BTree* tree, uint32_t n) {
    return tree->store->map_changing ? tree->store->map_changing(tree, n / 8) : Status();
}

// Grows the tree's map by one map node's worth of zero bytes: success, or
// ENOMEM.
Status grow_map(BTree* tree) {
    try {
        tree->map.resize(tree->map.size() + map_node_bytes(tree));
    } catch (const std::bad_alloc&) {
        return Status::failure(nullptr, ENOMEM);
    }
    return {};
}

// Appends count bytes from `from` to map: success, or ENOMEM.
Status append_map(std::vector<unsigned char>* map, const unsigned char* from, uint32_t count) {
    try {
        map->insert(map->end(), from, from + count);
    } catch (const std::bad_alloc&) {
        return Status::failure(nullptr, ENOMEM);
    }
    return {};
}

// Reads the map: the header's part and every map node's of the chain:
// success, or the failure (EIO malformed or truncated chain, ENOMEM, I/O).
// The map is installed only when complete, so that the map nodes are read
// without the allocation check.
Status load_map(BTree* tree) {
    const uint32_t head = header_map_bytes(tree), per = map_node_bytes(tree);
    // Room for the map nodes that the tree's nodes need, taken at once; a
    // chain that is longer still grows the map.
    uint64_t beyond = tree->hdr.bthNNodes > head * 8 ? tree->hdr.bthNNodes - head * 8 : 0;
    uint64_t room = head + (beyond + per * 8 - 1) / (per * 8) * per;
    std::vector<unsigned char> map;
    try {
        map.reserve(room);
    } catch (const std::bad_alloc&) {
        return Status::failure(nullptr, ENOMEM);
    }
    if (Status s = append_map(&map, tree->header_node.data() + HDR_MAP_OFFSET, head); !s.ok())
        return s;
    Node node;
    uint32_t count = 0;
    for (uint32_t n = tree->header_node.ndFLink; n != 0; n = node.ndFLink) {
        if (++count > tree->hdr.bthNNodes)
            return Status::damage("malformed b*-tree map node").at(tree_name(tree), n);
        if (Status s = read_map_node(&node, tree, n); !s.ok()) return s;
        if (Status s = append_map(&map, node.data() + MAP_REC_OFFSET, per); !s.ok()) return s;
        if (count <= MAP_NODES_KEPT) tree->map_nodes[count - 1] = n;
    }
    if (map.size() * 8 < tree->hdr.bthNNodes)
        return node_damage(&tree->header_node, "truncated b*-tree map");
    tree->map = std::move(map);
    tree->map_changed = 0;
    tree->map_full = 0;
    return {};
}

// Finds the last map node of the chain into last, its number into prev (0
// when the chain is empty): success, or the failure.
Status find_last_map_node(BTree* tree, Node* last, uint32_t* prev) {
    uint32_t count = 0;
    *prev = 0;
    for (uint32_t n = tree->header_node.ndFLink; n != 0; n = last->ndFLink) {
        if (++count > tree->hdr.bthNNodes)
            return Status::damage("malformed b*-tree map node").at(tree_name(tree), n);
        if (Status s = read_map_node(last, tree, n); !s.ok()) return s;
        *prev = n;
    }
    return {};
}

// Appends the freshly allocated map node `node` after `last` (number prev, 0
// for an empty chain): success, or the failure.
Status link_map_node(BTree* tree, Node* node, Node* last, uint32_t prev) {
    if (prev == 0) {
        tree->header_node.ndFLink = node->nnum;
    } else {
        last->ndFLink = node->nnum;
        if (Status s = write_node(last); !s.ok()) return s;
    }
    node->ndBLink = prev;
    node->ndNRecs = 1;
    set_record_offset(node, 1, map_free_offset(node->size()));
    // The map has grown by this node's part already.
    int64_t k = map_node_of(tree, static_cast<uint32_t>(tree->map.size() - 1));
    if (k < MAP_NODES_KEPT) {
        tree->map_nodes[k] = node->nnum;
        tree->map_changed |= uint64_t{1} << k;
    }
    return write_node(node);
}

// Adds map nodes while the map covers fewer nodes than the tree has:
// success, or the failure (EIO, ENOMEM, I/O). The chain is walked once;
// each new node then becomes the last.
Status extend_map(BTree* tree) {
    if (tree->map.size() * 8 >= tree->hdr.bthNNodes) return {};
    Node last;
    uint32_t prev;
    if (Status s = find_last_map_node(tree, &last, &prev); !s.ok()) return s;
    while (tree->map.size() * 8 < tree->hdr.bthNNodes) {
        if (Status s = grow_map(tree); !s.ok()) return s;
        Node node;
        init_node(&node, tree, ND_MAP_NODE, 0);
        if (Status s = allocate_node(&node); !s.ok()) return s;
        if (Status s = link_map_node(tree, &node, &last, prev); !s.ok()) return s;
        last = node;
        prev = node.nnum;
    }
    return {};
}

}  // namespace

bool NodeBytes::resize_large(uint32_t size) {
    if (large_.size() != size) {
        try {
            large_.resize(size);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    size_ = size;
    data_ = large_.data();
    table_ = data_ + size - 2;
    return true;
}

void NodeBytes::copy(const NodeBytes& other) {
    if (other.size_ > HFS_NODE_SIZE) {
        large_ = other.large_;  // a failure throws, as a vector's copy does
        data_ = large_.data();
    } else {
        memcpy(small_, other.small_, sizeof small_);
        data_ = small_;
    }
    size_ = other.size_;
    table_ = other.table_ ? data_ + size_ - 2 : nullptr;
}

Status node_damage(const Node* node, const char* message) {
    return Status::damage(message).at(tree_name(node->tree), node->nnum);
}

Status btree_read_only() {
    return Status::failure("b*-tree of this node size or key length width is read-only", EROFS);
}

// Success, or the failure (EIO: nonexistent, unallocated or malformed
// node; or the I/O's).
Status read_node(Node* node, uint32_t ahead) {
    if (Status s = read_unchecked(node, ahead); !s.ok()) return s;
    return check_node(node);
}

// Success, or the failure (EROFS; EIO: nonexistent or unallocated node,
// too many records; or the I/O's).
Status write_node(Node* node) {
    BTree* tree = node->tree;
    if (!btree_writable(tree)) return btree_read_only();
    if (node->nnum != 0 && node->nnum >= tree->hdr.bthNNodes)
        return node_damage(node, "write nonexistent b*-tree node");
    if (!tree->map.empty() && !map_bit(tree, node->nnum))
        return node_damage(node, "write unallocated b*-tree node");
    if (node->ndNRecs > node_max_records(node->size()))
        return node_damage(node, "too many b*-tree node records");
    encode_descriptor(node);
    return tree->store->write(tree, node->nnum, node->data());
}

namespace {

// Takes the header's bthNodeSize, read in the first 512 bytes of the header
// node, for the tree's node size, and reads the whole header node again
// when it is larger: success, or the failure (EIO "bad b*-tree node size",
// or the read's). A kind of one node size keeps its 512 bytes: its header
// is judged at that size, and a size other than its own refused after.
Status take_node_size(BTree* tree) {
    Node* hn = &tree->header_node;
    const unsigned size = word_at(hn->data() + HDR_REC_OFFSET + HDR_NODE_SIZE_AT);
    if (size < BTREE_NODE_SIZE_MIN || size > BTREE_NODE_SIZE_MAX || (size & (size - 1)) != 0)
        return node_damage(hn, "bad b*-tree node size");
    if (size == tree->node_size || (tree->keys && tree->keys->node_size != 0)) return {};
    tree->node_size = size;
    return read_unchecked(hn);
}

}  // namespace

// Success, or the failure (EIO bad node size, malformed header (its key
// length too) or map, EINVAL node size, ENOMEM).
Status open_btree(BTree* tree) {
    Node* hn = &tree->header_node;
    hn->tree = tree;
    hn->nnum = 0;
    tree->map = std::vector<unsigned char>();
    tree->node_size = BTREE_NODE_SIZE_MIN;
    tree->key_width = tree->keys ? tree->keys->key_length_size : HFS_KEY_LENGTH_SIZE;
    if (Status s = read_unchecked(hn); !s.ok()) return s;
    if (Status s = take_node_size(tree); !s.ok()) return s;
    if (!header_shape(hn)) return node_damage(hn, "malformed b*-tree header node");
    decode_header(tree);
    if (tree->keys && tree->keys->node_size != 0 && tree->hdr.bthNodeSize != tree->keys->node_size)
        return Status::failure("unsupported b*-tree node size", EINVAL);
    if (!key_length_fits(tree) || !key_width_fits(tree))
        return node_damage(hn, "malformed b*-tree header node");
    tree->max_key_length = tree->hdr.bthKeyLen;
    if (tree->hdr.bthNNodes > tree->store->capacity(tree) ||
        tree->hdr.bthFree > tree->hdr.bthNNodes)
        return node_damage(hn, "b*-tree node count exceeds its file");
    if (Status s = load_map(tree); !s.ok()) return s;
    tree->flags = 0;
    return {};
}

// Success, or the failure (EROFS; EIO malformed or truncated map chain; or
// the I/O's).
Status write_btree_header(BTree* tree) {
    Node* hn = &tree->header_node;
    const uint32_t head = header_map_bytes(tree), per = map_node_bytes(tree);
    if (!btree_writable(tree)) return btree_read_only();
    if (tree->map.size() < head) return node_damage(hn, "truncated b*-tree map");
    encode_header(tree);
    memcpy(hn->data() + HDR_MAP_OFFSET, tree->map.data(), head);
    if (Status s = write_node(hn); !s.ok()) return s;
    // A large tree has many map nodes, and a run changes few of them: those
    // known by number are read only when their part changed.
    const bool kept = tree->map.size() - head <= MAP_NODES_KEPT * per;
    Node node;
    uint32_t n = hn->ndFLink;
    for (size_t off = head, k = 0; off < tree->map.size(); off += per, k++) {
        if (kept) {
            if (!(tree->map_changed >> k & 1)) continue;
            n = tree->map_nodes[k];
        }
        if (n == 0) return node_damage(hn, "truncated b*-tree map");
        if (Status s = read_map_node(&node, tree, n); !s.ok()) return s;
        unsigned char* part = node.data() + MAP_REC_OFFSET;
        if (memcmp(part, tree->map.data() + off, per) != 0) {
            memcpy(part, tree->map.data() + off, per);
            if (Status s = write_node(&node); !s.ok()) return s;
        }
        n = node.ndFLink;
    }
    tree->map_changed = 0;
    tree->flags &= ~BT_UPDATE_HDR;
    return {};
}

BTreeState btree_state(const BTree* tree) {
    return {tree->hdr,       tree->header_node.ndFLink, tree->map.size(),
            tree->map_nodes, tree->map_changed,         tree->map_full,
            tree->flags};
}

void restore_btree_state(BTree* tree, const BTreeState& state) {
    tree->hdr = state.hdr;
    tree->header_node.ndFLink = state.map_chain;
    if (tree->map.size() > state.map_length) tree->map.resize(state.map_length);
    tree->map_nodes = state.map_nodes;
    tree->map_changed = state.map_changed;
    tree->map_full = state.map_full;
    tree->flags = state.flags;
}

void init_node(Node* node, BTree* tree, int type, int height) {
    node->tree = tree;
    node->nnum = NODE_UNALLOCATED;
    node->ndFLink = 0;
    node->ndBLink = 0;
    node->ndType = static_cast<int8_t>(type);
    node->ndNHeight = static_cast<uint8_t>(height);
    node->ndNRecs = 0;
    node->ndResv2 = 0;
    node->rnum = -1;
    // Only HFS's 512-byte nodes are written: a larger one whose memory
    // cannot be had stays at 512 bytes, and writing it is refused anyway.
    if (!node->bytes.resize(tree->node_size)) node->bytes.resize(HFS_NODE_SIZE);
    memset(node->data(), 0, node->size());
    set_record_offset(node, 0, NODE_DESCRIPTOR_SIZE);
}

// Success, or ENOMEM.
Status create_btree(BTree* tree, uint16_t key_len) {
    tree->node_size = HFS_NODE_SIZE;
    tree->key_width = HFS_KEY_LENGTH_SIZE;
    Node* h = &tree->header_node;
    init_node(h, tree, ND_HDR_NODE, 0);
    h->nnum = 0;
    h->ndNRecs = 3;
    set_record_offset(h, 1, HDR_USER_OFFSET);
    set_record_offset(h, 2, HDR_MAP_OFFSET);
    set_record_offset(h, 3, header_free_offset(h->size()));
    memset(&tree->hdr, 0, sizeof tree->hdr);
    tree->hdr.bthNodeSize = HFS_NODE_SIZE;
    tree->hdr.bthKeyLen = key_len;
    tree->max_key_length = key_len;
    try {
        tree->map.assign(header_map_bytes(tree), 0);
    } catch (const std::bad_alloc&) {
        return Status::failure(nullptr, ENOMEM);
    }
    tree->map[0] = 0x80;  // node 0, the header
    tree->map_changed = 0;
    tree->map_full = 0;
    tree->flags = BT_UPDATE_HDR;
    return {};
}

namespace {

// The first of the map's first `bytes` bytes that has a node not in use
// (bytes when none has), from map_full on, a chunk at a time: a large
// tree's map is long, and its free nodes mostly lie at its end.
uint32_t first_open_byte(const BTree* tree, uint32_t bytes) {
    static constexpr uint32_t CHUNK = 256;
    static const std::array<unsigned char, CHUNK> full = [] {
        std::array<unsigned char, CHUNK> a;
        a.fill(0xFF);
        return a;
    }();
    uint32_t byte = std::min(tree->map_full, bytes);
    while (byte + CHUNK <= bytes && memcmp(tree->map.data() + byte, full.data(), CHUNK) == 0)
        byte += CHUNK;
    while (byte < bytes && tree->map[byte] == 0xFF) ++byte;
    return byte;
}

}  // namespace

// Success with nnum set, or EIO "b*-tree full" / "free b*-tree node not found".
Status allocate_node(Node* node) {
    BTree* tree = node->tree;
    if (tree->hdr.bthFree == 0) return Status::damage("b*-tree full");
    uint32_t limit = tree->hdr.bthNNodes;
    auto bytes =
        static_cast<uint32_t>(std::min<uint64_t>((uint64_t{limit} + 7) / 8, tree->map.size()));
    for (uint32_t byte = first_open_byte(tree, bytes); byte < bytes; byte++) {
        if (tree->map[byte] == 0xFF) continue;
        for (uint32_t n = byte * 8; n < byte * 8 + 8 && n < limit; n++) {
            if (map_bit(tree, n)) continue;
            if (Status s = before_map_change(tree, n); !s.ok()) return s;
            tree->map_full = byte;
            set_map_bit(tree, n, true);
            node->nnum = n;
            tree->hdr.bthFree--;
            tree->flags |= BT_UPDATE_HDR;
            return {};
        }
    }
    return Status::damage("free b*-tree node not found");
}

// Success, or the failure (EROFS, the I/O's). A freed node is erased, as
// checkers expect of unused nodes.
Status free_node(Node* node) {
    BTree* tree = node->tree;
    if (!btree_writable(tree)) return btree_read_only();
    if (map_bit(tree, node->nnum)) {
        if (Status s = before_map_change(tree, node->nnum); !s.ok()) return s;
        unsigned char zeros[HFS_NODE_SIZE] = {};
        if (Status s = tree->store->write(tree, node->nnum, zeros); !s.ok()) return s;
        set_map_bit(tree, node->nnum, false);
        tree->hdr.bthFree++;
    }
    tree->flags |= BT_UPDATE_HDR;
    return {};
}

// Success, or the failure with the nodes and clumps already added kept.
Status reserve_btree_nodes(BTree* tree, unsigned k) {
    if (!btree_writable(tree)) return btree_read_only();
    // Keep growing: one growth may give fewer nodes than k insertions need.
    while (tree->hdr.bthFree < static_cast<uint64_t>(k) * (tree->hdr.bthDepth + 1u)) {
        Result<uint32_t> added = tree->store->grow(tree);
        if (!added.ok()) return added.status();
        tree->hdr.bthNNodes += *added;
        tree->hdr.bthFree += *added;
        tree->flags |= BT_UPDATE_HDR;
        if (Status s = extend_map(tree); !s.ok()) return s;
    }
    return {};
}

namespace {

// search_node for keys whose length field is Width bytes: a key length of 0
// marks a record being taken out.
template <unsigned Width>
bool search_records(Node* node, const unsigned char* key) {
    const unsigned char* data = node->data();
    const unsigned char* entry = node->bytes.table() + 2 - 2 * node->ndNRecs;
    const KeyCompare compare = node->tree->compare;
    for (int i = node->ndNRecs - 1; i >= 0; i--, entry += 2) {
        const unsigned char* rec = data + word_at(entry);
        if ((Width == 1 ? rec[0] : word_at(rec)) == 0) continue;
        int c = compare(rec, key);
        if (c <= 0) {
            node->rnum = i;
            return c == 0;
        }
    }
    node->rnum = -1;
    return false;
}

}  // namespace

bool search_node(Node* node, const unsigned char* key) {
    if (key_length_size(node->tree) == 1) return search_records<1>(node, key);
    return search_records<2>(node, key);
}

void insert_record(Node* node, const unsigned char* record, unsigned length) {
    int n = node->ndNRecs, i = node->rnum + 1;
    unsigned char* data = node->data();
    const unsigned at = record_offset(node, i);
    memmove(data + at + length, data + at, record_offset(node, n) - at);
    for (int j = n + 1; j > i; j--) set_record_offset(node, j, record_offset(node, j - 1) + length);
    node->ndNRecs++;
    memcpy(data + at, record, length);
}

// The offsets are rewritten in place: entry `kept` is written only once
// entries up to i + 1 >= kept have been read.
void compact_node(Node* node) {
    unsigned char* data = node->data();
    unsigned to = NODE_DESCRIPTOR_SIZE;
    int kept = 0;
    for (int i = 0; i < node->ndNRecs; i++) {
        const unsigned at = record_offset(node, i), len = record_offset(node, i + 1) - at;
        if (record_key_length(node->tree, data + at) == 0) continue;
        memmove(data + to, data + at, len);
        set_record_offset(node, kept++, to);
        to += len;
    }
    set_record_offset(node, kept, to);
    node->ndNRecs = static_cast<uint16_t>(kept);
}

unsigned node_free_space(const Node* node) {
    unsigned used = 2 * (node->ndNRecs + 1u) + record_offset(node, node->ndNRecs);
    return used >= node->size() ? 0 : node->size() - used;
}

bool record_fits(const Node* node, unsigned length) {
    return node->ndNRecs < node_max_records(node->size()) && length + 2 <= node_free_space(node);
}

// true moved, false end of chain, or the failure (EIO on a chain that
// loops or breaks).
Result<bool> next_node(Node* node, uint32_t* steps) {
    if (node->ndFLink == 0) return false;
    if (++*steps > node->tree->hdr.bthNNodes) return node_damage(node, "b*-tree node chain loops");
    uint32_t prev = node->nnum;
    int8_t type = node->ndType;
    uint8_t height = node->ndNHeight;
    node->nnum = node->ndFLink;
    if (Status s = read_node(node); !s.ok()) return s;
    if (node->ndType != type || node->ndNHeight != height || node->ndBLink != prev)
        return node_damage(node, "broken b*-tree node chain");
    return true;
}

}  // namespace quivane
