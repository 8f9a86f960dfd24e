// Creating directories, removing empty ones and deleting files, by path or
// by name in a directory.
#include <cerrno>

#include "hfs/btree/btree.h"
#include "hfs/catalog/calls.h"
#include "hfs/catalog/catalog.h"
#include "hfs/catalog/fail.h"
#include "hfs/format/volume_format.h"
#include "hfs/volume/fork.h"
#include "hfs/volume/volume.h"

namespace quivane {

namespace {

// Makes the directory a lookup did not find (found false) as name in parent
// (whose thread the lookup may have read): success, or the failure.
Status make_missing_directory(Volume* vol, const Result<bool>& found, uint32_t parent,
                              const CatalogName& name,
                              const CatalogRecord* parent_thread = nullptr) {
    if (Status s = check_creatable(vol, found, parent, name.view(), true, parent_thread); !s.ok())
        return s;
    return make_directory(vol, parent, name.view());
}

// Gives back every allocation block of both forks of the file record:
// success, or the failure.
Status free_forks(Volume* vol, uint32_t parent, const CatalogName& name, const CatalogRecord* rec) {
    File file{};
    file.vol = vol;
    file.parid = parent;
    file.name = name;
    file.cat = *rec;
    file.cat.file.filLgLen = 0;
    file.cat.file.filRLgLen = 0;
    for (int fork : {FORK_DATA, FORK_RESOURCE}) {
        select_fork(&file, fork);
        if (Status s = trim_fork(&file); !s.ok()) return s;
    }
    return {};
}

// Deletes the file rec that a lookup found as name in parent: success, or
// the failure.
Status delete_file(Volume* vol, const CatalogRecord& rec, uint32_t parent,
                   const CatalogName& name) {
    if (rec.cdrType != CATALOG_FILE) return errno_failure(EISDIR);
    if (parent == ROOT_PARENT_ID) return errno_failure(EINVAL);
    if (rec.file.filFlags & FILE_LOCKED) return locked_failure();
    if (volume_readonly(vol)) return readonly_failure(vol);
    if (Status s = free_forks(vol, parent, name, &rec); !s.ok()) return s;
    if (Status s = delete_catalog_record(vol, parent, name.view()); !s.ok()) return s;
    if (Status s = adjust_counts(vol, parent, false, -1); !s.ok()) return s;
    Result<bool> thread =
        thread_lookup(vol, rec.file.filFlNum, nullptr, nullptr, CATALOG_FILE_THREAD);
    if (!thread.ok()) return thread.status();
    if (*thread) return delete_catalog_record(vol, rec.file.filFlNum, "");
    return {};
}

// Removes the directory rec that a lookup found as name in parent, if it
// is empty: success, or the failure.
Status remove_directory(Volume* vol, const CatalogRecord& rec, uint32_t parent,
                        const CatalogName& name) {
    if (rec.cdrType != CATALOG_DIRECTORY) return errno_failure(ENOTDIR);
    if (rec.dir.dirVal != 0) return errno_failure(ENOTEMPTY);
    if (parent == ROOT_PARENT_ID) return errno_failure(EINVAL);
    if (volume_readonly(vol)) return readonly_failure(vol);
    if (Status s = delete_catalog_record(vol, parent, name.view()); !s.ok()) return s;
    if (Status s = delete_catalog_record(vol, rec.dir.dirDirID, ""); !s.ok()) return s;
    return adjust_counts(vol, parent, true, -1);
}

}  // namespace

Status vl_mkdir(Volume* vol, const char* path) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord rec;
    uint32_t parent = 0;
    CatalogName name;
    Result<bool> found = resolve_path(&vol, path, &rec, &parent, &name, nullptr);
    return make_missing_directory(vol, found, parent, name);
}

Status vl_mkdir_in(Volume* vol, uint32_t dir, const char* name) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord rec;
    uint32_t parent = 0;
    CatalogName typed;
    CatalogRecord thread;
    Result<bool> found = resolve_in(vol, dir, name, &rec, &parent, &typed, nullptr, &thread);
    return make_missing_directory(vol, found, parent, typed, &thread);
}

Status vl_rmdir(Volume* vol, const char* path) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord rec;
    uint32_t parent;
    CatalogName name;
    if (Status s = find_path(&vol, path, &rec, &parent, &name, nullptr); !s.ok()) return s;
    return remove_directory(vol, rec, parent, name);
}

Status vl_rmdir_in(Volume* vol, uint32_t dir, const char* name) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord rec;
    uint32_t parent;
    CatalogName stored;
    if (Status s = find_in(vol, dir, name, &rec, &parent, &stored, nullptr); !s.ok()) return s;
    return remove_directory(vol, rec, parent, stored);
}

Status vl_delete(Volume* vol, const char* path) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord rec;
    uint32_t parent;
    CatalogName name;
    if (Status s = find_path(&vol, path, &rec, &parent, &name, nullptr); !s.ok()) return s;
    return delete_file(vol, rec, parent, name);
}

Status vl_delete_in(Volume* vol, uint32_t dir, const char* name) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord rec;
    uint32_t parent;
    CatalogName stored;
    if (Status s = find_in(vol, dir, name, &rec, &parent, &stored, nullptr); !s.ok()) return s;
    return delete_file(vol, rec, parent, stored);
}

}  // namespace quivane
