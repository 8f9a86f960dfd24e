// The volume's B*-trees on their tree files. Node n is the node_size / 512
// fork blocks from n * node_size / 512 of the file's data fork (HFS's
// nodes: fork block n); the file grows by whole allocation blocks, and the
// nodes it gains are zeroed, as checkers expect of free nodes.
#include "hfs/volume/tree_file.h"

#include <cstring>

#include "hfs/io/block_cache.h"
#include "hfs/volume/savepoint.h"
#include "hfs/volume/volume.h"
#include "hfs/volume/volume_blocks.h"

namespace quivane {

namespace {

TreeFile* tree_file(BTree* tree) {
    return static_cast<TreeFile*>(tree);
}

// Fork blocks a node of tree takes.
uint32_t blocks_per_node(const BTree* tree) {
    return tree->node_size / BLOCK_SIZE;
}

// Transfers count fork blocks from first, one by one as the fork maps each:
// success, or the failure. Kept out of read_tree_node's flattening: HFS's
// nodes never come here.
[[gnu::noinline]] Status transfer_blocks(File* file, uint32_t first, uint32_t count,
                                         unsigned char* buf, BlockTransfer transfer) {
    for (uint32_t i = 0; i < count; i++) {
        if (Status s = fork_block_io(file, first + i, buf + size_t{i} * BLOCK_SIZE, transfer);
            !s.ok())
            return s;
    }
    return {};
}

// An HFS node is one fork block, read with the nodes that follow it; the
// blocks of a larger node are read one by one. Every node read comes here,
// most from the cache: flattened, the path through the fork mapping and the
// cache is compiled as one piece, whatever inlining the rest of the program
// leaves.
[[gnu::flatten]] Status read_tree_node(BTree* tree, uint32_t n, unsigned char* buf,
                                       uint32_t ahead) {
    const uint32_t per = blocks_per_node(tree);
    if (per > 1) [[unlikely]]
        return transfer_blocks(&tree_file(tree)->file, n * per, per, buf, ablock_read);
    return fork_read_ahead(&tree_file(tree)->file, n, buf, ahead);
}

Status write_tree_node(BTree* tree, uint32_t n, unsigned char* buf) {
    const uint32_t per = blocks_per_node(tree);
    if (per > 1) return transfer_blocks(&tree_file(tree)->file, n * per, per, buf, ablock_write);
    return fork_block_io(&tree_file(tree)->file, n, buf, ablock_write);
}

uint32_t tree_capacity(BTree* tree) {
    uint32_t* physical;
    fork_fields(&tree_file(tree)->file, nullptr, &physical, nullptr);
    return *physical / tree->node_size;
}

// A transfer that moves nothing and hands back, in the 4 bytes of buf, the
// allocation block the fork mapping found.
Status locate_ablock(Volume*, uint32_t ablock, uint32_t, unsigned char* buf) {
    std::memcpy(buf, &ablock, sizeof ablock);
    return {};
}

// Zeroes count nodes from first, which the tree file has just gained in
// whole allocation blocks: they may hold whatever was stored there before,
// and a free node must hold zeros. Success, or the failure (the I/O's).
Status erase_nodes(TreeFile* tree, uint32_t first, uint32_t count) {
    Volume* vol = tree->file.vol;
    const uint32_t per = blocks_per_node(tree);
    const uint32_t from = first * per, blocks = count * per;
    for (uint32_t b = from; b - from < blocks; b += vol->lpa) {
        uint32_t ablock;
        if (Status s = fork_block_io(&tree->file, b, reinterpret_cast<unsigned char*>(&ablock),
                                     locate_ablock);
            !s.ok())
            return s;
        uint64_t block = vol->mdb.drAlBlSt + uint64_t{ablock} * vol->lpa;
        if (block + vol->lpa > vol->vlen) return Status::damage("write nonexistent block");
        if (Status s = erase_blocks(vol, static_cast<uint32_t>(block), vol->lpa); !s.ok()) return s;
    }
    return {};
}

// The allocation blocks the catalog file may take in one growth. Its nodes
// are reserved for the worst case of an insertion (a split at every level
// and a new root); a growth by a clump, or by the longest free run, on a
// volume with less than two clumps free could take the blocks that the file
// the nodes are reserved for then needs, and the operation would fail for
// want of them. There it grows by one block at a time, as many times as the
// reservation asks: a file of up to a clump that fits beside the reserve
// then fits, and what a full volume keeps free is at most what the catalog
// lacks of its reserve (depth + 1 nodes). The extents file keeps its growth
// by clumps: its three runs are all it can ever have.
uint32_t growth_limit(const TreeFile* tree) {
    const Volume* vol = tree->file.vol;
    if (tree == &vol->extents_tree) return UINT32_MAX;
    uint64_t clump = tree->file.clump ? tree->file.clump : vol->mdb.drClpSiz;
    return uint64_t{vol->mdb.drFreeBks} * vol->mdb.drAlBlkSiz < 2 * clump ? 1 : UINT32_MAX;
}

// Grows the tree file by one clump (see growth_limit); a new overflow extent
// record of the catalog file may need a node of the extents tree first.
Result<uint32_t> grow_tree(BTree* btree) {
    TreeFile* tree = tree_file(btree);
    Volume* vol = tree->file.vol;
    if (tree != &vol->extents_tree) {
        if (Status s = reserve_btree_nodes(&vol->extents_tree, 1); !s.ok()) return s;
    }
    Result<uint32_t> added = extend_fork(&tree->file, growth_limit(tree));
    if (!added.ok()) return added.status();
    uint32_t nodes = vol->mdb.drAlBlkSiz / tree->node_size * *added;
    if (Status s = erase_nodes(tree, tree->hdr.bthNNodes, nodes); !s.ok()) return s;
    vol->flags |= VOL_UPDATE_ALTMDB;
    return nodes;
}

Status note_map_change(BTree* tree, uint32_t byte) {
    return savepoint_note_map(tree_file(tree)->file.vol, tree_file(tree), byte);
}

const BTreeStore TREE_FILE_STORE = {read_tree_node, write_tree_node, tree_capacity, grow_tree,
                                    note_map_change};

unsigned extent_leaf_minimum(const unsigned char*, unsigned) {
    return EXTENT_RECORD_SIZE;
}

// A record too short to tell its type needs at least the type.
unsigned catalog_leaf_minimum(const unsigned char* data, unsigned available) {
    return available > 1 ? catalog_record_minimum(data, available) : 2;
}

}  // namespace

// HFS stores the catalog's index keys padded to bthKeyLen; the extents
// tree's keys all have its one length.
const BTreeKeys EXTENTS_TREE_KEYS = {
    .name = "extents tree",
    .min_key_length = EXTENT_KEY_LENGTH,
    .key_length_limit = EXTENT_KEY_LENGTH,
    .key_length_size = HFS_KEY_LENGTH_SIZE,
    .variable_index_keys = true,
    .node_size = HFS_NODE_SIZE,
    .leaf_minimum = extent_leaf_minimum,
};
const BTreeKeys CATALOG_TREE_KEYS = {
    .name = "catalog tree",
    .min_key_length = 6,
    .key_length_limit = CATALOG_KEY_MAX,
    .key_length_size = HFS_KEY_LENGTH_SIZE,
    .variable_index_keys = false,
    .node_size = HFS_NODE_SIZE,
    .leaf_minimum = catalog_leaf_minimum,
};

void init_tree_file(TreeFile* tree, const BTreeKeys* keys, KeyCompare compare) {
    tree->keys = keys;
    tree->compare = compare;
    tree->store = &TREE_FILE_STORE;
}

}  // namespace quivane
