// Overflow extent records, keyed (fork type, file id, first fork block).
#include "hfs/volume/extent_records.h"

#include <cstring>

#include "hfs/btree/btree.h"
#include "hfs/volume/fork.h"
#include "hfs/volume/volume.h"

namespace quivane {

Result<unsigned> leaf_data_at(const Node* node, unsigned size) {
    if (node->rnum < 0 || node->rnum >= node->ndNRecs)
        return node_damage(node, "bad catalog record");
    const unsigned char* rec = node_record(node, node->rnum);
    unsigned off = record_data_offset(rec);
    // The data may end exactly at the record's end: with data at offset 8 and size 12, a 20-byte
    // record passes and a 19-byte one is damage.
    if (off + size > node_record_length(node, node->rnum))
        return node_damage(node, "bad catalog record");
    return off;
}

// A null ext asks only for the record's position, which stays in node for a following
// store_extent_record or btree_delete; a null node suits callers that need just the extents.
Result<bool> find_extent_record(File* file, uint32_t start, ExtDataRec* ext, Node* node) {
    ExtentKey key;
    unsigned char packed[EXTENT_KEY_SIZE];
    Node local;
    if (!node) node = &local;
    build_extent_key(&key, file->fork, file->cat.file.filFlNum, start);
    pack_extent_key(&key, packed, nullptr);
    // The search may read the extents tree through this very File.
    ExtDataRec saved_ext = file->ext;
    uint32_t saved_fabn = file->fabn;
    Result<bool> found = btree_search(&file->vol->extents_tree, packed, node);
    // Restored before the result is looked at, so a failed search leaves ext and fabn as they were
    // too.
    file->ext = saved_ext;
    file->fabn = saved_fabn;
    if (!found.ok() || !*found) return found;
    Result<unsigned> off = leaf_data_at(node, EXTENT_RECORD_SIZE);
    if (!off.ok()) return off.status();
    if (ext) unpack_extent_record(node_record(node, node->rnum) + *off, ext);
    return true;
}

// Expects node->rnum still on the record find_extent_record found; the key bytes stay as they are,
// so the leaf's order holds.
Status store_extent_record(const ExtDataRec* ext, Node* node) {
    unsigned char data[EXTENT_RECORD_SIZE];
    unsigned length = 0;
    pack_extent_record(ext, data, &length);
    Result<unsigned> off = leaf_data_at(node, length);
    if (!off.ok()) return off.status();
    std::memcpy(node_record(node, node->rnum) + *off, data, length);
    return write_node(node);
}

}  // namespace quivane
