// B*-tree nodes, the header node, the node map and its chain of map nodes.
//
// Node (512 bytes, big-endian; node n is block n of the tree file):
//   0    4  ndFLink    next node of the same level (0 = none)
//   4    4  ndBLink    previous node of the same level (0 = none)
//   8    1  ndType     0 index, 1 header, 2 map, 0xFF leaf
//   9    1  ndNHeight  leaves 1, parents 2, ...; 0 for header and map
//   10   2  ndNRecs    at most 35
//   12   2  ndResv2
//   14   ..            records, packed upward in key order
//   510-2i  2          offset of record i; entry ndNRecs = free space
//
// Header node (node 0): 3 records at 14, 120, 248, free space at 504.
//   record 0 (106 bytes), the header record:
//     0 2 bthDepth  2 4 bthRoot  6 4 bthNRecs  10 4 bthFNode  14 4 bthLNode
//     18 2 bthNodeSize  20 2 bthKeyLen  22 4 bthNNodes  26 4 bthFree
//     30 76 bthResv
//   record 1 (128 bytes): kept as read
//   record 2 (256 bytes): node map, nodes 0..2047
// Map node (type 2): one record at 14, free space at 506: 492 map bytes,
// 3936 nodes. Chain from the header's ndFLink through ndFLink; ndBLink
// names the previous map node.
// Node map: bit 0x80 >> (n % 8) of byte n / 8 set = node n in use.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hfs/btree/btree.h"
#include "hfs/format/records.h"
#include "util/codec.h"

namespace quivane {

namespace {

constexpr uint16_t HDR_REC_OFFSET = 14;
constexpr uint16_t HDR_MAP_OFFSET = 248;
constexpr uint16_t HDR_FREE_OFFSET = 504;
constexpr uint32_t HDR_MAP_BYTES = 256;
constexpr uint16_t MAP_REC_OFFSET = 14;
constexpr uint16_t MAP_FREE_OFFSET = 506;
constexpr uint32_t MAP_NODE_BYTES = 492;

bool map_bit(const BTree* tree, uint32_t n) {
    return n / 8 < tree->map_size && (tree->map[n / 8] & (0x80 >> (n % 8)));
}

// Index of the map node whose part of the map holds byte `byte`: 0 for
// the first map node; below 0 for the header's part.
int64_t map_node_of(uint32_t byte) {
    return (int64_t{byte} - HDR_MAP_BYTES) / MAP_NODE_BYTES - (byte < HDR_MAP_BYTES);
}

void set_map_bit(BTree* tree, uint32_t n, bool on) {
    unsigned char bit = static_cast<unsigned char>(0x80 >> (n % 8));
    if (on)
        tree->map[n / 8] |= bit;
    else
        tree->map[n / 8] &= static_cast<unsigned char>(~bit);
    int64_t k = map_node_of(n / 8);
    if (k >= 0 && k < MAP_NODES_KEPT) tree->map_changed |= uint64_t{1} << k;
    if (!on && n / 8 < tree->map_full) tree->map_full = n / 8;
}

// The tree as damage messages name it.
const char* tree_name(const BTree* tree) {
    return tree->keys ? tree->keys->name : "b*-tree";
}

// Offsets start at 14, increase, and end before the offset table: success,
// or EIO "bad b*-tree record offsets".
Status check_offsets(const Node* node) {
    unsigned n = node->ndNRecs;
    if (node->roff[0] != 14) return node_damage(node, "bad b*-tree record offsets");
    for (unsigned i = 0; i < n; i++)
        if (node->roff[i + 1] <= node->roff[i])
            return node_damage(node, "bad b*-tree record offsets");
    if (node->roff[n] > NODE_SIZE - 2 * (n + 1))
        return node_damage(node, "bad b*-tree record offsets");
    return {};
}

// Key length fits the record and the tree; the data fits behind the key:
// success, or the damage.
Status check_record(const Node* node, int i) {
    const BTree* tree = node->tree;
    const unsigned char* rec = node_record(node, i);
    unsigned len = node_record_length(node, i);
    const BTreeKeys* keys = tree->keys;
    unsigned klen = rec[0];
    if (keys && (klen < keys->min_key_length || klen > tree->max_key_length))
        return node_damage(node, "bad b*-tree key length");
    if (klen + 1 > len) return node_damage(node, "bad b*-tree key length");
    unsigned data = record_data_offset(rec);
    unsigned need = 0;
    if (node->ndType == ND_INDEX_NODE)
        need = 4;
    else if (keys)
        need = keys->leaf_minimum(rec + data, data < len ? len - data : 0);
    if (data + need > len) return node_damage(node, "b*-tree record too short");
    return {};
}

// Checks an index or leaf node's offsets and records: success, or the
// damage. Header and map nodes are checked against their exact shape where
// they are used; other kinds hold no records anyone reads.
Status check_node(const Node* node) {
    if (node->ndType != ND_INDEX_NODE && node->ndType != ND_LEAF_NODE) return {};
    if (Status s = check_offsets(node); !s.ok()) return s;
    for (int i = 0; i < node->ndNRecs; i++)
        if (Status s = check_record(node, i); !s.ok()) return s;
    return {};
}

void decode_descriptor(Node* node) {
    const unsigned char* p = node->data;
    fetch_long(&p, &node->ndFLink);
    fetch_long(&p, &node->ndBLink);
    fetch_byte(&p, &node->ndType);
    fetch_byte(&p, &node->ndNHeight);
    fetch_word(&p, &node->ndNRecs);
    fetch_word(&p, &node->ndResv2);
}

void encode_node(Node* node) {
    unsigned char* p = node->data;
    store_long(&p, node->ndFLink);
    store_long(&p, node->ndBLink);
    store_byte(&p, static_cast<uint8_t>(node->ndType));
    store_byte(&p, node->ndNHeight);
    store_word(&p, node->ndNRecs);
    store_word(&p, node->ndResv2);
    for (unsigned i = 0; i <= node->ndNRecs; i++) put_word(node->data + 510 - 2 * i, node->roff[i]);
}

void decode_header(BTree* tree) {
    const unsigned char* p = tree->header_node.data + HDR_REC_OFFSET;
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
    unsigned char* p = tree->header_node.data + tree->header_node.roff[0];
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
    return node->ndType == ND_HDR_NODE && node->ndNRecs == 3 && node->roff[0] == HDR_REC_OFFSET &&
           node->roff[1] == 120 && node->roff[2] == HDR_MAP_OFFSET &&
           node->roff[3] == HDR_FREE_OFFSET;
}

// The header's longest key fits the tree's kind: no shorter than the
// fixed part of its keys, no longer than their longest.
bool key_length_fits(const BTree* tree) {
    const BTreeKeys* keys = tree->keys;
    return !keys || (tree->hdr.bthKeyLen >= keys->min_key_length &&
                     tree->hdr.bthKeyLen <= keys->key_length_limit);
}

bool map_shape(const Node* node) {
    return node->ndType == ND_MAP_NODE && node->ndNRecs == 1 && node->roff[0] == MAP_REC_OFFSET &&
           node->roff[1] == MAP_FREE_OFFSET;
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
    if (tree->map && !map_bit(tree, node->nnum))
        return node_damage(node, "read unallocated b*-tree node");
    // The nodes that follow on the medium come in with this one: a walk along
    // a level or a search nearby then finds them cached.
    uint32_t ahead =
        tree->hdr.bthNNodes > node->nnum + 1 ? tree->hdr.bthNNodes - node->nnum - 1 : 0;
    if (Status s = tree->store->read(tree, node->nnum, node->data, std::min(ahead, most)); !s.ok())
        return s;
    decode_descriptor(node);
    if (node->ndNRecs > NODE_MAX_RECORDS) return node_damage(node, "too many b*-tree node records");
    for (unsigned i = 0; i <= node->ndNRecs; i++)
        node->roff[i] = static_cast<uint16_t>(get_word(node->data + 510 - 2 * i));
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

// Grows a map by one map node's worth of zero bytes: success, or ENOMEM.
Status grow_map(unsigned char** map, uint32_t* size) {
    void* p = realloc(*map, *size + MAP_NODE_BYTES);
    if (!p) return Status::failure(nullptr, ENOMEM);
    *map = static_cast<unsigned char*>(p);
    memset(*map + *size, 0, MAP_NODE_BYTES);
    *size += MAP_NODE_BYTES;
    return {};
}

// Reads the map: the header's 256 bytes and every map node of the chain:
// success, or the failure (EIO malformed or truncated chain, ENOMEM, I/O).
// The map is installed only when complete, so that the map nodes are read
// without the allocation check.
Status load_map(BTree* tree) {
    // Room for the map nodes that the tree's nodes need, taken at once; a
    // chain that is longer still grows the map node by node.
    uint32_t size = HDR_MAP_BYTES;
    uint64_t beyond =
        tree->hdr.bthNNodes > HDR_MAP_BYTES * 8 ? tree->hdr.bthNNodes - HDR_MAP_BYTES * 8 : 0;
    uint64_t room =
        HDR_MAP_BYTES + (beyond + MAP_NODE_BYTES * 8 - 1) / (MAP_NODE_BYTES * 8) * MAP_NODE_BYTES;
    unsigned char* map = static_cast<unsigned char*>(malloc(room));
    if (!map) return Status::failure(nullptr, ENOMEM);
    memcpy(map, tree->header_node.data + HDR_MAP_OFFSET, HDR_MAP_BYTES);
    Node node;
    uint32_t count = 0;
    for (uint32_t n = tree->header_node.ndFLink; n != 0; n = node.ndFLink) {
        Status s;
        if (++count > tree->hdr.bthNNodes)
            s = Status::damage("malformed b*-tree map node").at(tree_name(tree), n);
        if (s.ok()) s = read_map_node(&node, tree, n);
        if (s.ok() && size + MAP_NODE_BYTES <= room) {
            size += MAP_NODE_BYTES;
        } else if (s.ok()) {
            s = grow_map(&map, &size);
            room = size;
        }
        if (!s.ok()) {
            free(map);
            return s;
        }
        memcpy(map + size - MAP_NODE_BYTES, node.data + MAP_REC_OFFSET, MAP_NODE_BYTES);
        if (count <= MAP_NODES_KEPT) tree->map_nodes[count - 1] = n;
    }
    if (size * 8 < tree->hdr.bthNNodes) {
        free(map);
        return node_damage(&tree->header_node, "truncated b*-tree map");
    }
    tree->map = map;
    tree->map_size = size;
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
    node->roff[1] = MAP_FREE_OFFSET;
    // The map has grown by this node's part already.
    int64_t k = map_node_of(tree->map_size - 1);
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
    if (tree->map_size * 8 >= tree->hdr.bthNNodes) return {};
    Node last;
    uint32_t prev;
    if (Status s = find_last_map_node(tree, &last, &prev); !s.ok()) return s;
    while (tree->map_size * 8 < tree->hdr.bthNNodes) {
        if (Status s = grow_map(&tree->map, &tree->map_size); !s.ok()) return s;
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

Status node_damage(const Node* node, const char* message) {
    return Status::damage(message).at(tree_name(node->tree), node->nnum);
}

// Success, or the failure (EIO: nonexistent, unallocated or malformed
// node; or the I/O's).
Status read_node(Node* node, uint32_t ahead) {
    if (Status s = read_unchecked(node, ahead); !s.ok()) return s;
    return check_node(node);
}

// Success, or the failure (EIO: nonexistent or unallocated node, too many
// records; or the I/O's).
Status write_node(Node* node) {
    BTree* tree = node->tree;
    if (node->nnum != 0 && node->nnum >= tree->hdr.bthNNodes)
        return node_damage(node, "write nonexistent b*-tree node");
    if (tree->map && !map_bit(tree, node->nnum))
        return node_damage(node, "write unallocated b*-tree node");
    if (node->ndNRecs > NODE_MAX_RECORDS) return node_damage(node, "too many b*-tree node records");
    encode_node(node);
    return tree->store->write(tree, node->nnum, node->data);
}

// Success, or the failure (EIO malformed header (its key length too) or
// map, EINVAL node size, ENOMEM).
Status open_btree(BTree* tree) {
    Node* hn = &tree->header_node;
    hn->tree = tree;
    hn->nnum = 0;
    free(tree->map);
    tree->map = nullptr;
    tree->map_size = 0;
    if (Status s = read_unchecked(hn); !s.ok()) return s;
    if (!header_shape(hn)) return node_damage(hn, "malformed b*-tree header node");
    decode_header(tree);
    if (tree->hdr.bthNodeSize != NODE_SIZE)
        return Status::failure("unsupported b*-tree node size", EINVAL);
    if (!key_length_fits(tree)) return node_damage(hn, "malformed b*-tree header node");
    tree->max_key_length = tree->hdr.bthKeyLen;
    if (tree->hdr.bthNNodes > tree->store->capacity(tree) ||
        tree->hdr.bthFree > tree->hdr.bthNNodes)
        return node_damage(hn, "b*-tree node count exceeds its file");
    if (Status s = load_map(tree); !s.ok()) return s;
    tree->flags = 0;
    return {};
}

// Success, or the failure (EIO malformed or truncated map chain; or the
// I/O's).
Status write_btree_header(BTree* tree) {
    Node* hn = &tree->header_node;
    encode_header(tree);
    memcpy(hn->data + HDR_MAP_OFFSET, tree->map, HDR_MAP_BYTES);
    if (Status s = write_node(hn); !s.ok()) return s;
    // A large tree has many map nodes, and a run changes few of them: those
    // known by number are read only when their part changed.
    const bool kept = tree->map_size - HDR_MAP_BYTES <= MAP_NODES_KEPT * MAP_NODE_BYTES;
    Node node;
    uint32_t n = hn->ndFLink;
    for (uint32_t off = HDR_MAP_BYTES, k = 0; off < tree->map_size; off += MAP_NODE_BYTES, k++) {
        if (kept) {
            if (!(tree->map_changed >> k & 1)) continue;
            n = tree->map_nodes[k];
        }
        if (n == 0) return node_damage(hn, "truncated b*-tree map");
        if (Status s = read_map_node(&node, tree, n); !s.ok()) return s;
        if (memcmp(node.data + MAP_REC_OFFSET, tree->map + off, MAP_NODE_BYTES) != 0) {
            memcpy(node.data + MAP_REC_OFFSET, tree->map + off, MAP_NODE_BYTES);
            if (Status s = write_node(&node); !s.ok()) return s;
        }
        n = node.ndFLink;
    }
    tree->map_changed = 0;
    tree->flags &= ~BT_UPDATE_HDR;
    return {};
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
    node->roff[0] = 14;
    memset(node->data, 0, sizeof node->data);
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
    while (byte + CHUNK <= bytes && memcmp(tree->map + byte, full.data(), CHUNK) == 0)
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
        static_cast<uint32_t>(std::min<uint64_t>((uint64_t{limit} + 7) / 8, tree->map_size));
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

// Success, or the failure (the I/O's). A freed node is erased, as checkers
// expect of unused nodes.
Status free_node(Node* node) {
    BTree* tree = node->tree;
    if (node->nnum < tree->map_size * 8 && map_bit(tree, node->nnum)) {
        if (Status s = before_map_change(tree, node->nnum); !s.ok()) return s;
        unsigned char zeros[NODE_SIZE] = {};
        if (Status s = tree->store->write(tree, node->nnum, zeros); !s.ok()) return s;
        set_map_bit(tree, node->nnum, false);
        tree->hdr.bthFree++;
    }
    tree->flags |= BT_UPDATE_HDR;
    return {};
}

// Success, or the failure with the nodes and clumps already added kept.
Status reserve_btree_nodes(BTree* tree, unsigned k) {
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

bool search_node(Node* node, const unsigned char* key) {
    for (int i = node->ndNRecs - 1; i >= 0; i--) {
        const unsigned char* rec = node_record(node, i);
        if (rec[0] == 0) continue;
        int c = node->tree->compare(rec, key);
        if (c <= 0) {
            node->rnum = i;
            return c == 0;
        }
    }
    node->rnum = -1;
    return false;
}

void insert_record(Node* node, const unsigned char* record, unsigned length) {
    int n = node->ndNRecs, i = node->rnum + 1;
    memmove(node->data + node->roff[i] + length, node->data + node->roff[i],
            node->roff[n] - node->roff[i]);
    for (int j = n + 1; j > i; j--)
        node->roff[j] = static_cast<uint16_t>(node->roff[j - 1] + length);
    node->ndNRecs++;
    memcpy(node->data + node->roff[i], record, length);
}

void compact_node(Node* node) {
    uint16_t to = 14;
    int kept = 0;
    for (int i = 0; i < node->ndNRecs; i++) {
        unsigned len = node_record_length(node, i);
        if (node->data[node->roff[i]] == 0) continue;
        memmove(node->data + to, node->data + node->roff[i], len);
        node->roff[kept++] = to;
        to = static_cast<uint16_t>(to + len);
    }
    node->roff[kept] = to;
    node->ndNRecs = static_cast<uint16_t>(kept);
}

unsigned node_free_space(const Node* node) {
    int used = 2 * (node->ndNRecs + 1) + node->roff[node->ndNRecs];
    return used >= NODE_SIZE ? 0 : static_cast<unsigned>(NODE_SIZE - used);
}

bool record_fits(const Node* node, unsigned length) {
    return node->ndNRecs < NODE_MAX_RECORDS && length + 2 <= node_free_space(node);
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
