// Catalog lookups and folder walks. A file hard link is a file of type
// "hlnk" and creator "hfs+" whose permissions' special field is the number
// of its target, the file "iNode<n>" in the folder "\0\0\0\0HFS+ Private
// Data"; a folder hard link is a file of type "fdrp" and creator "MACS"
// naming the folder "dir_<n>" in ".HFS+ Private Directory Data\r". Both
// folders are children of the root.
#include "hfsplus/plus_catalog.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "hfsplus/catalog_records.h"
#include "hfsplus/plus_names.h"

namespace quivane {

namespace {

// Turns catalog records into entries, found by parent and name, by id or by walking a folder, with
// hard links replaced by their targets. A lookup builds a key, passes it through search and
// decodes the leaf record it ends on. A folder's id is resolved in two steps: its thread, filed
// under the id with an empty name, gives the parent and name for a second lookup. FolderWalk
// starts from that same key and steps through the leaves until the parent changes.
Status not_found() {
    return Status::failure(nullptr, ENOENT);
}

bool finder_codes(const PlusCatalogRecord& rec, const char* type, const char* creator) {
    return std::memcmp(rec.finder.data(), type, 4) == 0 &&
           std::memcmp(rec.finder.data() + 4, creator, 4) == 0;
}

// When the key takes up the whole record, len is 0 and the pointer must not be read, so callers
// hand both on to the decoders.
const unsigned char* record_data(const BTree* tree, const Node& node, int i, size_t* len) {
    const unsigned char* rec = node_record(&node, i);
    unsigned off = key_data_offset(tree, rec);
    unsigned total = node_record_length(&node, i);
    *len = off < total ? total - off : 0;
    return rec + off;
}

// The leaf record filed under key: found with node at it, or not.
Result<bool> search(PlusVolume* vol, const PlusCatalogKey& key, Node* node) {
    // With an empty tree node is left untouched and callers must not look at it;
    // FolderWalk::advance tests bthRoot again for this reason.
    if (vol->catalog.hdr.bthRoot == 0) return false;
    return btree_search(&vol->catalog, key.bytes, node);
}

}  // namespace

Result<PlusCatalogRecord> catalog_lookup(PlusVolume* vol, uint32_t parent, const PlusName& name,
                                         PlusName* stored) {
    // An empty name would match the thread filed under parent instead of an entry.
    if (name.empty() || name.size() > PLUS_NAME_MAX) return not_found();
    Node node;
    Result<bool> found = search(vol, make_catalog_key(parent, name), &node);
    if (!found.ok()) return found.status();
    if (!*found) return not_found();
    size_t len;
    const unsigned char* data = record_data(&vol->catalog, node, node.rnum, &len);
    Result<PlusCatalogRecord> rec = decode_catalog_record(data, len);
    if (!rec.ok()) return rec.status().at(vol->catalog.keys->name, node.nnum);
    if (stored) *stored = decode_catalog_key(node_record(&node, node.rnum)).name;
    return rec;
}

Result<PlusCatalogThread> catalog_thread(PlusVolume* vol, uint32_t id) {
    Node node;
    Result<bool> found = search(vol, make_catalog_key(id, PlusName()), &node);
    if (!found.ok()) return found.status();
    if (!*found) return not_found();
    size_t len;
    const unsigned char* data = record_data(&vol->catalog, node, node.rnum, &len);
    Result<PlusCatalogThread> thread = decode_catalog_thread(data, len);
    if (!thread.ok()) return thread.status().at(vol->catalog.keys->name, node.nnum);
    return thread;
}

Status follow_link(PlusVolume* vol, PlusEntry* entry) {
    const PlusCatalogRecord& rec = entry->rec;
    if (rec.is_folder()) return {};
    uint32_t folder = 0;
    std::string target;
    // While the links folder's id is 0, a record with these codes stays a plain file.
    if (vol->file_links_folder && finder_codes(rec, "hlnk", "hfs+")) {
        folder = vol->file_links_folder;
        target = "iNode";
    } else if (vol->folder_links_folder && finder_codes(rec, "fdrp", "MACS")) {
        folder = vol->folder_links_folder;
        target = "dir_";
    } else {
        return {};
    }
    // A special of 57 makes the name "iNode57" or "dir_57". The lookup is the plain one, so a
    // target that is itself a link is not followed and no chain can loop.
    target += std::to_string(rec.permissions.special);
    Result<PlusCatalogRecord> got = catalog_lookup(vol, folder, ascii_name(target));
    if (!got.ok()) {
        // ENOENT would tell the caller that the link itself does not exist, so a dangling link is
        // reported as damage.
        if (got.status().error() == ENOENT) return Status::damage("hard link to a missing target");
        return got.status();
    }
    // rec refers to entry->rec and changes here too; name and parent stay those of the link.
    entry->rec = *got;
    entry->link = true;
    return {};
}

Result<PlusEntry> catalog_entry(PlusVolume* vol, uint32_t parent, const PlusName& name) {
    PlusName stored;
    Result<PlusCatalogRecord> rec = catalog_lookup(vol, parent, name, &stored);
    if (!rec.ok()) return rec.status();
    PlusEntry entry{std::move(stored), parent, *rec, false};
    if (Status s = follow_link(vol, &entry); !s.ok()) return s;
    return entry;
}

Result<PlusEntry> folder_entry(PlusVolume* vol, uint32_t id) {
    Result<PlusCatalogThread> thread = catalog_thread(vol, id);
    if (!thread.ok()) return thread.status();
    if (thread->recordType != kHFSPlusFolderThreadRecord) return Status::failure(nullptr, ENOTDIR);
    Result<PlusCatalogRecord> rec = catalog_lookup(vol, thread->parentID, thread->name);
    if (!rec.ok()) return rec.status();
    // Thread and record must point at each other; otherwise a stale thread would return a
    // different folder under this id.
    if (!rec->is_folder() || rec->id != id)
        return Status::damage("folder thread names another entry");
    return PlusEntry{thread->name, thread->parentID, *rec, false};
}

bool hidden_entry(const PlusVolume* vol, const PlusEntry& entry) {
    if (entry.parent != kHFSRootFolderID) return false;
    const uint32_t id = entry.rec.id;
    // A links folder that is not set has id 0, so 0 must match nothing.
    if (entry.rec.is_folder())
        return (id == vol->file_links_folder || id == vol->folder_links_folder) && id != 0;
    return entry.name == ascii_name(".journal") || entry.name == ascii_name(".journal_info_block");
}

// Moves node_ to the next record in tree order, whatever folder it belongs to; next tests the
// parent. The first call searches for the folder's own thread and then steps past it.
Result<bool> FolderWalk::advance() {
    if (!started_) {
        started_ = true;
        Result<bool> found = search(vol_, make_catalog_key(folder_, PlusName()), &node_);
        if (!found.ok()) return found.status();
        if (vol_->catalog.hdr.bthRoot == 0 || node_.ndType != ND_LEAF_NODE) return false;
    }
    if (++node_.rnum < node_.ndNRecs) return true;
    Result<bool> moved = next_node(&node_, &steps_);
    if (!moved.ok() || !*moved) return moved;
    node_.rnum = 0;
    return node_.ndNRecs > 0;
}

Result<bool> FolderWalk::next(PlusEntry& entry) {
    while (!done_) {
        Result<bool> more = advance();
        if (!more.ok()) return more.status();
        if (!*more) break;
        PlusCatalogKeyFields key = decode_catalog_key(node_record(&node_, node_.rnum));
        if (key.parentID != folder_) break;
        size_t len;
        const unsigned char* data = record_data(&vol_->catalog, node_, node_.rnum, &len);
        int16_t type = catalog_record_type(data, len);
        if (type == kHFSPlusFolderThreadRecord || type == kHFSPlusFileThreadRecord) continue;
        Result<PlusCatalogRecord> rec = decode_catalog_record(data, len, extents_);
        if (!rec.ok()) return rec.status().at(vol_->catalog.keys->name, node_.nnum);
        entry.name = std::move(key.name);
        entry.parent = folder_;
        entry.rec = *rec;
        entry.link = false;
        if (Status s = follow_link(vol_, &entry); !s.ok()) return s;
        // Comes after follow_link, so the id tested is the target's, while entry.parent is still
        // the folder walked.
        if (hidden_entry(vol_, entry)) continue;
        return true;
    }
    // Kept so that later calls return false without stepping node_ further.
    done_ = true;
    return false;
}

}  // namespace quivane
