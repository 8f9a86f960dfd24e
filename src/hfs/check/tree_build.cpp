// A B*-tree written anew from its leaf records in key order, as a repair
// rebuilds a tree that cannot be walked or whose records change: leaves
// filled in order, index levels above them, the header and its map, every
// other node of the tree file erased. Map nodes, when the header's map
// cannot cover the file, take the file's last nodes, or keep the places
// they had. Node and header layouts: hfs/btree/btree_node.cpp.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hfs/check/volume_check.h"
#include "hfs/io/block_cache.h"
#include "util/codec.h"

namespace quivane {

namespace {

constexpr unsigned HEADER_MAP_BYTES = HFS_NODE_SIZE - 256;
constexpr unsigned MAP_NODE_BYTES = HFS_NODE_SIZE - 20;

// A node being laid out: records appended from offset 14.
struct NodeImage {
    unsigned char bytes[HFS_NODE_SIZE];
    unsigned count = 0;
    unsigned end = NODE_DESCRIPTOR_SIZE;

    NodeImage(int8_t type, uint8_t height) {
        std::memset(bytes, 0, sizeof bytes);
        bytes[8] = static_cast<unsigned char>(type);
        bytes[9] = height;
        set_offset(0, end);
    }
    void set_offset(unsigned i, unsigned at) { put_word(bytes + HFS_NODE_SIZE - 2 * (i + 1), at); }
    bool fits(unsigned length) const { return end + length + 2 * (count + 2) <= HFS_NODE_SIZE; }
    void add(const unsigned char* rec, unsigned length) {
        std::memcpy(bytes + end, rec, length);
        end += length;
        ++count;
        put_word(bytes + 10, count);
        set_offset(count, end);
    }
};

struct Level {
    std::vector<uint32_t> nodes;
    std::vector<size_t> first;  // index of each node's first leaf record
};

Status write_node_at(VolumeCheck* check, const ForkMap& fork, uint32_t n,
                     const unsigned char* buf) {
    uint64_t b = fork_volume_block(check->vol, fork, n);
    if (b == UINT64_MAX) return Status::damage("tree node outside the tree file");
    return block_write(check->vol, static_cast<uint32_t>(b), buf);
}

void link(unsigned char* node, uint32_t forward, uint32_t backward) {
    put_long(node, forward);
    put_long(node + 4, backward);
}

// The index record naming child, whose first key is key: the key padded
// to the tree's index key length, then the child's number.
unsigned index_record(const unsigned char* key, unsigned key_length, uint32_t child,
                      unsigned char* out) {
    std::memset(out, 0, HFS_NODE_SIZE);
    out[0] = static_cast<unsigned char>(key_length);
    std::memcpy(out + 1, key + 1, std::min<unsigned>(key[0], key_length));
    unsigned at = (key_length + 2) & ~1u;
    put_long(out + at, child);
    return at + 4;
}

}  // namespace

void LeafRecords::add(const unsigned char* rec, unsigned length) {
    spans.push_back({static_cast<uint32_t>(bytes.size()), static_cast<uint16_t>(length)});
    bytes.insert(bytes.end(), rec, rec + length);
}

Status build_tree(VolumeCheck* check, const ForkMap& fork, uint32_t nodes,
                  const LeafRecords& records, unsigned key_length,
                  std::vector<uint32_t> map_nodes) {
    // Map nodes beyond the header's map.
    uint32_t wanted =
        nodes > HEADER_MAP_BYTES * 8
            ? (nodes - HEADER_MAP_BYTES * 8 + MAP_NODE_BYTES * 8 - 1) / (MAP_NODE_BYTES * 8)
            : 0;
    if (map_nodes.size() != wanted) {
        map_nodes.clear();
        for (uint32_t k = 0; k < wanted; ++k) map_nodes.push_back(nodes - wanted + k);
    }
    std::vector<bool> used(nodes, false);
    if (nodes == 0) return Status::failure("the tree file holds no nodes", ENOSPC);
    used[0] = true;
    for (uint32_t m : map_nodes) used[m] = true;
    uint32_t next_free = 1;
    auto take = [&]() -> uint32_t {
        while (next_free < nodes && used[next_free]) ++next_free;
        if (next_free >= nodes) return 0;
        used[next_free] = true;
        return next_free;
    };
    Status failure;
    auto put = [&](uint32_t n, const unsigned char* buf) {
        if (failure.ok()) failure = write_node_at(check, fork, n, buf);
    };
    const Status no_room = Status::failure("the rebuilt tree does not fit its file", ENOSPC);

    // Leaves, filled in order; each leaf's node number is taken before it is
    // written, so that the links can name the next.
    Level level;
    std::vector<NodeImage> pending;
    for (size_t i = 0; i < records.size();) {
        NodeImage leaf(ND_LEAF_NODE, 1);
        level.first.push_back(i);
        while (i < records.size() && leaf.fits(records.length(i))) {
            leaf.add(records.record(i), records.length(i));
            ++i;
        }
        if (leaf.count == 0) return Status::damage("leaf record too long for a node");
        uint32_t n = take();
        if (n == 0) return no_room;
        level.nodes.push_back(n);
        pending.push_back(leaf);
    }
    for (size_t k = 0; k < pending.size(); ++k) {
        link(pending[k].bytes, k + 1 < pending.size() ? level.nodes[k + 1] : 0,
             k > 0 ? level.nodes[k - 1] : 0);
        put(level.nodes[k], pending[k].bytes);
    }
    const uint32_t first_leaf = level.nodes.empty() ? 0 : level.nodes.front();
    const uint32_t last_leaf = level.nodes.empty() ? 0 : level.nodes.back();
    uint16_t depth = level.nodes.empty() ? 0 : 1;
    unsigned char rec[HFS_NODE_SIZE];
    while (level.nodes.size() > 1) {
        Level above;
        pending.clear();
        for (size_t k = 0; k < level.nodes.size();) {
            NodeImage index(ND_INDEX_NODE, static_cast<uint8_t>(depth + 1));
            above.first.push_back(level.first[k]);
            while (k < level.nodes.size()) {
                unsigned length =
                    index_record(records.record(level.first[k]), key_length, level.nodes[k], rec);
                if (!index.fits(length)) break;
                index.add(rec, length);
                ++k;
            }
            uint32_t n = take();
            if (n == 0) return no_room;
            above.nodes.push_back(n);
            pending.push_back(index);
        }
        for (size_t k = 0; k < pending.size(); ++k) {
            link(pending[k].bytes, k + 1 < pending.size() ? above.nodes[k + 1] : 0,
                 k > 0 ? above.nodes[k - 1] : 0);
            put(above.nodes[k], pending[k].bytes);
        }
        level = std::move(above);
        ++depth;
    }
    if (!failure.ok()) return failure;

    // The map of the nodes now in use, then the header and map nodes.
    std::vector<unsigned char> map(HEADER_MAP_BYTES + map_nodes.size() * size_t{MAP_NODE_BYTES}, 0);
    uint32_t in_use = 0;
    for (uint32_t n = 0; n < nodes; ++n) {
        if (!used[n]) continue;
        map[n / 8] |= static_cast<unsigned char>(0x80 >> (n % 8));
        ++in_use;
    }
    unsigned char node[HFS_NODE_SIZE] = {};
    node[8] = static_cast<unsigned char>(ND_HDR_NODE);
    put_word(node + 10, 3);
    link(node, map_nodes.empty() ? 0 : map_nodes.front(), 0);
    unsigned char* h = node + 14;
    put_word(h, depth);
    put_long(h + 2, level.nodes.empty() ? 0 : level.nodes.front());
    put_long(h + 6, static_cast<uint32_t>(records.size()));
    put_long(h + 10, first_leaf);
    put_long(h + 14, last_leaf);
    put_word(h + 18, HFS_NODE_SIZE);
    put_word(h + 20, key_length);
    put_long(h + 22, nodes);
    put_long(h + 26, nodes - in_use);
    std::memcpy(node + 248, map.data(), HEADER_MAP_BYTES);
    const unsigned header_offsets[] = {14, 120, 248, HFS_NODE_SIZE - 8};
    for (unsigned i = 0; i < 4; ++i)
        put_word(node + HFS_NODE_SIZE - 2 * (i + 1), header_offsets[i]);
    put(0, node);
    for (size_t k = 0; k < map_nodes.size(); ++k) {
        std::memset(node, 0, sizeof node);
        link(node, k + 1 < map_nodes.size() ? map_nodes[k + 1] : 0, k > 0 ? map_nodes[k - 1] : 0);
        node[8] = static_cast<unsigned char>(ND_MAP_NODE);
        put_word(node + 10, 1);
        std::memcpy(node + 14, map.data() + HEADER_MAP_BYTES + k * size_t{MAP_NODE_BYTES},
                    MAP_NODE_BYTES);
        put_word(node + HFS_NODE_SIZE - 2, 14);
        put_word(node + HFS_NODE_SIZE - 4, HFS_NODE_SIZE - 6);
        put(map_nodes[k], node);
    }
    // Every other node is free, and a free node holds zeros.
    std::memset(node, 0, sizeof node);
    unsigned char old[HFS_NODE_SIZE];
    for (uint32_t n = 1; n < nodes && failure.ok(); ++n) {
        if (used[n]) continue;
        uint64_t b = fork_volume_block(check->vol, fork, n);
        if (b == UINT64_MAX) continue;
        if (read_volume_block(check, static_cast<uint32_t>(b), old).ok() &&
            std::all_of(old, old + sizeof old, [](unsigned char c) { return c == 0; }))
            continue;
        put(n, node);
    }
    return failure;
}

}  // namespace quivane
