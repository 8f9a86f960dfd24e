// HFS Plus's B*-trees on their forks: node n is bytes n * nodeSize .. of
// the tree's fork. The trees are only read; the nodes read last are kept,
// so that the descents of a run of lookups find their index nodes again.
#include <cerrno>
#include <cstring>

#include "hfsplus/plus_volume.h"

namespace quivane {

namespace {

// Nodes a tree keeps: 4 MiB of 4 KiB nodes.
constexpr size_t NODES_KEPT = 1024;

PlusTree* plus_tree(BTree* tree) {
    return static_cast<PlusTree*>(tree);
}

Status read_plus_node(BTree* tree, uint32_t n, unsigned char* buf, uint32_t) {
    PlusTree* t = plus_tree(tree);
    const uint32_t size = tree->node_size;
    auto kept = t->nodes.find(n);
    if (kept != t->nodes.end() && kept->second.size() == size) {
        std::memcpy(buf, kept->second.data(), size);
        return {};
    }
    Result<size_t> got = fork_read(t->vol, t->fork, uint64_t{n} * size, buf, size);
    if (!got.ok()) return got.status();
    if (*got != size) return Status::damage("b*-tree node beyond its file").at(tree->keys->name, n);
    if (t->nodes.size() >= NODES_KEPT) t->nodes.clear();
    t->nodes[n].assign(buf, buf + size);
    return {};
}

Status refuse_write(BTree*, uint32_t, unsigned char*) {
    return btree_read_only();
}

uint32_t plus_capacity(BTree* tree) {
    const PlusTree* t = plus_tree(tree);
    uint64_t nodes = t->fork.logicalSize / tree->node_size;
    return nodes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(nodes);
}

Result<uint32_t> refuse_grow(BTree*) {
    return btree_read_only();
}

const BTreeStore PLUS_TREE_STORE = {
    .read = read_plus_node,
    .write = refuse_write,
    .capacity = plus_capacity,
    .grow = refuse_grow,
};

}  // namespace

Status open_plus_tree(PlusVolume* vol, PlusTree* tree, const BTreeKeys* keys, KeyCompare compare,
                      PlusFork fork) {
    tree->vol = vol;
    tree->fork = std::move(fork);
    tree->keys = keys;
    tree->compare = compare;
    tree->store = &PLUS_TREE_STORE;
    tree->nodes.clear();
    return open_btree(tree);
}

}  // namespace quivane
