// The volume's block access: its block cache, blocks by allocation block,
// and erasing runs of blocks.
#pragma once

#include <cstdint>

#include "hfs/io/block_cache.h"
#include "util/result.h"

namespace quivane {

struct Volume;

// The transfer handed to the fork mapping: ablock_read or ablock_write.
using BlockTransfer = Status (*)(Volume* vol, uint32_t ablock, uint32_t index, unsigned char* buf);

// Gives the volume a fresh cache that marks the volume in use before the
// first change, notes changes for the save point and writes out through the
// journal, its memory from allocator: success, or the failure ("not enough
// memory for the block cache", ENOMEM).
Status cache_create(Volume* vol, const CacheAllocator& allocator = {});

// Block `index` of allocation block n, refused beyond drNmAlBlks or when the
// bitmap marks it free. A write marks the volume changed (drAtrb, drLsMod,
// drWrCnt): success, or the failure.
Status ablock_read(Volume* vol, uint32_t n, uint32_t index, unsigned char* buf);
Status ablock_write(Volume* vol, uint32_t n, uint32_t index, unsigned char* buf);
// ablock_read that, on a miss, also brings up to `ahead` following blocks
// into the cache in the same transfer, within the allocated blocks: success,
// or the failure as the plain read.
Status ablock_read_ahead(Volume* vol, uint32_t n, uint32_t index, unsigned char* buf,
                         uint32_t ahead);
// Makes volume blocks first..first+count-1 hold zeros. Blocks that read as
// zeros already (on the medium, in the cache) are not written, so that a
// fresh sparse image stays sparse; the others are written through the
// cache: success, or the failure.
Status erase_blocks(Volume* vol, uint32_t first, uint32_t count);
// Records count allocation-block writes in the MDB: modification date,
// write count, and the MDB marked for the flush.
void note_ablock_writes(Volume* vol, uint32_t count);

}  // namespace quivane
