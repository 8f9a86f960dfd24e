// Allocation blocks: finding, taking and giving back runs in the bitmap.
#pragma once

#include <cstdint>

#include "hfs/format/records.h"
#include "util/result.h"

namespace quivane {

struct Volume;

// True when allocation block n is marked in use in the volume's bitmap.
bool ablock_in_use(const Volume* vol, uint32_t n);
// Takes a run of at most d->xdrNumABlks free blocks, searching circularly
// from drAllocPtr; with none free, first those the open operation freed
// (reclaim_operation_frees); sets *d to the run: success, or the failure
// (ENOSPC "volume full", or damage).
Status allocate_extent(Volume* vol, ExtDescriptor* d);
// Gives the run back to the free space.
void free_extent(Volume* vol, const ExtDescriptor* d);
// Marks the blocks of the three extents in use (those below drNmAlBlks).
void mark_extents(Volume* vol, const ExtDataRec* rec);
// Number of clear bits among allocation blocks 0 .. drNmAlBlks - 1.
uint32_t count_free_blocks(const Volume* vol);

}  // namespace quivane
