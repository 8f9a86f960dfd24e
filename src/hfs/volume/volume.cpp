// The life of a Volume record.
#include "hfs/volume/volume.h"

#include <cerrno>
#include <cstdlib>
#include <new>

namespace quivane {

// Allocates a zeroed Volume, turns an allocation exception into a returned failure, and readies
// both trees before handing ownership to the caller.
Result<std::unique_ptr<Volume>> new_volume(int pnum) {
    std::unique_ptr<Volume> vol;
    try {
        // Value-initialization zeroes members that have no initializer, such as lpa, mdb, refs and
        // committed_mdb_known.
        vol = std::make_unique<Volume>();
    } catch (const std::bad_alloc&) {
        return Status::failure(nullptr, ENOMEM);
    }
    // The zeroed record would otherwise name descriptor 0, which is a valid one.
    vol->fd = -1;
    vol->pnum = pnum;
    vol->cwd = 2;
    init_tree_file(&vol->extents_tree, &EXTENTS_TREE_KEYS, compare_extent_keys);
    init_tree_file(&vol->catalog_tree, &CATALOG_TREE_KEYS, compare_catalog_keys);
    return vol;
}

Volume::~Volume() = default;

}  // namespace quivane
