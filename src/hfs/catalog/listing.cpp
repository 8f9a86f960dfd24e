// Listings of a directory's entries by path or by id, and of the mounted
// volumes (the empty path), each held by its volume until closed.
#include "hfs/catalog/listing.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "hfs/btree/btree.h"
#include "hfs/catalog/catalog.h"
#include "hfs/catalog/entry_record.h"
#include "hfs/catalog/fail.h"
#include "hfs/format/volume_format.h"
#include "hfs/volume/session.h"
#include "hfs/volume/volume.h"

namespace quivane {

namespace {

void free_dir(Dir* dir) {
    std::default_delete<Dir>()(dir);
}

// Gives the listing to its volume, which holds it until vl_closedir: the
// listing, or the failure (null message, ENOMEM; the listing freed).
Result<Dir*> hold_listing(std::unique_ptr<Dir> dir) {
    DirOwner held(dir.release(), free_dir);
    Dir* d = held.get();
    try {
        d->vol->dirs.push_back(std::move(held));
    } catch (const std::bad_alloc&) {
        return errno_failure(ENOMEM);
    }
    return d;
}

// Ends the listing after its last entry (false), or after a failure that
// leaves it unreadable: the outcome handed in.
Result<bool> end_listing(Dir* dir, Result<bool> why) {
    dir->node.rnum = -1;
    return why;
}

// The next volume of the listing of mounted volumes, as its root directory:
// true, false at the end, or the failure (a null message with ENOENT for a
// root without its thread; lookup failures).
Result<bool> read_volume_entry(Dir* dir, DirEntry* ent) {
    Volume* vol = dir->next_volume;
    if (!vol || !volume_is_mounted(dir->vol->session, vol)) return false;
    CatalogRecord rec;
    CatalogName stored;
    Result<bool> found = thread_lookup(vol, ROOT_ID, &rec, nullptr, CATALOG_DIRECTORY_THREAD);
    if (found.ok() && *found) {
        CatalogName name = rec.thread.thdCName;
        found = catalog_lookup(vol, ROOT_PARENT_ID, name.view(), &rec, &stored, nullptr);
    }
    if (Status s = must_exist(found); !s.ok()) return s;
    entry_from_record(ROOT_PARENT_ID, stored, &rec, ent);
    dir->next_volume = next_mounted(dir->vol->session, vol);
    return true;
}

// Moves the listing's node along the leaf chain: true moved, false at the
// end, or the failure (damage in the node where the chain breaks).
Result<bool> next_leaf(Dir* dir) {
    Node& node = dir->node;
    if (node.ndFLink == 0) return false;
    // A chain longer than the tree has a loop.
    if (++dir->steps > node.tree->hdr.bthNNodes)
        return node_damage(&node, "b*-tree leaf chain loops");
    uint32_t prev = node.nnum;
    node.nnum = node.ndFLink;
    if (Status s = read_node(&node); !s.ok()) return s;
    if (node.ndType != ND_LEAF_NODE) return node_damage(&node, "unexpected b*-tree node");
    if (node.ndBLink != prev) return node_damage(&node, "broken b*-tree node chain");
    return true;
}

// The next entry of the listing of directory dir->dirid: true, false at the
// end, or the failure.
Result<bool> read_entry(Dir* dir, DirEntry* ent) {
    Node& node = dir->node;
    if (node.rnum < 0) return false;
    for (;;) {
        ++node.rnum;
        while (node.rnum >= node.ndNRecs) {
            Result<bool> moved = next_leaf(dir);
            if (!moved.ok()) return end_listing(dir, moved.status());
            if (!*moved) return end_listing(dir, false);
            node.rnum = 0;
        }
        CatalogKey key;
        CatalogRecord rec;
        if (Status s = unpack_leaf(&node, &key, &rec); !s.ok()) return end_listing(dir, s);
        if (key.ckrParID != dir->dirid) return end_listing(dir, false);
        switch (rec.cdrType) {
            case CATALOG_DIRECTORY:
            case CATALOG_FILE:
                entry_from_record(key.ckrParID, key.ckrCName, &rec, ent);
                return true;
            case CATALOG_DIRECTORY_THREAD:
            case CATALOG_FILE_THREAD:
                continue;
            default:
                return end_listing(dir, node_damage(&node, "unexpected directory entry found"));
        }
    }
}

// A new listing, not yet held by a volume: dir, or the failure (null
// message, ENOMEM).
Result<std::unique_ptr<Dir>> new_listing() {
    try {
        return std::make_unique<Dir>();
    } catch (const std::bad_alloc&) {
        return errno_failure(ENOMEM);
    }
}

// Starts dir listing the directory of rec, which the lookup found (found:
// success) on vol: dir, or the failure (dir freed).
Result<Dir*> open_listing(std::unique_ptr<Dir> dir, Volume* vol, Status found,
                          const CatalogRecord& rec) {
    Status r = found;
    if (r.ok() && rec.cdrType != CATALOG_DIRECTORY) r = errno_failure(ENOTDIR);
    if (r.ok()) {
        dir->vol = vol;
        dir->dirid = rec.dir.dirDirID;
        CatalogKey key;
        unsigned char packed[CATALOG_KEY_BUFFER];
        build_catalog_key(&key, dir->dirid, "");
        pack_catalog_key(&key, packed, nullptr);
        r = must_exist(btree_search(&vol->catalog_tree, packed, &dir->node));
    }
    if (!r.ok()) return r;
    return hold_listing(std::move(dir));
}

}  // namespace

Result<Dir*> vl_opendir(Volume* vol, const char* path) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    Result<std::unique_ptr<Dir>> dir = new_listing();
    if (!dir.ok()) return dir.status();
    if (*path == '\0') {
        (*dir)->vol = vol;
        (*dir)->next_volume = next_mounted(vol->session, nullptr);
        return hold_listing(std::move(*dir));
    }
    // An absolute path may name another volume: the listing is on that one.
    CatalogRecord rec;
    Status found = find_path(&vol, path, &rec, nullptr, nullptr, nullptr);
    return open_listing(std::move(*dir), vol, found, rec);
}

Result<Dir*> vl_opendir_id(Volume* vol, uint32_t id) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    Result<std::unique_ptr<Dir>> dir = new_listing();
    if (!dir.ok()) return dir.status();
    CatalogRecord rec;
    Status found = find_in(vol, id, nullptr, &rec, nullptr, nullptr, nullptr);
    return open_listing(std::move(*dir), vol, found, rec);
}

Result<bool> vl_readdir(Dir* dir, DirEntry* ent) {
    if (dir->dirid == 0) return read_volume_entry(dir, ent);
    return read_entry(dir, ent);
}

int vl_closedir(Dir* dir) {
    std::erase_if(dir->vol->dirs, [dir](const DirOwner& d) { return d.get() == dir; });
    return 0;
}

}  // namespace quivane
