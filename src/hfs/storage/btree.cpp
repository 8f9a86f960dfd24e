// B*-tree search, insertion with splits and root growth, deletion with
// merges and root shrinking.
//
// Index record: a key, then at the even-rounded data offset the child's
// node number (4 bytes). Catalog tree keys are stored 37 long (42-byte
// records); other trees copy the child's key at its own length, rounded up
// to even (extents: 12-byte records). The key of a child's index record is
// its first record's key.
#include <cerrno>
#include <cstring>

#include "hfs/storage/btree.h"
#include "hfs/storage/codec.h"
#include "hfs/storage/volume.h"

namespace {

constexpr unsigned INDEX_RECORD_BUFFER = 64;

uint32_t child_of(const Node* node, int i) {
    const unsigned char* rec = node_record(node, i);
    return static_cast<uint32_t>(get_long(rec + record_data_offset(rec)));
}

// A node met at `height` on a descent: leaves at height 1, index nodes above.
int check_level(const Node* node, unsigned height) {
    int8_t want = height == 1 ? ND_LEAF_NODE : ND_INDEX_NODE;
    if (height == 0 || node->ndNHeight != height || node->ndType != want)
        return fail_eio("unexpected b*-tree node");
    return 0;
}

// Reads node nnum of tree into node: 0, or -1 (read_node's error state).
int read_at(Node* node, BTree* tree, uint32_t nnum) {
    node->tree = tree;
    node->nnum = nnum;
    return read_node(node);
}

// Reads a same-level neighbour of node into out, checked to link back to
// it: 0, or -1 (EIO "broken b*-tree node chain", or the read's).
int read_neighbour(Node* out, const Node* node, uint32_t nnum, bool left) {
    if (read_at(out, node->tree, nnum) < 0) return -1;
    uint32_t back = left ? out->ndFLink : out->ndBLink;
    if (out->ndType != node->ndType || out->ndNHeight != node->ndNHeight || back != node->nnum)
        return fail_eio("broken b*-tree node chain");
    return 0;
}

// Replaces an index record in place with one built from first: 0, or -1
// when the sizes differ (the node would be overrun).
int rebuild_index_record(const BTree* tree, unsigned char* dest, unsigned dest_len, const unsigned char* first,
                         uint32_t child) {
    unsigned char buf[INDEX_RECORD_BUFFER];
    unsigned len;
    build_index_record(tree, first, child, buf, &len);
    if (len > dest_len) return fail_eio("b*-tree index record of unexpected size");
    memcpy(dest, buf, len);
    return 0;
}

// Points the back link of node's right neighbour (which names node) at `to`:
// 0, or -1 (EIO for a broken chain, or the I/O's).
int relink_right(const Node* node, uint32_t to) {
    if (node->ndFLink == 0) return 0;
    Node right;
    if (read_neighbour(&right, node, node->ndFLink, false) < 0) return -1;
    right.ndBLink = to;
    return write_node(&right);
}

// Splits node in two and inserts record into the half it belongs to,
// leaving the new sibling's index record in record: 0, or -1 (EIO, I/O).
int split(Node* node, unsigned char* record, unsigned* length) {
    BTree* tree = node->tree;
    Node old = *node;  // as still linked from its right neighbour
    Node sib = *node;
    sib.ndBLink = node->nnum;
    if (allocate_node(&sib) < 0) return -1;
    node->ndFLink = sib.nnum;
    int n = node->ndNRecs, half = n / 2;
    for (int i = half; i < n; i++) node_record(node, i)[0] = 0;
    for (int i = 0; i < half; i++) node_record(&sib, i)[0] = 0;
    compact_node(node);
    compact_node(&sib);
    Node* target = &sib;
    search_node(&sib, record);
    if (sib.rnum < 0) {
        target = node;
        search_node(node, record);
    }
    if (!record_fits(target, *length)) return fail_eio("b*-tree record too large");
    insert_record(target, record, *length);
    if (write_node(node) < 0 || write_node(&sib) < 0) return -1;
    build_index_record(tree, node_record(&sib, 0), sib.nnum, record, length);
    if (tree->hdr.bthLNode == node->nnum) {
        tree->hdr.bthLNode = sib.nnum;
        tree->flags |= BT_UPDATE_HDR;
    }
    return relink_right(&old, sib.nnum);
}

// Inserts record here, or splits and leaves the new sibling's index record
// in record (*length its size; 0 when nothing is passed up): 0, or -1.
int insert_or_split(Node* node, unsigned char* record, unsigned* length) {
    compact_node(node);
    search_node(node, record);
    if (!record_fits(node, *length)) return split(node, record, length);
    insert_record(node, record, *length);
    *length = 0;
    return write_node(node);
}

// Inserts record in the subtree below node (at height), passing a split
// up as insert_or_split does: 0, or -1 (EIO for damage or a duplicate key).
int insert_at(Node* node, unsigned height, unsigned char* record, unsigned* length) {
    if (check_level(node, height) < 0) return -1;
    if (search_node(node, record)) return fail_eio("b*-tree record already exists");
    if (node->ndType == ND_LEAF_NODE) return insert_or_split(node, record, length);
    int r = node->rnum;
    Node child;
    if (read_at(&child, node->tree, child_of(node, r < 0 ? 0 : r)) < 0) return -1;
    if (insert_at(&child, height - 1, record, length) < 0) return -1;
    if (r < 0) {
        if (rebuild_index_record(node->tree, node_record(node, 0), node_record_length(node, 0),
                                 node_record(&child, 0), child.nnum) < 0)
            return -1;
        if (*length == 0) return write_node(node);
    }
    if (*length == 0) return 0;
    return insert_or_split(node, record, length);
}

// Removes record rnum, then merges the node into its left neighbour when
// it fits, or rebuilds the parent record when the first key changed; *flag
// says the parent record changed: 0, or -1 (EIO, I/O).
int fix_up(Node* node, int rnum, unsigned char* parent, unsigned parent_len, int* flag, bool is_root) {
    BTree* tree = node->tree;
    node_record(node, rnum)[0] = 0;
    compact_node(node);
    int n = node->ndNRecs;
    if (node->ndBLink != 0) {
        Node left;
        if (read_neighbour(&left, node, node->ndBLink, true) < 0) return -1;
        int m = left.ndNRecs;
        unsigned bytes = node->roff[n] - 14u;
        if (n + m < 36 && bytes + 2u * n <= node_free_space(&left)) {
            uint16_t base = left.roff[m];
            memcpy(left.data + base, node->data + 14, bytes);
            for (int i = 1; i <= n; i++) left.roff[m + i] = static_cast<uint16_t>(base + node->roff[i] - 14);
            left.ndNRecs = static_cast<uint16_t>(m + n);
            left.ndFLink = node->ndFLink;
            if (write_node(&left) < 0) return -1;
            if (tree->hdr.bthLNode == node->nnum) tree->hdr.bthLNode = left.nnum;
            if (relink_right(node, left.nnum) < 0) return -1;
            free_node(node);
            parent[0] = 0;
            *flag = 1;
            return 0;
        }
    } else if (n == 0 && !is_root) {
        // The leftmost node of its level emptied: take it out of the level
        // so that no later merge moves records into a node without a parent.
        if (relink_right(node, 0) < 0) return -1;
        if (tree->hdr.bthFNode == node->nnum) tree->hdr.bthFNode = node->ndFLink;
        if (tree->hdr.bthLNode == node->nnum) tree->hdr.bthLNode = 0;
        free_node(node);
        parent[0] = 0;
        *flag = 1;
        return 0;
    }
    if (rnum == 0 && n > 0) {
        if (rebuild_index_record(tree, parent, parent_len, node_record(node, 0), node->nnum) < 0) return -1;
        *flag = 1;
    }
    return write_node(node);
}

// Deletes the leaf record with key from the subtree below node (at height):
// 0, or -1 (EIO "b*-tree record not found", damage, I/O).
int delete_at(Node* node, unsigned height, const unsigned char* key, unsigned char* parent, unsigned parent_len,
              int* flag, bool is_root) {
    if (check_level(node, height) < 0) return -1;
    bool found = search_node(node, key);
    int r = node->rnum;
    if (node->ndType == ND_LEAF_NODE) {
        if (!found) return fail_eio("b*-tree record not found");
        return fix_up(node, r, parent, parent_len, flag, is_root);
    }
    if (r < 0) return fail_eio("b*-tree record not found");
    Node child;
    if (read_at(&child, node->tree, child_of(node, r)) < 0) return -1;
    unsigned char* rec = node_record(node, r);
    int changed = 0;
    if (delete_at(&child, height - 1, key, rec, node_record_length(node, r), &changed, false) < 0) return -1;
    if (!changed) return 0;
    if (rec[0] == 0) return fix_up(node, r, parent, parent_len, flag, is_root);
    if (r == 0) {
        if (rebuild_index_record(node->tree, parent, parent_len, node_record(node, 0), node->nnum) < 0) return -1;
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

void build_index_record(const BTree* tree, const unsigned char* first, uint32_t child, unsigned char* out,
                        unsigned* length) {
    unsigned size;
    if (tree->compare == compare_catalog_keys) {
        unsigned klen = first[0] < CATALOG_KEY_MAX ? first[0] : CATALOG_KEY_MAX;
        out[0] = CATALOG_KEY_MAX;
        memcpy(out + 1, first + 1, klen);
        memset(out + 1 + klen, 0, CATALOG_KEY_MAX - klen);
        size = CATALOG_KEY_MAX + 1;
    } else {
        size = (first[0] + 2u) & ~1u;
        memcpy(out, first, first[0] + 1u);
        if (size > first[0] + 1u) out[size - 1] = 0;
    }
    put_long(out + size, child);
    if (length) *length = size + 4;
}

// 1 found, 0 not found (null message, ENOENT), -1 failure.
int btree_search(BTree* tree, const unsigned char* key, Node* node) {
    uint32_t n = tree->hdr.bthRoot;
    unsigned height = tree->hdr.bthDepth;
    node->tree = tree;
    while (n != 0) {
        if (read_at(node, tree, n) < 0 || check_level(node, height) < 0) return -1;
        bool found = search_node(node, key);
        if (node->ndType == ND_LEAF_NODE) {
            if (found) return 1;
            break;
        }
        if (node->rnum < 0) break;
        n = child_of(node, node->rnum);
        // Node 0 is the header node: an index record pointing there is damage,
        // not the end of the descent.
        if (n == 0) return fail_eio("unexpected b*-tree node");
        height--;
    }
    last_error_message = nullptr;
    errno = ENOENT;
    return 0;
}

// 0, or -1 (EIO "b*-tree record already exists", node damage, I/O).
int btree_insert(BTree* tree, unsigned char* record, unsigned length) {
    BTHdrRec& h = tree->hdr;
    Node root;
    if (h.bthRoot == 0) {
        init_node(&root, tree, ND_LEAF_NODE, 1);
        if (allocate_node(&root) < 0 || write_node(&root) < 0) return -1;
        h.bthDepth = 1;
        h.bthRoot = h.bthFNode = h.bthLNode = root.nnum;
        tree->flags |= BT_UPDATE_HDR;
    } else if (read_at(&root, tree, h.bthRoot) < 0) {
        return -1;
    }
    if (insert_at(&root, h.bthDepth, record, &length) < 0) return -1;
    if (length != 0) {
        unsigned char left[INDEX_RECORD_BUFFER];
        unsigned left_len;
        build_index_record(tree, node_record(&root, 0), root.nnum, left, &left_len);
        Node top;
        init_node(&top, tree, ND_INDEX_NODE, root.ndNHeight + 1);
        if (allocate_node(&top) < 0) return -1;
        h.bthDepth++;
        h.bthRoot = top.nnum;
        search_node(&top, left);
        insert_record(&top, left, left_len);
        search_node(&top, record);
        insert_record(&top, record, length);
        if (write_node(&top) < 0) return -1;
    }
    h.bthNRecs++;
    tree->flags |= BT_UPDATE_HDR;
    return 0;
}

// 0, or -1 (EIO "empty b*-tree", "b*-tree record not found", damage, I/O).
int btree_delete(BTree* tree, const unsigned char* key) {
    BTHdrRec& h = tree->hdr;
    if (h.bthRoot == 0) return fail_eio("empty b*-tree");
    Node root;
    if (read_at(&root, tree, h.bthRoot) < 0) return -1;
    unsigned char scratch[INDEX_RECORD_BUFFER] = {};
    int flag = 0;
    if (delete_at(&root, h.bthDepth, key, scratch, sizeof scratch, &flag, true) < 0) return -1;
    if (h.bthDepth > 1 && root.ndNRecs == 1) {
        h.bthDepth--;
        h.bthRoot = child_of(&root, 0);
        free_node(&root);
    } else if (root.ndNRecs == 0) {
        clear_tree(tree);
        free_node(&root);
    }
    h.bthNRecs--;
    tree->flags |= BT_UPDATE_HDR;
    return 0;
}
