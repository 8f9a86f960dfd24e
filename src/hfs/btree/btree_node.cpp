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
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hfs/io/block_cache.h"
#include "hfs/btree/btree.h"
#include "hfs/volume/volume_blocks.h"
#include "util/codec.h"
#include "hfs/volume/volume.h"

namespace {

constexpr uint16_t HDR_REC_OFFSET = 14;
constexpr uint16_t HDR_MAP_OFFSET = 248;
constexpr uint16_t HDR_FREE_OFFSET = 504;
constexpr uint32_t HDR_MAP_BYTES = 256;
constexpr uint16_t MAP_REC_OFFSET = 14;
constexpr uint16_t MAP_FREE_OFFSET = 506;
constexpr uint32_t MAP_NODE_BYTES = 492;
// Nodes read ahead with a node that is not cached.
constexpr uint32_t READ_AHEAD_NODES = 15;

bool map_bit(const BTree* tree, uint32_t n) {
    return n / 8 < tree->map_size && (tree->map[n / 8] & (0x80 >> (n % 8)));
}

void set_map_bit(BTree* tree, uint32_t n, bool on) {
    unsigned char bit = static_cast<unsigned char>(0x80 >> (n % 8));
    if (on)
        tree->map[n / 8] |= bit;
    else
        tree->map[n / 8] &= static_cast<unsigned char>(~bit);
}

bool is_extents_tree(const BTree* tree) { return tree->compare == compare_extent_keys; }
bool is_catalog_tree(const BTree* tree) { return tree->compare == compare_catalog_keys; }

// Offsets start at 14, increase, and end before the offset table: 0, or -1
// (EIO "bad b*-tree record offsets").
int check_offsets(const Node* node) {
    unsigned n = node->ndNRecs;
    if (node->roff[0] != 14) return fail_eio("bad b*-tree record offsets");
    for (unsigned i = 0; i < n; i++)
        if (node->roff[i + 1] <= node->roff[i]) return fail_eio("bad b*-tree record offsets");
    if (node->roff[n] > NODE_SIZE - 2 * (n + 1)) return fail_eio("bad b*-tree record offsets");
    return 0;
}

// Key length fits the record and the tree; the data fits behind the key:
// 0, or -1 (EIO).
int check_record(const Node* node, int i) {
    const BTree* tree = node->tree;
    const unsigned char* rec = node_record(node, i);
    unsigned len = node_record_length(node, i);
    unsigned klen = rec[0];
    if (is_extents_tree(tree) && klen != EXTENT_KEY_LENGTH) return fail_eio("bad b*-tree key length");
    if (is_catalog_tree(tree) && (klen < 6 || klen > CATALOG_KEY_MAX))
        return fail_eio("bad b*-tree key length");
    if (klen + 1 > len) return fail_eio("bad b*-tree key length");
    unsigned data = record_data_offset(rec);
    unsigned need = 0;
    if (node->ndType == ND_INDEX_NODE)
        need = 4;
    else if (is_extents_tree(tree))
        need = EXTENT_RECORD_SIZE;
    else if (is_catalog_tree(tree))
        need = data + 1 < len ? catalog_record_minimum(rec + data, len - data) : 2;
    if (data + need > len) return fail_eio("b*-tree record too short");
    return 0;
}

// Checks an index or leaf node's offsets and records: 0, or -1 (EIO).
// Header and map nodes are checked against their exact shape where they
// are used; other kinds hold no records anyone reads.
int check_node(const Node* node) {
    if (node->ndType != ND_INDEX_NODE && node->ndType != ND_LEAF_NODE) return 0;
    if (check_offsets(node) < 0) return -1;
    for (int i = 0; i < node->ndNRecs; i++)
        if (check_record(node, i) < 0) return -1;
    return 0;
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
           node->roff[1] == 120 && node->roff[2] == HDR_MAP_OFFSET && node->roff[3] == HDR_FREE_OFFSET;
}

bool map_shape(const Node* node) {
    return node->ndType == ND_MAP_NODE && node->ndNRecs == 1 && node->roff[0] == MAP_REC_OFFSET &&
           node->roff[1] == MAP_FREE_OFFSET;
}

// read_node without the record checks of index and leaf nodes: for the
// header and map nodes, whose exact shape the caller checks instead. 0, or
// -1 (EIO: nonexistent or unallocated node, too many records; or the I/O's).
int read_unchecked(Node* node) {
    BTree* tree = node->tree;
    if (node->nnum != 0 && node->nnum >= tree->hdr.bthNNodes) return fail_eio("read nonexistent b*-tree node");
    if (tree->map && !map_bit(tree, node->nnum)) return fail_eio("read unallocated b*-tree node");
    // The nodes that follow on the medium come in with this one: a walk along
    // a level or a search nearby then finds them cached.
    uint32_t ahead = tree->hdr.bthNNodes > node->nnum + 1 ? tree->hdr.bthNNodes - node->nnum - 1 : 0;
    if (fork_read_ahead(&tree->file, node->nnum, node->data, std::min(ahead, READ_AHEAD_NODES)) < 0) return -1;
    decode_descriptor(node);
    if (node->ndNRecs > NODE_MAX_RECORDS) return fail_eio("too many b*-tree node records");
    for (unsigned i = 0; i <= node->ndNRecs; i++) node->roff[i] = static_cast<uint16_t>(get_word(node->data + 510 - 2 * i));
    node->rnum = -1;
    return 0;
}

// Reads map node n of a chain: 0, or -1. Its back link is written but
// not relied on: other writers may leave it 0.
int read_map_node(Node* node, BTree* tree, uint32_t n) {
    node->tree = tree;
    node->nnum = n;
    if (read_unchecked(node) < 0) return -1;
    if (!map_shape(node)) return fail_eio("malformed b*-tree map node");
    return 0;
}

// Grows a map by one map node's worth of zero bytes: 0, or -1 (ENOMEM).
int grow_map(unsigned char** map, uint32_t* size) {
    void* p = realloc(*map, *size + MAP_NODE_BYTES);
    if (!p) return fail_with(nullptr, ENOMEM);
    *map = static_cast<unsigned char*>(p);
    memset(*map + *size, 0, MAP_NODE_BYTES);
    *size += MAP_NODE_BYTES;
    return 0;
}

// Reads the map: the header's 256 bytes and every map node of the chain:
// 0, or -1 (EIO malformed or truncated chain, ENOMEM, I/O). The map is
// installed only when complete, so that the map nodes are read without the
// allocation check.
int load_map(BTree* tree) {
    uint32_t size = HDR_MAP_BYTES;
    unsigned char* map = static_cast<unsigned char*>(malloc(size));
    if (!map) return fail_with(nullptr, ENOMEM);
    memcpy(map, tree->header_node.data + HDR_MAP_OFFSET, HDR_MAP_BYTES);
    Node node;
    uint32_t count = 0;
    for (uint32_t n = tree->header_node.ndFLink; n != 0; n = node.ndFLink) {
        if (++count > tree->hdr.bthNNodes || read_map_node(&node, tree, n) < 0 ||
            grow_map(&map, &size) < 0) {
            if (count > tree->hdr.bthNNodes) fail_eio("malformed b*-tree map node");
            free(map);
            return -1;
        }
        memcpy(map + size - MAP_NODE_BYTES, node.data + MAP_REC_OFFSET, MAP_NODE_BYTES);
    }
    if (size * 8 < tree->hdr.bthNNodes) {
        free(map);
        return fail_eio("truncated b*-tree map");
    }
    tree->map = map;
    tree->map_size = size;
    return 0;
}

// Finds the last map node of the chain into last, its number into prev (0
// when the chain is empty): 0, or -1.
int find_last_map_node(BTree* tree, Node* last, uint32_t* prev) {
    uint32_t count = 0;
    *prev = 0;
    for (uint32_t n = tree->header_node.ndFLink; n != 0; n = last->ndFLink) {
        if (++count > tree->hdr.bthNNodes) return fail_eio("malformed b*-tree map node");
        if (read_map_node(last, tree, n) < 0) return -1;
        *prev = n;
    }
    return 0;
}

// Appends the freshly allocated map node `node` after `last` (number prev, 0
// for an empty chain): 0, or -1.
int link_map_node(BTree* tree, Node* node, Node* last, uint32_t prev) {
    if (prev == 0) {
        tree->header_node.ndFLink = node->nnum;
    } else {
        last->ndFLink = node->nnum;
        if (write_node(last) < 0) return -1;
    }
    node->ndBLink = prev;
    node->ndNRecs = 1;
    node->roff[1] = MAP_FREE_OFFSET;
    return write_node(node);
}

// Adds map nodes while the map covers fewer nodes than the tree has: 0, or
// -1 (EIO, ENOMEM, I/O). The chain is walked once; each new node then
// becomes the last.
int extend_map(BTree* tree) {
    if (tree->map_size * 8 >= tree->hdr.bthNNodes) return 0;
    Node last;
    uint32_t prev;
    if (find_last_map_node(tree, &last, &prev) < 0) return -1;
    while (tree->map_size * 8 < tree->hdr.bthNNodes) {
        if (grow_map(&tree->map, &tree->map_size) < 0) return -1;
        Node node;
        init_node(&node, tree, ND_MAP_NODE, 0);
        if (allocate_node(&node) < 0 || link_map_node(tree, &node, &last, prev) < 0) return -1;
        last = node;
        prev = node.nnum;
    }
    return 0;
}

// A transfer that moves nothing and hands back, in the 4 bytes of buf, the
// allocation block the fork mapping found.
int locate_ablock(Volume*, uint32_t ablock, uint32_t, unsigned char* buf) {
    memcpy(buf, &ablock, sizeof ablock);
    return 0;
}

// Zeroes count nodes from first, which the tree file has just gained in
// whole allocation blocks: they may hold whatever was stored there before,
// and a free node must hold zeros. 0, or -1 (the I/O's).
int erase_nodes(BTree* tree, uint32_t first, uint32_t count) {
    Volume* vol = tree->file.vol;
    for (uint32_t n = first; n - first < count; n += vol->lpa) {
        uint32_t ablock;
        if (fork_block_io(&tree->file, n, reinterpret_cast<unsigned char*>(&ablock), locate_ablock) < 0) return -1;
        uint64_t block = vol->mdb.drAlBlSt + uint64_t{ablock} * vol->lpa;
        if (block + vol->lpa > vol->vlen) return fail_eio("write nonexistent block");
        if (erase_blocks(vol, static_cast<uint32_t>(block), vol->lpa) < 0) return -1;
    }
    return 0;
}

}  // namespace

// 0, or -1 (EIO: nonexistent, unallocated or malformed node; or the I/O's).
int read_node(Node* node) {
    if (read_unchecked(node) < 0) return -1;
    return check_node(node);
}

// 0, or -1 (EIO: nonexistent or unallocated node, too many records; or the I/O's).
int write_node(Node* node) {
    BTree* tree = node->tree;
    if (node->nnum != 0 && node->nnum >= tree->hdr.bthNNodes) return fail_eio("write nonexistent b*-tree node");
    if (tree->map && !map_bit(tree, node->nnum)) return fail_eio("write unallocated b*-tree node");
    if (node->ndNRecs > NODE_MAX_RECORDS) return fail_eio("too many b*-tree node records");
    encode_node(node);
    return fork_block_io(&tree->file, node->nnum, node->data, ablock_write);
}

// 0, or -1 (EIO malformed header or map, EINVAL node size, ENOMEM).
int open_btree(BTree* tree) {
    Node* hn = &tree->header_node;
    hn->tree = tree;
    hn->nnum = 0;
    free(tree->map);
    tree->map = nullptr;
    tree->map_size = 0;
    if (read_unchecked(hn) < 0) return -1;
    if (!header_shape(hn)) return fail_eio("malformed b*-tree header node");
    decode_header(tree);
    if (tree->hdr.bthNodeSize != NODE_SIZE) return fail_with("unsupported b*-tree node size", EINVAL);
    uint32_t* physical;
    fork_fields(&tree->file, nullptr, &physical, nullptr);
    if (tree->hdr.bthNNodes > *physical / NODE_SIZE || tree->hdr.bthFree > tree->hdr.bthNNodes)
        return fail_eio("b*-tree node count exceeds its file");
    if (load_map(tree) < 0) return -1;
    tree->flags = 0;
    return 0;
}

// 0, or -1 (EIO malformed or truncated map chain; or the I/O's).
int write_btree_header(BTree* tree) {
    Node* hn = &tree->header_node;
    encode_header(tree);
    memcpy(hn->data + HDR_MAP_OFFSET, tree->map, HDR_MAP_BYTES);
    if (write_node(hn) < 0) return -1;
    Node node;
    uint32_t n = hn->ndFLink;
    for (uint32_t off = HDR_MAP_BYTES; off < tree->map_size; off += MAP_NODE_BYTES) {
        if (n == 0) return fail_eio("truncated b*-tree map");
        if (read_map_node(&node, tree, n) < 0) return -1;
        memcpy(node.data + MAP_REC_OFFSET, tree->map + off, MAP_NODE_BYTES);
        if (write_node(&node) < 0) return -1;
        n = node.ndFLink;
    }
    tree->flags &= ~BT_UPDATE_HDR;
    return 0;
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

// 0 with nnum set, or -1 (EIO "b*-tree full" / "free b*-tree node not found").
int allocate_node(Node* node) {
    BTree* tree = node->tree;
    if (tree->hdr.bthFree == 0) return fail_eio("b*-tree full");
    uint32_t limit = tree->hdr.bthNNodes;
    for (uint32_t byte = 0; byte * 8 < limit && byte < tree->map_size; byte++) {
        if (tree->map[byte] == 0xFF) continue;
        for (uint32_t n = byte * 8; n < byte * 8 + 8 && n < limit; n++) {
            if (map_bit(tree, n)) continue;
            set_map_bit(tree, n, true);
            node->nnum = n;
            tree->hdr.bthFree--;
            tree->flags |= BT_UPDATE_HDR;
            return 0;
        }
    }
    return fail_eio("free b*-tree node not found");
}

// 0, or -1 (the I/O's). A freed node is erased, as checkers expect of
// unused nodes.
int free_node(Node* node) {
    BTree* tree = node->tree;
    if (node->nnum < tree->map_size * 8 && map_bit(tree, node->nnum)) {
        unsigned char zeros[NODE_SIZE] = {};
        if (fork_block_io(&tree->file, node->nnum, zeros, ablock_write) < 0) return -1;
        set_map_bit(tree, node->nnum, false);
        tree->hdr.bthFree++;
    }
    tree->flags |= BT_UPDATE_HDR;
    return 0;
}

// 0, or -1 with the nodes and clumps already added kept.
int reserve_btree_nodes(BTree* tree, unsigned k) {
    Volume* vol = tree->file.vol;
    // Keep growing: one clump may give fewer nodes than k insertions need.
    while (tree->hdr.bthFree < static_cast<uint64_t>(k) * (tree->hdr.bthDepth + 1u)) {
        if (tree != &vol->extents_tree && reserve_btree_nodes(&vol->extents_tree, 1) < 0) return -1;
        int added = extend_fork(&tree->file);
        if (added < 0) return -1;
        uint32_t nodes = vol->mdb.drAlBlkSiz / NODE_SIZE * static_cast<uint32_t>(added);
        if (erase_nodes(tree, tree->hdr.bthNNodes, nodes) < 0) return -1;
        tree->hdr.bthNNodes += nodes;
        tree->hdr.bthFree += nodes;
        tree->flags |= BT_UPDATE_HDR;
        vol->flags |= VOL_UPDATE_ALTMDB;
        if (extend_map(tree) < 0) return -1;
    }
    return 0;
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
    memmove(node->data + node->roff[i] + length, node->data + node->roff[i], node->roff[n] - node->roff[i]);
    for (int j = n + 1; j > i; j--) node->roff[j] = static_cast<uint16_t>(node->roff[j - 1] + length);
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

// 1 moved, 0 end of chain, -1 (EIO on a chain that loops or breaks).
int next_node(Node* node, uint32_t* steps) {
    if (node->ndFLink == 0) return 0;
    if (++*steps > node->tree->hdr.bthNNodes) return fail_eio("b*-tree node chain loops");
    uint32_t prev = node->nnum;
    int8_t type = node->ndType;
    uint8_t height = node->ndNHeight;
    node->nnum = node->ndFLink;
    if (read_node(node) < 0) return -1;
    if (node->ndType != type || node->ndNHeight != height || node->ndBLink != prev)
        return fail_eio("broken b*-tree node chain");
    return 1;
}
