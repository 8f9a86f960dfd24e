// B*-tree search, insertion with splits and root growth, deletion with
// merges and root shrinking.
//
// A full node takes a record by putting it alone into a new node when it
// is appended to the last node of its level, else by moving records into
// its left neighbour, else by a split that shares the bytes evenly; records
// arriving in order thus leave full nodes, and any record of up to
// BTREE_RECORD_MAX bytes fits.
//
// Index record: a key, then at the even-rounded data offset the child's
// node number (4 bytes). A tree whose index keys are not of variable
// length stores them at its longest key length, bthKeyLen (the catalog: 37,
// in 42-byte records); other trees copy the child's key at its own length,
// rounded up to even (extents: 12-byte records). The key of a child's index
// record is its first record's key.
//
// Search and the walks read trees of any node size and key length width;
// insertion and deletion change only trees of HFS's shape (btree_writable),
// whose nodes fit the fixed buffers here.
#include "hfs/btree/btree.h"

#include <cerrno>
#include <cstring>

#include "util/codec.h"

namespace quivane {

namespace {

constexpr unsigned INDEX_RECORD_BUFFER = 64;

// The child an index record names. Inline: a descent takes one per level.
[[gnu::always_inline]] inline uint32_t child_of(const Node* node, int i) {
    const unsigned char* rec = node_record(node, i);
    return static_cast<uint32_t>(get_long(rec + key_data_offset(node->tree, rec)));
}

// A node met at `height` on a descent: leaves at height 1, index nodes above.
Status check_level(const Node* node, unsigned height) {
    int8_t want = height == 1 ? ND_LEAF_NODE : ND_INDEX_NODE;
    if (height == 0 || node->ndNHeight != height || node->ndType != want)
        return node_damage(node, "unexpected b*-tree node");
    return {};
}

// Reads node nnum of tree, expected at `height`, into node: success, or
// read_node's failure. An index node comes alone: the nodes after it on the
// medium are seldom the next ones a descent needs, and on a deep tree the
// read-ahead of every index node pushed the others out of the cache, so
// that each descent of a run read them again.
Status read_at(Node* node, BTree* tree, uint32_t nnum, unsigned height) {
    node->tree = tree;
    node->nnum = nnum;
    return read_node(node, height > 1 ? 0 : READ_AHEAD_NODES);
}

// Reads a same-level neighbour of node into out, checked to link back to
// it: success, or the failure (EIO "broken b*-tree node chain", or the read's).
Status read_neighbour(Node* out, const Node* node, uint32_t nnum, bool left) {
    if (Status s = read_at(out, node->tree, nnum, node->ndNHeight); !s.ok()) return s;
    uint32_t back = left ? out->ndFLink : out->ndBLink;
    if (out->ndType != node->ndType || out->ndNHeight != node->ndNHeight || back != node->nnum)
        return node_damage(out, "broken b*-tree node chain");
    return {};
}

// Replaces an index record of node in place with one built from first:
// success, or EIO when the sizes differ (the node would be overrun).
Status rebuild_index_record(const Node* node, unsigned char* dest, unsigned dest_len,
                            const unsigned char* first, uint32_t child) {
    unsigned char buf[INDEX_RECORD_BUFFER];
    unsigned len;
    build_index_record(node->tree, first, child, buf, &len);
    if (len > dest_len) return node_damage(node, "b*-tree index record of unexpected size");
    memcpy(dest, buf, len);
    return {};
}

// Points the back link of node's right neighbour (which names node) at `to`:
// success, or the failure (EIO for a broken chain, or the I/O's).
Status relink_right(const Node* node, uint32_t to) {
    if (node->ndFLink == 0) return {};
    Node right;
    if (Status s = read_neighbour(&right, node, node->ndFLink, false); !s.ok()) return s;
    right.ndBLink = to;
    return write_node(&right);
}

// Records of up to two nodes and the one being inserted, in key order,
// gathered so that they can be dealt out again over the nodes.
struct RecordRun {
    unsigned char bytes[3 * HFS_NODE_SIZE];
    uint16_t off[2 * HFS_NODE_MAX_RECORDS + 2];  // off[n] = end of the last record
    int n;
};

void append_record(RecordRun* run, const unsigned char* rec, unsigned len) {
    memcpy(run->bytes + run->off[run->n], rec, len);
    run->off[run->n + 1] = static_cast<uint16_t>(run->off[run->n] + len);
    run->n++;
}

void append_records(RecordRun* run, const Node* node, int from, int to) {
    for (int i = from; i < to; i++)
        append_record(run, node_record(node, i), node_record_length(node, i));
}

// Node's records with record inserted at position pos, after the records
// of left (when given).
void gather(RecordRun* run, const Node* left, const Node* node, int pos,
            const unsigned char* record, unsigned length) {
    run->n = 0;
    run->off[0] = 0;
    if (left) append_records(run, left, 0, left->ndNRecs);
    append_records(run, node, 0, pos);
    append_record(run, record, length);
    append_records(run, node, pos, node->ndNRecs);
}

// True when records [from, to) of run fit in one node.
bool run_fits(const RecordRun* run, int from, int to) {
    unsigned bytes = run->off[to] - run->off[from] + 2u * static_cast<unsigned>(to - from);
    return to - from <= static_cast<int>(HFS_NODE_MAX_RECORDS) && bytes + 14 + 2 <= HFS_NODE_SIZE;
}

// Makes node hold exactly records [from, to) of run, zeros after them up
// to its new offset table.
void deal(Node* node, const RecordRun* run, int from, int to) {
    uint16_t base = run->off[from];
    unsigned bytes = run->off[to] - base;
    memcpy(node->data() + 14, run->bytes + base, bytes);
    memset(node->data() + 14 + bytes, 0, node->size() - 14 - bytes);
    for (int i = from; i <= to; i++) set_record_offset(node, i - from, 14 + run->off[i] - base);
    node->ndNRecs = static_cast<uint16_t>(to - from);
}

// The cut that shares run's bytes most evenly over two nodes; 0 when no cut
// gives two halves that fit.
int balanced_cut(const RecordRun* run) {
    int best = 0;
    unsigned best_larger = ~0u;
    for (int c = 1; c < run->n; c++) {
        if (!run_fits(run, 0, c) || !run_fits(run, c, run->n)) continue;
        unsigned left = run->off[c] + 2u * c,
                 right = run->off[run->n] - run->off[c] + 2u * (run->n - c);
        unsigned larger = left > right ? left : right;
        if (larger < best_larger) {
            best = c;
            best_larger = larger;
        }
    }
    return best;
}

// Splits node after record cut of run (node's records with the new one):
// records before stay, the rest go to a new right sibling, whose index
// record is left in record: success, or the failure (EIO, I/O).
Status split(Node* node, const RecordRun* run, int cut, unsigned char* record, unsigned* length) {
    BTree* tree = node->tree;
    Node old = *node;  // as still linked from its right neighbour
    Node sib;
    init_node(&sib, tree, node->ndType, node->ndNHeight);
    sib.ndFLink = node->ndFLink;
    sib.ndBLink = node->nnum;
    if (Status s = allocate_node(&sib); !s.ok()) return s;
    node->ndFLink = sib.nnum;
    deal(node, run, 0, cut);
    deal(&sib, run, cut, run->n);
    if (Status s = write_node(node); !s.ok()) return s;
    if (Status s = write_node(&sib); !s.ok()) return s;
    build_index_record(tree, node_record(&sib, 0), sib.nnum, record, length);
    if (tree->hdr.bthLNode == node->nnum) {
        tree->hdr.bthLNode = sib.nnum;
        tree->flags |= BT_UPDATE_HDR;
    }
    return relink_right(&old, sib.nnum);
}

// Makes room by moving node's first records (and the new one, when it
// sorts among them) into the left neighbour, filling it as far as it goes:
// true done, false the neighbour has no room, or the failure. Node's first
// key changes; its parent rebuilds its record.
Result<bool> rotate_left(Node* node, const unsigned char* record, unsigned length) {
    if (node->ndBLink == 0) return false;
    Node left;
    if (Status s = read_neighbour(&left, node, node->ndBLink, true); !s.ok()) return s;
    int m = left.ndNRecs;
    if (m == 0) return false;
    RecordRun run;
    gather(&run, &left, node, node->rnum + 1, record, length);
    int cut = m;
    while (cut + 1 < run.n && run_fits(&run, 0, cut + 1)) cut++;
    if (cut == m || !run_fits(&run, cut, run.n)) return false;
    deal(&left, &run, 0, cut);
    deal(node, &run, cut, run.n);
    if (Status s = write_node(&left); !s.ok()) return s;
    if (Status s = write_node(node); !s.ok()) return s;
    return true;
}

// Places record in a full node: alone in a new right node when it is
// appended to the last node of its level (records arriving in ascending
// order then leave full nodes behind), else in room made in the left
// neighbour, else by a split that shares the bytes evenly. Leaves the new
// node's index record in record (*length 0 when there is none): success,
// or the failure.
Status place_in_full_node(Node* node, unsigned char* record, unsigned* length) {
    int pos = node->rnum + 1;
    RecordRun run;
    gather(&run, nullptr, node, pos, record, *length);
    if (node->ndFLink == 0 && pos == node->ndNRecs)
        return split(node, &run, run.n - 1, record, length);
    Result<bool> rotated = rotate_left(node, record, *length);
    if (!rotated.ok()) return rotated.status();
    if (*rotated) {
        *length = 0;
        return {};
    }
    int cut = balanced_cut(&run);
    if (cut == 0) return Status::damage("b*-tree record too large");
    return split(node, &run, cut, record, length);
}

// Inserts record here, or makes room as place_in_full_node does: success,
// or the failure.
Status insert_or_split(Node* node, unsigned char* record, unsigned* length) {
    compact_node(node);
    search_node(node, record);
    if (!record_fits(node, *length)) return place_in_full_node(node, record, length);
    insert_record(node, record, *length);
    *length = 0;
    return write_node(node);
}

// Inserts record in the subtree below node (at height), passing a split
// up as insert_or_split does, and rebuilding the record of a child whose
// first key changed: success, or the failure (EIO for damage or a
// duplicate key).
Status insert_at(Node* node, unsigned height, unsigned char* record, unsigned* length) {
    if (Status s = check_level(node, height); !s.ok()) return s;
    if (search_node(node, record)) return node_damage(node, "b*-tree record already exists");
    if (node->ndType == ND_LEAF_NODE) return insert_or_split(node, record, length);
    int r = node->rnum < 0 ? 0 : node->rnum;
    Node child;
    if (Status s = read_at(&child, node->tree, child_of(node, r), height - 1); !s.ok()) return s;
    if (Status s = insert_at(&child, height - 1, record, length); !s.ok()) return s;
    bool rekeyed = node->tree->compare(node_record(node, r), node_record(&child, 0)) != 0;
    if (rekeyed) {
        Status s = rebuild_index_record(node, node_record(node, r), node_record_length(node, r),
                                        node_record(&child, 0), child.nnum);
        if (!s.ok()) return s;
    }
    if (*length == 0) return rekeyed ? write_node(node) : Status();
    return insert_or_split(node, record, length);
}

// Removes record rnum, then merges the node into its left neighbour when
// it fits, or rebuilds the parent record when the first key changed; *flag
// says the parent record changed: success, or the failure (EIO, I/O).
Status fix_up(Node* node, int rnum, unsigned char* parent, unsigned parent_len, int* flag,
              bool is_root) {
    BTree* tree = node->tree;
    node_record(node, rnum)[0] = 0;
    compact_node(node);
    int n = node->ndNRecs;
    if (node->ndBLink != 0) {
        Node left;
        if (Status s = read_neighbour(&left, node, node->ndBLink, true); !s.ok()) return s;
        int m = left.ndNRecs;
        unsigned bytes = record_offset(node, n) - 14u;
        if (n + m <= static_cast<int>(node_max_records(left.size())) &&
            bytes + 2u * n <= node_free_space(&left)) {
            unsigned base = record_offset(&left, m);
            memcpy(left.data() + base, node->data() + 14, bytes);
            for (int i = 1; i <= n; i++)
                set_record_offset(&left, m + i, base + record_offset(node, i) - 14);
            left.ndNRecs = static_cast<uint16_t>(m + n);
            left.ndFLink = node->ndFLink;
            if (Status s = write_node(&left); !s.ok()) return s;
            if (tree->hdr.bthLNode == node->nnum) tree->hdr.bthLNode = left.nnum;
            if (Status s = relink_right(node, left.nnum); !s.ok()) return s;
            if (Status s = free_node(node); !s.ok()) return s;
            parent[0] = 0;
            *flag = 1;
            return {};
        }
    } else if (n == 0 && !is_root) {
        // The leftmost node of its level emptied: take it out of the level
        // so that no later merge moves records into a node without a parent.
        if (Status s = relink_right(node, 0); !s.ok()) return s;
        if (tree->hdr.bthFNode == node->nnum) tree->hdr.bthFNode = node->ndFLink;
        if (tree->hdr.bthLNode == node->nnum) tree->hdr.bthLNode = 0;
        if (Status s = free_node(node); !s.ok()) return s;
        parent[0] = 0;
        *flag = 1;
        return {};
    }
    if (rnum == 0 && n > 0) {
        Status s = rebuild_index_record(node, parent, parent_len, node_record(node, 0), node->nnum);
        if (!s.ok()) return s;
        *flag = 1;
    }
    return write_node(node);
}

// Deletes the leaf record with key from the subtree below node (at height):
// success, or the failure (EIO "b*-tree record not found", damage, I/O).
Status delete_at(Node* node, unsigned height, const unsigned char* key, unsigned char* parent,
                 unsigned parent_len, int* flag, bool is_root) {
    if (Status s = check_level(node, height); !s.ok()) return s;
    bool found = search_node(node, key);
    int r = node->rnum;
    if (node->ndType == ND_LEAF_NODE) {
        if (!found) return node_damage(node, "b*-tree record not found");
        return fix_up(node, r, parent, parent_len, flag, is_root);
    }
    if (r < 0) return node_damage(node, "b*-tree record not found");
    Node child;
    if (Status s = read_at(&child, node->tree, child_of(node, r), height - 1); !s.ok()) return s;
    unsigned char* rec = node_record(node, r);
    int changed = 0;
    Status s =
        delete_at(&child, height - 1, key, rec, node_record_length(node, r), &changed, false);
    if (!s.ok()) return s;
    if (!changed) return {};
    if (rec[0] == 0) return fix_up(node, r, parent, parent_len, flag, is_root);
    if (r == 0) {
        s = rebuild_index_record(node, parent, parent_len, node_record(node, 0), node->nnum);
        if (!s.ok()) return s;
        *flag = 1;
    }
    return write_node(node);
}

void clear_tree(BTree* tree) {
    tree->hdr.bthDepth = 0;
    tree->hdr.bthRoot = 0;
    tree->hdr.bthFNode = 0;
    tree->hdr.bthLNode = 0;
}

}  // namespace

void build_index_record(const BTree* tree, const unsigned char* first, uint32_t child,
                        unsigned char* out, unsigned* length) {
    unsigned size;
    if (tree->keys && !tree->keys->variable_index_keys) {
        unsigned max = tree->max_key_length;
        unsigned klen = first[0] < max ? first[0] : max;
        size = (max + 2u) & ~1u;
        out[0] = static_cast<unsigned char>(max);
        memcpy(out + 1, first + 1, klen);
        memset(out + 1 + klen, 0, size - 1 - klen);
    } else {
        size = (first[0] + 2u) & ~1u;
        memcpy(out, first, first[0] + 1u);
        if (size > first[0] + 1u) out[size - 1] = 0;
    }
    put_long(out + size, child);
    if (length) *length = size + 4;
}

// true found, false not found, or the failure.
Result<bool> btree_search(BTree* tree, const unsigned char* key, Node* node) {
    uint32_t n = tree->hdr.bthRoot;
    unsigned height = tree->hdr.bthDepth;
    node->tree = tree;
    while (n != 0) {
        if (Status s = read_at(node, tree, n, height); !s.ok()) return s;
        if (Status s = check_level(node, height); !s.ok()) return s;
        bool found = search_node(node, key);
        if (node->ndType == ND_LEAF_NODE) {
            if (found) return true;
            break;
        }
        if (node->rnum < 0) break;
        n = child_of(node, node->rnum);
        // Node 0 is the header node: an index record pointing there is damage,
        // not the end of the descent.
        if (n == 0) return node_damage(node, "unexpected b*-tree node");
        height--;
    }
    return false;
}

// Success, or the failure (EIO "b*-tree record already exists", node
// damage, I/O).
Status btree_insert(BTree* tree, unsigned char* record, unsigned length) {
    BTHdrRec& h = tree->hdr;
    if (!btree_writable(tree)) return btree_read_only();
    if (length > BTREE_RECORD_MAX) return Status::damage("b*-tree record too large");
    if (tree->keys && record[0] > tree->max_key_length)
        return Status::failure("b*-tree key too long", ENAMETOOLONG);
    Node root;
    if (h.bthRoot == 0) {
        init_node(&root, tree, ND_LEAF_NODE, 1);
        if (Status s = allocate_node(&root); !s.ok()) return s;
        if (Status s = write_node(&root); !s.ok()) return s;
        h.bthDepth = 1;
        h.bthRoot = h.bthFNode = h.bthLNode = root.nnum;
        tree->flags |= BT_UPDATE_HDR;
    } else if (Status s = read_at(&root, tree, h.bthRoot, h.bthDepth); !s.ok()) {
        return s;
    }
    if (Status s = insert_at(&root, h.bthDepth, record, &length); !s.ok()) return s;
    if (length != 0) {
        unsigned char left[INDEX_RECORD_BUFFER];
        unsigned left_len;
        build_index_record(tree, node_record(&root, 0), root.nnum, left, &left_len);
        Node top;
        init_node(&top, tree, ND_INDEX_NODE, root.ndNHeight + 1);
        if (Status s = allocate_node(&top); !s.ok()) return s;
        h.bthDepth++;
        h.bthRoot = top.nnum;
        search_node(&top, left);
        insert_record(&top, left, left_len);
        search_node(&top, record);
        insert_record(&top, record, length);
        if (Status s = write_node(&top); !s.ok()) return s;
    }
    h.bthNRecs++;
    tree->flags |= BT_UPDATE_HDR;
    return {};
}

// Success, or the failure (EIO "empty b*-tree", "b*-tree record not found",
// damage, I/O).
Status btree_delete(BTree* tree, const unsigned char* key) {
    BTHdrRec& h = tree->hdr;
    if (!btree_writable(tree)) return btree_read_only();
    if (h.bthRoot == 0) return Status::damage("empty b*-tree");
    Node root;
    if (Status s = read_at(&root, tree, h.bthRoot, h.bthDepth); !s.ok()) return s;
    unsigned char scratch[INDEX_RECORD_BUFFER] = {};
    int flag = 0;
    if (Status s = delete_at(&root, h.bthDepth, key, scratch, sizeof scratch, &flag, true); !s.ok())
        return s;
    if (h.bthDepth > 1 && root.ndNRecs == 1) {
        h.bthDepth--;
        h.bthRoot = child_of(&root, 0);
        if (Status s = free_node(&root); !s.ok()) return s;
    } else if (root.ndNRecs == 0) {
        clear_tree(tree);
        if (Status s = free_node(&root); !s.ok()) return s;
    }
    h.bthNRecs--;
    tree->flags |= BT_UPDATE_HDR;
    return {};
}

}  // namespace quivane
