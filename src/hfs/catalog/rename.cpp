// Renaming and moving an entry within its volume, the root's name being the
// volume's.
#include <cerrno>
#include <cstring>

#include "hfs/btree/btree.h"
#include "hfs/catalog/calls.h"
#include "hfs/catalog/catalog.h"
#include "hfs/catalog/fail.h"
#include "hfs/format/volume_format.h"
#include "hfs/volume/volume.h"
#include "util/codec.h"

namespace quivane {

namespace {

uint32_t node_id(const CatalogRecord* rec) {
    return rec->cdrType == CATALOG_DIRECTORY ? rec->dir.dirDirID : rec->file.filFlNum;
}

// The name path ends in into name: false when it ends in a colon. For the
// volume itself one trailing colon is part of how its name is written
// ("disk:" names disk).
bool typed_name(const char* path, bool volume, CatalogName* name) {
    size_t end = std::strlen(path);
    if (volume && end > 0 && path[end - 1] == ':') end--;
    size_t start = end;
    while (start > 0 && path[start - 1] != ':') start--;
    if (start == end) return false;
    *name = catalog_name(std::string_view(path + start, end - start));
    return true;
}

// Fails when moving directory id under dest would put it inside itself:
// success, or the failure.
Status check_not_inside(Volume* vol, uint32_t id, uint32_t dest) {
    for (uint32_t steps = 0; dest != ROOT_ID; ++steps) {
        if (dest == id) return Status::failure("can't move directory inside itself", EINVAL);
        // Deeper than there are nodes: the threads loop.
        if (steps > vol->catalog_tree.hdr.bthNRecs) return Status::damage("bad thread record");
        CatalogRecord thread;
        Result<bool> found = thread_lookup(vol, dest, &thread, nullptr, CATALOG_DIRECTORY_THREAD);
        if (Status s = must_exist(found); !s.ok()) return s;
        dest = thread.thread.thdParID;
    }
    return {};
}

// Points the node's thread (if it has one) at its new parent and name:
// success, or the failure (a directory without its thread: null message,
// ENOENT).
Status update_thread(Volume* vol, const CatalogRecord* rec, uint32_t parent,
                     const CatalogName& name) {
    bool is_dir = rec->cdrType == CATALOG_DIRECTORY;
    CatalogRecord thread;
    Node node;
    Result<bool> found = thread_lookup(vol, node_id(rec), &thread, &node,
                                       is_dir ? CATALOG_DIRECTORY_THREAD : CATALOG_FILE_THREAD);
    if (!found.ok()) return found.status();
    if (!*found) return is_dir ? errno_failure(ENOENT) : Status{};
    thread.thread.thdParID = parent;
    thread.thread.thdCName = name;
    return store_catalog_record(&thread, &node);
}

// Renames src, found as src_name in src_parent, dst_name in dst_parent;
// found: an entry of that name is there already (the same entry, for a
// change of case alone). Success, or the failure.
Status move_entry(Volume* vol, const CatalogRecord& src, uint32_t src_parent,
                  const CatalogName& src_name, uint32_t dst_parent, const CatalogName& dst_name,
                  bool found) {
    bool is_dir = src.cdrType == CATALOG_DIRECTORY;
    bool moving = src_parent != dst_parent;
    if (found) {
        if (moving) return Status::failure("can't use destination name", EEXIST);
        if (src_name.view() == dst_name.view()) return {};
        if (mac_name_compare(src_name.view(), dst_name.view()) != 0) {
            return Status::failure("can't use destination name", EEXIST);
        }
    }
    // A locked file may move, keeping its name.
    if (!is_dir && (src.file.filFlags & FILE_LOCKED) && src_name.view() != dst_name.view())
        return locked_failure();
    if (moving) {
        if (dst_parent == ROOT_PARENT_ID)
            return Status::failure("can't move above root directory", EINVAL);
        if (is_dir) {
            if (src.dir.dirDirID == ROOT_ID)
                return Status::failure("can't move root directory", EINVAL);
            if (Status s = check_not_inside(vol, src.dir.dirDirID, dst_parent); !s.ok()) return s;
        }
    }
    if (Status s = check_new_name(dst_name.view()); !s.ok()) return s;
    if (volume_readonly(vol)) return readonly_failure(vol);
    if (moving) {
        if (Status s = check_room(vol, dst_parent, is_dir); !s.ok()) return s;
    }
    if (dst_parent == ROOT_PARENT_ID) {
        if (dst_name.length > MAX_VOLUME_NAME) return errno_failure(ENAMETOOLONG);
        std::memset(vol->mdb.drVN, 0, sizeof vol->mdb.drVN);
        std::memcpy(vol->mdb.drVN, dst_name.text, dst_name.length);
        vol->flags |= VOL_UPDATE_MDB;
    }
    if (Status s = reserve_btree_nodes(&vol->catalog_tree, 1); !s.ok()) return s;
    if (Status s = delete_catalog_record(vol, src_parent, src_name.view()); !s.ok()) return s;
    if (Status s = insert_catalog_record(vol, dst_parent, dst_name.view(), &src); !s.ok()) {
        // Put the entry back under its old key so that it is not lost; the
        // failure told is the insertion's.
        static_cast<void>(insert_catalog_record(vol, src_parent, src_name.view(), &src));
        return s;
    }
    if (Status s = update_thread(vol, &src, dst_parent, dst_name); !s.ok()) return s;
    if (moving) {
        if (Status s = adjust_counts(vol, src_parent, is_dir, -1); !s.ok()) return s;
        return adjust_counts(vol, dst_parent, is_dir, +1);
    }
    return {};
}

}  // namespace

Status vl_rename(Volume* vol, const char* srcpath, const char* dstpath) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord src;
    uint32_t src_parent;
    CatalogName src_name;
    if (Status s = find_path(&vol, srcpath, &src, &src_parent, &src_name, nullptr); !s.ok())
        return s;
    bool is_dir = src.cdrType == CATALOG_DIRECTORY;

    Volume* dvol = vol;
    CatalogRecord dst;
    uint32_t dst_parent;
    CatalogName dst_name;
    Result<bool> found = resolve_path(&dvol, dstpath, &dst, &dst_parent, &dst_name, nullptr);
    if (!found.ok()) return found.status();
    if (dvol != vol) return Status::failure("can't move across volumes", EINVAL);
    if (dst_parent == 0) return Status::failure("bad destination path", ENOENT);

    if (*found && dst.cdrType == CATALOG_DIRECTORY &&
        (!is_dir || src.dir.dirDirID != dst.dir.dirDirID)) {
        dst_parent = dst.dir.dirDirID;
        dst_name = src_name;
        found = catalog_lookup(vol, dst_parent, dst_name.view(), nullptr, nullptr, nullptr);
        if (!found.ok()) return found.status();
    }
    if (*found) typed_name(dstpath, dst_parent == ROOT_PARENT_ID, &dst_name);
    return move_entry(vol, src, src_parent, src_name, dst_parent, dst_name, *found);
}

Status vl_rename_in(Volume* vol, uint32_t src_dir, const char* src_typed, uint32_t dst_dir,
                    const char* dst_typed) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord src;
    uint32_t src_parent;
    CatalogName src_name;
    if (Status s = find_in(vol, src_dir, src_typed, &src, &src_parent, &src_name, nullptr); !s.ok())
        return s;
    uint32_t dst_parent;
    CatalogName dst_name;
    Result<bool> found =
        resolve_in(vol, dst_dir, dst_typed, nullptr, &dst_parent, &dst_name, nullptr);
    if (!found.ok()) return found.status();
    if (dst_parent == 0) return Status::failure("bad destination path", ENOENT);
    if (*found) dst_name = catalog_name(dst_typed);
    return move_entry(vol, src, src_parent, src_name, dst_parent, dst_name, *found);
}

}  // namespace quivane
