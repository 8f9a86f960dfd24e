// HFS Plus's B*-trees on their forks: node n is bytes n * nodeSize .. of
// the tree's fork. The trees are only read; the nodes read last are kept,
// so that the descents of a run of lookups find their index nodes again.
#include <algorithm>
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

// Reads count nodes from n into buf: success, or the failure.
Status read_nodes(PlusTree* t, uint32_t n, uint32_t count, unsigned char* buf) {
    const uint64_t bytes = uint64_t{count} * t->node_size;
    Result<size_t> got = fork_read(t->vol, t->fork, uint64_t{n} * t->node_size, buf, bytes);
    if (!got.ok()) return got.status();
    if (*got != bytes) return Status::damage("b*-tree node beyond its file").at(t->keys->name, n);
    return {};
}

// A leaf or index node read on a walk along its level (ahead > 0) comes
// with the nodes after it in one transfer, as they usually follow it on
// the medium; a node read alone (an index node on a descent) is kept.
Status read_plus_node(BTree* tree, uint32_t n, unsigned char* buf, uint32_t ahead) {
    PlusTree* t = plus_tree(tree);
    const uint32_t size = tree->node_size;
    if (n >= t->run_first && n - t->run_first < t->run_count &&
        t->run.size() == size_t{t->run_count} * size) {
        std::memcpy(buf, t->run.data() + size_t{n - t->run_first} * size, size);
        return {};
    }
    auto kept = t->nodes.find(n);
    if (kept != t->nodes.end() && kept->second.size() == size) {
        std::memcpy(buf, kept->second.data(), size);
        return {};
    }
    const uint32_t capacity = tree->store->capacity(tree);
    if (ahead > 0 && n < capacity) {
        uint32_t count = std::min<uint32_t>(ahead + 1, capacity - n);
        t->run.resize(size_t{count} * size);
        t->run_count = 0;
        if (Status s = read_nodes(t, n, count, t->run.data()); !s.ok()) return s;
        t->run_first = n;
        t->run_count = count;
        std::memcpy(buf, t->run.data(), size);
        return {};
    }
    if (Status s = read_nodes(t, n, 1, buf); !s.ok()) return s;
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
    tree->run_count = 0;
    return open_btree(tree);
}

}  // namespace quivane
