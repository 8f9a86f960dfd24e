// Overflow extent records, keyed (fork type, file id, first fork block).
#include "hfs/volume/extent_records.h"

#include <cstring>

#include "hfs/btree/btree.h"
#include "hfs/volume/fork.h"
#include "hfs/volume/volume.h"

int leaf_data_offset(const Node* node, unsigned size) {
    if (node->rnum < 0 || node->rnum >= node->ndNRecs) return fail_eio("bad catalog record");
    const unsigned char* rec = node_record(node, node->rnum);
    unsigned off = record_data_offset(rec);
    if (off + size > node_record_length(node, node->rnum)) return fail_eio("bad catalog record");
    return static_cast<int>(off);
}

int extent_lookup(File* file, uint32_t start, ExtDataRec* ext, Node* node) {
    ExtentKey key;
    unsigned char packed[EXTENT_KEY_SIZE];
    Node local;
    if (!node) node = &local;
    build_extent_key(&key, file->fork, file->cat.file.file_id, start);
    pack_extent_key(&key, packed, nullptr);
    // The search may read the extents tree through this very File.
    ExtDataRec saved_ext = file->ext;
    uint32_t saved_fabn = file->fabn;
    int r = lookup_outcome(btree_search(&file->vol->extents_tree, packed, node));
    file->ext = saved_ext;
    file->fabn = saved_fabn;
    if (r != 1) return r;
    int off = leaf_data_offset(node, EXTENT_RECORD_SIZE);
    if (off < 0) return -1;
    if (ext) unpack_extent_record(node_record(node, node->rnum) + off, ext);
    return 1;
}

int store_extent_record(const ExtDataRec* ext, Node* node) {
    unsigned char data[EXTENT_RECORD_SIZE];
    unsigned length = 0;
    pack_extent_record(ext, data, &length);
    int off = leaf_data_offset(node, length);
    if (off < 0) return -1;
    std::memcpy(node_record(node, node->rnum) + off, data, length);
    return fail_status(write_node(node));
}
