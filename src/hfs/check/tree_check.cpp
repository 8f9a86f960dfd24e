// The check of one B*-tree, read node by node from its tree file's extents
// (never through the tree code's own reads, which stop at the first damage):
// the header node and node map, then a walk from the root in key order that
// checks each node's descriptor, record offsets and records, the key order
// within and across nodes, each index key against its child's first key and
// the links along each level. The walk keeps one node per level and a bit
// per node, so its memory is bounded by the tree's size in bits.
// Node and header layouts: hfs/btree/btree_node.cpp.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "hfs/check/volume_check.h"
#include "hfs/io/block_cache.h"
#include "util/codec.h"

namespace quivane {

namespace {

// Turns one tree file into a TreeFacts: the header as decoded, the map, which nodes are in use,
// the leaf totals and what was found wrong. The header is read first, because its root and depth
// steer the walk. The walk descends depth first and left to right, so each level is met in link
// order and the leaves in key order. Once a walk ends unbroken, its in_use bits are the truth
// against which the header's counts, the map and the free nodes are compared. Damage goes to the
// check's log as it is met, and broken_ decides whether those last comparisons run at all.
constexpr unsigned HEADER_RECORD_AT = 14;
constexpr unsigned HEADER_MAP_AT = 248;
// 256 bytes of map in the header cover 2048 nodes, and each map node's 492 bytes cover 3936 more.
constexpr unsigned HEADER_MAP_BYTES = HFS_NODE_SIZE - 256;
constexpr unsigned MAP_RECORD_AT = 14;
constexpr unsigned MAP_NODE_BYTES = HFS_NODE_SIZE - 20;
// HFS's trees are at most 8 levels deep; a header saying more is damage.
constexpr unsigned MAX_DEPTH = 8;

// A node's first 12 bytes decoded. ndType is signed because a leaf's type is negative; messages
// cast it back to a byte, so that a leaf prints as 255.
struct Descriptor {
    uint32_t ndFLink;
    uint32_t ndBLink;
    int8_t ndType;
    uint8_t ndNHeight;
    uint16_t ndNRecs;
};

Descriptor descriptor(const unsigned char* node) {
    return {static_cast<uint32_t>(get_long(node)), static_cast<uint32_t>(get_long(node + 4)),
            static_cast<int8_t>(node[8]), node[9], static_cast<uint16_t>(get_word(node + 10))};
}

// The offset table grows down from the node's end: entry 0 is at byte 510, entry 1 at 508. The
// cast keeps a damaged offset in 0 to 65535, never negative. Entry ndNRecs is the end of the last
// record, so a record's length is the difference of two neighbouring entries.
unsigned offset_of(const unsigned char* node, unsigned i) {
    return static_cast<uint16_t>(get_word(node + HFS_NODE_SIZE - 2 * (i + 1)));
}

// The fetches advance c through the record, so their order is the layout on the medium and must
// not change. The nine fields take 30 bytes, and the reserved bytes follow them.
void decode_header(const unsigned char* node, BTHdrRec* h) {
    const unsigned char* c = node + HEADER_RECORD_AT;
    fetch_word(&c, &h->bthDepth);
    fetch_long(&c, &h->bthRoot);
    fetch_long(&c, &h->bthNRecs);
    fetch_long(&c, &h->bthFNode);
    fetch_long(&c, &h->bthLNode);
    fetch_word(&c, &h->bthNodeSize);
    fetch_word(&c, &h->bthKeyLen);
    fetch_long(&c, &h->bthNNodes);
    fetch_long(&c, &h->bthFree);
    std::memcpy(h->bthResv, c, sizeof h->bthResv);
}

bool zeros(const unsigned char* p, size_t n) {
    return std::all_of(p, p + n, [](unsigned char b) { return b == 0; });
}

std::string num(uint64_t n) {
    return std::to_string(n);
}

// One walk over one tree, used once, since run moves facts_ out. fork_ and keys_ are references,
// so the caller's objects must outlive the walk.
class TreeWalk {
   public:
    TreeWalk(VolumeCheck* check, const ForkMap& fork, const BTreeKeys& keys, KeyCompare compare,
             unsigned key_length, LeafVisit visit, void* context)
        : check_(check),
          fork_(fork),
          keys_(keys),
          compare_(compare),
          key_length_(key_length),
          visit_(visit),
          context_(context) {}

    TreeFacts run(uint32_t file_size);

   private:
    void problem(const std::string& where, const std::string& what) {
        check_->log->problem(std::string(keys_.name) + ", " + where + ": " + what);
    }
    void node_problem(uint32_t n, const std::string& what) { problem("node " + num(n), what); }
    bool read(uint32_t n, unsigned char* buf);
    bool read_header();
    void read_map();
    bool offsets_sound(uint32_t n, const unsigned char* node, const Descriptor& d);
    bool record_sound(uint32_t n, unsigned i, const unsigned char* rec, unsigned length,
                      bool index);
    void descend(uint32_t n, unsigned height, const unsigned char* index_key, uint32_t parent,
                 unsigned parent_record);
    bool visit_records(uint32_t n, unsigned char* node, const Descriptor& d, unsigned height);
    void check_level_ends();
    void check_header_fields();
    void check_map();
    void check_free_nodes();

    VolumeCheck* check_;
    const ForkMap& fork_;
    const BTreeKeys& keys_;
    KeyCompare compare_;
    unsigned key_length_;
    LeafVisit visit_;
    void* context_;
    TreeFacts facts_;
    // Set by damage that makes the tree's shape or order unreliable. Wrong header fields and a
    // wrong map have flags of their own in facts_ and leave this alone.
    bool broken_ = false;
    // Indexed by height, with leaves at 1, hence the extra element. level_last_ is the node last
    // accepted at that height and level_flink_ its forward link, held until the next node there
    // shows whether it was right. Zero means no node yet, which is unambiguous because node 0 is
    // the header and descend refuses it.
    std::array<uint32_t, MAX_DEPTH + 1> level_last_{};
    std::array<uint32_t, MAX_DEPTH + 1> level_flink_{};
    // The last key of the latest accepted leaf, copied because that leaf's buffer is gone when the
    // next leaf is read.
    std::array<unsigned char, HFS_NODE_SIZE> last_key_{};
    bool have_last_key_ = false;
    uint32_t last_key_node_ = 0;
};

bool TreeWalk::read(uint32_t n, unsigned char* buf) {
    uint64_t block = fork_volume_block(check_->vol, fork_, n);
    if (n >= facts_.nodes || block == UINT64_MAX) {
        node_problem(n, "lies outside the tree file");
        return false;
    }
    if (!read_volume_block(check_, static_cast<uint32_t>(block), buf).ok()) {
        node_problem(n, "cannot be read (volume block " + num(block) + ")");
        return false;
    }
    return true;
}

// False means that the walk has no usable starting point. A wrong key length or a damaged map
// chain is only noted: the walk uses the key length given by the caller, and does not consult the
// map.
bool TreeWalk::read_header() {
    unsigned char node[HFS_NODE_SIZE];
    if (!read(0, node)) return false;
    Descriptor d = descriptor(node);
    // Three records start at 14, 120 and 248, and the fourth offset, 504, marks where the map
    // record ends.
    bool shape = d.ndType == ND_HDR_NODE && d.ndNRecs == 3 && offset_of(node, 0) == 14 &&
                 offset_of(node, 1) == 120 && offset_of(node, 2) == HEADER_MAP_AT &&
                 offset_of(node, 3) == HFS_NODE_SIZE - 8;
    if (!shape) {
        node_problem(0, "not a header node (type " + num(static_cast<uint8_t>(d.ndType)) + ", " +
                            num(d.ndNRecs) + " records)");
        return false;
    }
    decode_header(node, &facts_.hdr);
    const BTHdrRec& h = facts_.hdr;
    if (h.bthNodeSize != HFS_NODE_SIZE) {
        node_problem(0, "node size " + num(h.bthNodeSize) + " where HFS has 512");
        return false;
    }
    if (h.bthKeyLen != key_length_) {
        node_problem(
            0, "longest key " + num(h.bthKeyLen) + " where " + num(key_length_) + " is the tree's");
        facts_.header_wrong = true;
    }
    // This bound also keeps every height a valid index into the level arrays and limits the
    // recursion.
    if (h.bthDepth > MAX_DEPTH) {
        node_problem(0, "depth " + num(h.bthDepth) + " beyond any HFS tree's");
        return false;
    }
    // An empty tree has depth 0 and root 0; either one being zero without the other is a
    // contradiction.
    if (h.bthRoot >= facts_.nodes || (h.bthDepth == 0) != (h.bthRoot == 0)) {
        node_problem(0, "root node " + num(h.bthRoot) + " at depth " + num(h.bthDepth) +
                            " is no node of the tree");
        return false;
    }
    // Copied out now, because the loop below reads the map nodes into the same buffer.
    facts_.map.assign(node + HEADER_MAP_AT, node + HEADER_MAP_AT + HEADER_MAP_BYTES);
    facts_.in_use[0] = true;
    facts_.map_nodes.push_back(0);
    uint32_t next = d.ndFLink, previous = 0;
    // Links are followed only until the map covers the file. With 5000 nodes the header's 2048
    // bits fall short, and one map node brings them to 5984, so that node's own link is not
    // followed.
    while (next != 0 && facts_.map.size() * 8 < facts_.nodes) {
        // The in_use test also ends a chain that loops back on itself.
        if (next >= facts_.nodes || facts_.in_use[next]) {
            node_problem(previous, "map node link " + num(next) + " leads out of the tree");
            facts_.map_wrong = true;
            break;
        }
        // A node that cannot be read leaves the map short, which check_map reports if the walk
        // succeeds.
        if (!read(next, node)) break;
        Descriptor m = descriptor(node);
        if (m.ndType != ND_MAP_NODE || m.ndNRecs != 1 || offset_of(node, 0) != MAP_RECORD_AT) {
            node_problem(next, "not a map node");
            facts_.map_wrong = true;
            break;
        }
        facts_.in_use[next] = true;
        facts_.map_nodes.push_back(next);
        facts_.map.insert(facts_.map.end(), node + MAP_RECORD_AT,
                          node + MAP_RECORD_AT + MAP_NODE_BYTES);
        previous = next;
        next = m.ndFLink;
    }
    return true;
}

// Must pass before any record is touched: it ensures that every record lies between the descriptor
// and the offset table, starts at an even offset and is at least two bytes long.
bool TreeWalk::offsets_sound(uint32_t n, const unsigned char* node, const Descriptor& d) {
    // Tested before the table's place is worked out: 300 records would give 512 - 602, which wraps
    // round as unsigned and would let any offset through.
    if (d.ndNRecs > HFS_NODE_MAX_RECORDS) {
        node_problem(n, num(d.ndNRecs) + " records, more than a node holds");
        return false;
    }
    // One entry more than there are records: with 3 records the table starts at 504, and the end
    // offset may be at most that.
    const unsigned table = HFS_NODE_SIZE - 2 * (d.ndNRecs + 1u);
    unsigned previous = 0;
    for (unsigned i = 0; i <= d.ndNRecs; ++i) {
        unsigned at = offset_of(node, i);
        if (i == 0 && at != NODE_DESCRIPTOR_SIZE) {
            node_problem(n, "first record at offset " + num(at) + " instead of 14");
            return false;
        }
        if (at % 2 != 0 || at > table || (i > 0 && at <= previous)) {
            node_problem(n, "record offsets out of order (" + num(i > 0 ? i - 1 : 0) + " and " +
                                num(i) + ")");
            return false;
        }
        previous = at;
    }
    return true;
}

// Tests one record's lengths by themselves; order is left to visit_records. Index keys must have
// exactly the tree's key length, while leaf keys may vary within the limits in keys_.
bool TreeWalk::record_sound(uint32_t n, unsigned i, const unsigned char* rec, unsigned length,
                            bool index) {
    auto bad = [&](const std::string& what) {
        problem("node " + num(n) + ", record " + num(i), what);
        return false;
    };
    unsigned key = rec[0];
    if (index) {
        if (key != key_length_) return bad("index key of length " + num(key));
        // The length byte and the key are rounded up to an even size, then comes the four-byte
        // child number. A key of 37 takes 38 bytes, so the record needs 42.
        if (length < ((key + 2u) & ~1u) + 4) return bad("index record too short");
        return true;
    }
    if (key < keys_.min_key_length || key > keys_.key_length_limit)
        return bad("key of length " + num(key));
    unsigned data = (key + 2u) & ~1u;
    // At least one data byte must exist before leaf_minimum is handed the data.
    if (length <= data) return bad("record without data");
    unsigned available = length - data;
    if (keys_.leaf_minimum(rec + data, available) > available) return bad("record too short");
    return true;
}

// Checks one node against what its parent promised, then its records and, through visit_records,
// its children. Damage that makes the node unusable returns at once, whereas a wrong link or index
// key sets broken_ and goes on, so that its records are still visited and further damage is
// reported. The root comes with a null index_key.
void TreeWalk::descend(uint32_t n, unsigned height, const unsigned char* index_key, uint32_t parent,
                       unsigned parent_record) {
    if (n == 0 || n >= facts_.nodes) {
        problem("node " + num(parent) + ", record " + num(parent_record),
                "child node " + num(n) + " outside the tree");
        broken_ = true;
        return;
    }
    // Header and map nodes are marked already, so a child number naming one of them is caught here
    // too, as is a link back to an ancestor.
    if (facts_.in_use[n]) {
        node_problem(n, "reached twice in the tree");
        broken_ = true;
        return;
    }
    facts_.in_use[n] = true;
    unsigned char node[HFS_NODE_SIZE];
    if (!read(n, node)) {
        broken_ = true;
        return;
    }
    Descriptor d = descriptor(node);
    const int8_t type = height == 1 ? ND_LEAF_NODE : ND_INDEX_NODE;
    if (d.ndType != type || d.ndNHeight != height) {
        node_problem(n, "type " + num(static_cast<uint8_t>(d.ndType)) + " at height " +
                            num(d.ndNHeight) + " where a" + (height == 1 ? " leaf" : "n index") +
                            " node of height " + num(height) + " belongs");
        broken_ = true;
        return;
    }
    if (!offsets_sound(n, node, d)) {
        broken_ = true;
        return;
    }
    if (d.ndNRecs == 0) {
        node_problem(n, "holds no records");
        broken_ = true;
        return;
    }
    if (level_last_[height] != 0) {
        if (level_flink_[height] != n) {
            node_problem(level_last_[height], "forward link " + num(level_flink_[height]) +
                                                  " where node " + num(n) + " follows it");
            broken_ = true;
        }
        if (d.ndBLink != level_last_[height]) {
            node_problem(n, "backward link " + num(d.ndBLink) + " where node " +
                                num(level_last_[height]) + " comes before it");
            broken_ = true;
        }
    } else if (d.ndBLink != 0) {
        node_problem(n, "backward link " + num(d.ndBLink) + " from the first node of its level");
        broken_ = true;
    }
    // Recorded before the children are visited, and only for a node whose descriptor and offsets
    // held.
    level_last_[height] = n;
    level_flink_[height] = d.ndFLink;
    if (index_key && compare_(node + NODE_DESCRIPTOR_SIZE, index_key) != 0) {
        problem("node " + num(parent) + ", record " + num(parent_record),
                "index key differs from the first key of node " + num(n));
        broken_ = true;
    }
    if (!visit_records(n, node, d, height)) broken_ = true;
}

// False means that this node's own records are bad; damage in a child sets broken_ directly. All
// records are checked before the first is used, so a leaf with one bad record passes none to the
// visitor.
bool TreeWalk::visit_records(uint32_t n, unsigned char* node, const Descriptor& d,
                             unsigned height) {
    const bool index = height > 1;
    for (unsigned i = 0; i < d.ndNRecs; ++i) {
        const unsigned char* rec = node + offset_of(node, i);
        unsigned length = offset_of(node, i + 1) - offset_of(node, i);
        if (!record_sound(n, i, rec, length, index)) return false;
        // Equal keys count as out of order, so duplicates are refused here and between leaves.
        if (i > 0 && compare_(rec, node + offset_of(node, i - 1)) <= 0) {
            node_problem(n, "records out of order (" + num(i - 1) + " and " + num(i) + ")");
            return false;
        }
    }
    if (!index) {
        const unsigned char* first = node + NODE_DESCRIPTOR_SIZE;
        if (have_last_key_ && compare_(first, last_key_.data()) <= 0) {
            node_problem(
                n, "first record sorts before the last record of node " + num(last_key_node_));
            return false;
        }
        // descend turns away empty nodes, so the count is zero only until the first leaf is
        // accepted.
        if (facts_.leaf_records == 0) facts_.first_leaf = n;
        facts_.last_leaf = n;
        for (unsigned i = 0; i < d.ndNRecs; ++i) {
            unsigned length = offset_of(node, i + 1) - offset_of(node, i);
            // The record pointer leads into the walk's node buffer and holds only for the duration
            // of the call.
            visit_(context_, node + offset_of(node, i), length,
                   RecordPlace{n, static_cast<uint16_t>(i)});
        }
        facts_.leaf_records += d.ndNRecs;
        const unsigned char* last = node + offset_of(node, d.ndNRecs - 1u);
        std::memcpy(last_key_.data(), last, last[0] + 1u);
        have_last_key_ = true;
        last_key_node_ = n;
        return true;
    }
    // The children are read one at a time, each from a copy of its index
    // record: the walk holds one node per level.
    for (unsigned i = 0; i < d.ndNRecs; ++i) {
        const unsigned char* rec = node + offset_of(node, i);
        std::array<unsigned char, HFS_NODE_SIZE> key{};
        std::memcpy(key.data(), rec, rec[0] + 1u);
        uint32_t child = static_cast<uint32_t>(get_long(rec + ((rec[0] + 2u) & ~1u)));
        descend(child, height - 1, key.data(), n, i);
    }
    return true;
}

// descend checks a forward link when the next node of the level arrives, so the last link of each
// level is still unchecked when the walk ends.
void TreeWalk::check_level_ends() {
    for (unsigned h = 1; h <= facts_.hdr.bthDepth; ++h) {
        if (level_last_[h] != 0 && level_flink_[h] != 0) {
            node_problem(level_last_[h], "forward link " + num(level_flink_[h]) +
                                             " from the last node of its level");
            broken_ = true;
        }
    }
}

// Valid only after an unbroken walk, since nodes not reached would be counted as free. The count
// of used nodes includes the header and the map nodes. Depth and root are not compared, as the
// walk itself started from them.
void TreeWalk::check_header_fields() {
    BTHdrRec& h = facts_.hdr;
    uint32_t used =
        static_cast<uint32_t>(std::count(facts_.in_use.begin(), facts_.in_use.end(), true));
    auto field = [&](const char* name, uint32_t is, uint32_t should) {
        if (is == should) return;
        node_problem(0, std::string(name) + " is " + num(is) + ", should be " + num(should));
        facts_.header_wrong = true;
    };
    field("bthNRecs", h.bthNRecs, facts_.leaf_records);
    field("bthFNode", h.bthFNode, facts_.leaf_records ? facts_.first_leaf : 0);
    field("bthLNode", h.bthLNode, facts_.leaf_records ? facts_.last_leaf : 0);
    field("bthNNodes", h.bthNNodes, facts_.nodes);
    field("bthFree", h.bthFree, facts_.nodes - used);
}

// Runs of nodes whose map bit disagrees with their use, one line each.
void TreeWalk::check_map() {
    auto bit = [this](uint32_t n) {
        return n / 8 < facts_.map.size() && (facts_.map[n / 8] & (0x80 >> (n % 8)));
    };
    // The larger of the two, so that bits past the end of the file are looked at too: with 100
    // nodes, bits 100 to 2047 of the header's map must be clear.
    uint32_t total = static_cast<uint32_t>(std::max<size_t>(facts_.nodes, facts_.map.size() * 8));
    for (uint32_t n = 0; n < total;) {
        bool used = n < facts_.nodes && facts_.in_use[n];
        if (bit(n) == used) {
            ++n;
            continue;
        }
        uint32_t end = n + 1;
        // A run goes on while the bits are wrong in the same direction, so nodes wrongly marked
        // free and nodes wrongly marked used get separate lines.
        while (end < total && bit(end) != (end < facts_.nodes && facts_.in_use[end]) &&
               bit(end) == bit(n))
            ++end;
        std::string nodes =
            end - n == 1 ? "node " + num(n) : "nodes " + num(n) + "-" + num(end - 1);
        if (n >= facts_.nodes)
            problem("map", nodes + " beyond the tree file marked in use");
        else
            problem("map", nodes + (used ? " in use but marked free"
                                         : " marked in use but not in the tree"));
        facts_.map_wrong = true;
        n = end;
    }
    // Bits past the map read as free, so unused nodes there raise no disagreement above; the
    // shortfall has to be reported by itself.
    if (facts_.map.size() * 8 < facts_.nodes) {
        problem("map", "covers " + num(facts_.map.size() * 8) + " of the tree's " +
                           num(facts_.nodes) + " nodes");
        facts_.map_wrong = true;
    }
}

// Lists free nodes that still hold data, which build_tree would leave as zeros. Nodes that cannot
// be placed or read are passed over, and the finding changes neither header_wrong nor map_wrong.
void TreeWalk::check_free_nodes() {
    unsigned char node[HFS_NODE_SIZE];
    for (uint32_t n = 1; n < facts_.nodes; ++n) {
        if (facts_.in_use[n]) continue;
        uint64_t block = fork_volume_block(check_->vol, fork_, n);
        if (block == UINT64_MAX ||
            !read_volume_block(check_, static_cast<uint32_t>(block), node).ok())
            continue;
        if (zeros(node, sizeof node)) continue;
        facts_.unerased.push_back(n);
        node_problem(n, "free node not erased");
    }
}

TreeFacts TreeWalk::run(uint32_t file_size) {
    // A partial node at the end of the file is not counted.
    facts_.nodes = file_size / HFS_NODE_SIZE;
    facts_.in_use.assign(facts_.nodes, false);
    if (facts_.nodes == 0) {
        problem("node 0", "the tree file holds no nodes");
        return std::move(facts_);
    }
    if (!read_header()) return std::move(facts_);
    facts_.header_read = true;
    if (facts_.hdr.bthDepth > 0) descend(facts_.hdr.bthRoot, facts_.hdr.bthDepth, nullptr, 0, 0);
    // Must come before walkable is set, as it can still set broken_.
    check_level_ends();
    facts_.depth = facts_.hdr.bthDepth;
    facts_.walkable = !broken_;
    if (!facts_.walkable) return std::move(facts_);
    check_header_fields();
    check_map();
    check_free_nodes();
    return std::move(facts_);
}

}  // namespace

// The visitor is called during the walk, before the tree is known to be sound, so what it gathered
// is complete only if the returned facts say walkable.
TreeFacts check_tree(VolumeCheck* check, const ForkMap& fork, uint32_t file_size,
                     const BTreeKeys& keys, KeyCompare compare, unsigned key_length,
                     LeafVisit visit, void* context) {
    TreeWalk walk(check, fork, keys, compare, key_length, visit, context);
    return walk.run(file_size);
}

// Worded like the walk's own messages about a record, so that both name a place alike.
std::string place_name(const char* tree, RecordPlace place) {
    return std::string(tree) + ", node " + std::to_string(place.node) + ", record " +
           std::to_string(place.index);
}

}  // namespace quivane
