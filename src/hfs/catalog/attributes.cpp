// The attributes of an entry, by path or by name in a directory: reading
// them as a DirEntry, and taking a DirEntry's changeable fields back.
#include "hfs/btree/btree.h"
#include "hfs/catalog/calls.h"
#include "hfs/catalog/catalog.h"
#include "hfs/catalog/entry_record.h"
#include "hfs/catalog/fail.h"
#include "hfs/format/volume_format.h"
#include "hfs/volume/volume.h"

namespace quivane {

namespace {

// Takes ent into the record found at node: success, or the failure.
Status set_attributes(Volume* vol, CatalogRecord& rec, Node& node, const DirEntry* ent) {
    if (volume_readonly(vol)) return readonly_failure(vol);
    record_from_entry(&rec, ent);
    // The root's name is the volume's: Apple's checker refuses a root
    // folder whose Finder flags lock it.
    if (rec.cdrType == CATALOG_DIRECTORY && rec.dir.dirDirID == ROOT_ID)
        rec.dir.dirUsrInfo.frFlags &= static_cast<uint16_t>(~FINDER_NAME_LOCKED);
    return store_catalog_record(&rec, &node);
}

}  // namespace

Status vl_stat(Volume* vol, const char* path, DirEntry* ent) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord rec;
    uint32_t parent;
    CatalogName name;
    if (Status s = find_path(&vol, path, &rec, &parent, &name, nullptr); !s.ok()) return s;
    entry_from_record(parent, name, &rec, ent);
    return {};
}

Status vl_stat_in(Volume* vol, uint32_t dir, const char* name, DirEntry* ent) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord rec;
    uint32_t parent;
    CatalogName stored;
    if (Status s = find_in(vol, dir, name, &rec, &parent, &stored, nullptr); !s.ok()) return s;
    entry_from_record(parent, stored, &rec, ent);
    return {};
}

Status vl_setattr(Volume* vol, const char* path, const DirEntry* ent) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord rec;
    Node node;
    if (Status s = find_path(&vol, path, &rec, nullptr, nullptr, &node); !s.ok()) return s;
    return set_attributes(vol, rec, node, ent);
}

Status vl_setattr_in(Volume* vol, uint32_t dir, const char* name, const DirEntry* ent) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord rec;
    Node node;
    if (Status s = find_in(vol, dir, name, &rec, nullptr, nullptr, &node); !s.ok()) return s;
    return set_attributes(vol, rec, node, ent);
}

}  // namespace quivane
