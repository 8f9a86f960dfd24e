// The current directory of a mounted volume: changing it by path or by id,
// and walking up from a directory through its thread.
#include <cerrno>
#include <cstring>

#include "hfs/catalog/calls.h"
#include "hfs/catalog/catalog.h"
#include "hfs/catalog/fail.h"
#include "hfs/format/volume_format.h"
#include "hfs/volume/volume.h"

namespace quivane {

// Keeps the current directory of a volume as a directory id in vol->cwd. A path is resolved to its
// catalog record, while an id is proved by looking up its directory thread, and cwd changes only
// after that lookup succeeds. The thread also holds the parent's id, so handing the id from one
// vl_dirinfo call to the next climbs one level each time.
Status vl_changedir(Volume* vol, const char* path) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord rec;
    if (Status s = find_path(&vol, path, &rec, nullptr, nullptr, nullptr); !s.ok()) return s;
    if (rec.cdrType != CATALOG_DIRECTORY) return errno_failure(ENOTDIR);
    vol->cwd = rec.dir.dirDirID;
    return {};
}

uint32_t vl_getcwd(Volume* vol) {
    if (!check_volume(vol).ok()) return 0;
    return vol->cwd;
}

Status vl_setcwd(Volume* vol, uint32_t id) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    if (vol->cwd == id) return {};
    Result<bool> thread = thread_lookup(vol, id, nullptr, nullptr, CATALOG_DIRECTORY_THREAD);
    if (Status s = must_exist(thread); !s.ok()) return s;
    vol->cwd = id;
    return {};
}

Status vl_dirinfo(Volume* vol, uint32_t* id, char* name) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord rec;
    Result<bool> thread = thread_lookup(vol, *id, &rec, nullptr, CATALOG_DIRECTORY_THREAD);
    if (Status s = must_exist(thread); !s.ok()) return s;
    *id = rec.thread.thdParID;
    // The whole text array is copied whatever the name's length, so name needs room for all of it.
    if (name) std::memcpy(name, rec.thread.thdCName.text, sizeof rec.thread.thdCName.text);
    return {};
}

}  // namespace quivane
