// Operations that are kept whole or undone whole, and the freeing of
// allocation blocks that the medium or an unfinished operation still needs.
#pragma once

#include <cstdint>

#include "hfs/format/records.h"
#include "util/result.h"

namespace quivane {

struct Volume;
struct TreeFile;

// Starts an operation: the volume's state in memory (MDB, bitmap, both trees,
// the pending blocks) is remembered so that it can be restored: success, or
// the failure (null message, ENOMEM; also when an operation is already open:
// EINVAL).
Status savepoint_begin(Volume* vol);
// Ends the operation keeping its changes; blocks it freed that an earlier
// operation of the run used become free now.
void savepoint_keep(Volume* vol);
// Ends the operation undoing its changes in memory: success, or the failure
// (ENOMEM while putting back a pending block).
Status savepoint_undo(Volume* vol);
// Before a pending block changes inside an operation: remembers what it held.
void savepoint_note_block(Volume* vol, uint32_t block);
// Before byte `byte` of the node map of one of the volume's trees changes
// inside an operation: remembers what it holds: success, or the failure
// (null message, ENOMEM).
Status savepoint_note_map(Volume* vol, const TreeFile* tree, uint32_t byte);

// Gives a run of allocation blocks back. Blocks the volume on the medium
// uses stay taken until the next write-out (or until the operation needs
// them back: reclaim_operation_frees), and blocks the open operation did
// not take itself until it ends, so that new data never goes straight over
// what a kill or an undo would bring back. Success, or damage when the run
// holds blocks of the catalog or extents file: then nothing is freed.
Status release_run(Volume* vol, const ExtDescriptor* d);
// Frees the blocks held back for the write-out (before the bitmap is written).
void free_held_runs(Volume* vol);
// For an operation that ran out of free blocks: frees now the blocks it
// gave back itself that the volume on the medium still uses, so that it can
// take them again (a replacement without room beside the file it replaces).
// Changes to blocks the medium uses go through the journal, so a kill still
// finds them as before the operation or as after it. The number of blocks
// freed; 0 outside an operation.
uint32_t reclaim_operation_frees(Volume* vol);

}  // namespace quivane
