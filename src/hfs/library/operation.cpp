// Operations: the changes made between their beginning and their end are
// kept together or undone together (the volume's savepoint), and a kept
// one may be written out before the next begins.
#include "hfs/catalog/catalog.h"
#include "hfs/io/block_cache.h"
#include "hfs/library.h"
#include "hfs/volume/savepoint.h"
#include "hfs/volume/volume.h"

namespace quivane {

Status vl_begin_operation(Volume* vol) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    if (vol->flags & VOL_READONLY) return {};
    return savepoint_begin(vol);
}

Status vl_end_operation(Volume* vol, int keep) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    if (keep) {
        savepoint_keep(vol);
        // Beyond the budget the changes so far go out now, a completed
        // operation being a safe point; the medium stays marked in use.
        if (cache_held_bytes(vol) > vol->held_budget) return vl_flush(vol);
        return {};
    }
    return savepoint_undo(vol);
}

Status vl_commit_operation(Volume* vol) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    bool open = vol->savepoint != nullptr;
    savepoint_keep(vol);
    Status result = vl_flush(vol);
    if (open) {
        if (Status s = savepoint_begin(vol); !s.ok()) result = s;
    }
    return result;
}

}  // namespace quivane
