// The life of a Volume record.
#include "hfs/volume/volume.h"

#include <cerrno>
#include <cstdlib>
#include <new>

#include "hfs/io/backing.h"
#include "hfs/volume/savepoint.h"

namespace quivane {

Result<Volume*> new_volume(int pnum) {
    auto* vol = new (std::nothrow) Volume{};
    if (!vol) return Status::failure(nullptr, ENOMEM);
    vol->fd = -1;
    vol->pnum = pnum;
    vol->cwd = 2;
    init_tree_file(&vol->extents_tree, &EXTENTS_TREE_KEYS, compare_extent_keys);
    init_tree_file(&vol->catalog_tree, &CATALOG_TREE_KEYS, compare_catalog_keys);
    return vol;
}

void release_volume(Volume* vol) {
    if (!vol) return;
    backing_free(vol);
    savepoint_free(vol);
    std::free(vol->bitmap);
    delete vol;
}

}  // namespace quivane
