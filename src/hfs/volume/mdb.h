// The Master Directory Block, the volume bitmap and the volume flush.
#pragma once

#include <cstdint>

#include "util/result.h"

namespace quivane {

struct Volume;
struct Mdb;

// The MDB's fields from the 512 bytes of an MDB block, and back (the
// bytes after drCTExtRec written as zeros).
void decode_mdb(const unsigned char* buf, Mdb* m);
void encode_mdb(const Mdb& m, unsigned char* buf);

// Reads volume block 2 into mdb, sets lpa and both tree files: success, or
// the failure.
Status load_mdb(Volume* vol);
// Checks that the MDB places the bitmap, the allocation blocks and the tree
// files inside the volume (vlen known): success, or damage.
Status check_mdb(Volume* vol);
// Writes the MDB (and the alternate copy when VOL_UPDATE_ALTMDB) through
// the cache: success, or the failure leaving both update bits set.
Status write_mdb(Volume* vol);
// Runs check_mdb and reads the bitmap into vol->bitmap: success,
// or the failure.
Status load_bitmap(Volume* vol);
// Writes the bitmap blocks: success, or the failure leaving
// VOL_UPDATE_BITMAP set.
Status write_bitmap(Volume* vol);
// Before the first change reaches the medium in a read-write run: clears the
// cleanly-unmounted bit and writes the MDB straight to the medium, so that
// the medium never claims a clean unmount while changes are pending:
// success, or the failure with the bit left set.
Status mark_volume_in_use(Volume* vol);
// Rebuilds the bitmap from every extent in use (the whole catalog walked)
// and recounts drFreeBks: success, or the failure (damage says where).
Status reconcile_bitmap(Volume* vol);
// On a cleanly unmounted volume just loaded (bitmap read, committed_mdb as
// on the medium): sets VOL_BITMAP_VOUCHED when drFreeBks counts the
// bitmap's free blocks and the MDB carries the mark a write-out of ours
// leaves for it and this bitmap, so that no catalog walk is needed.
void vouch_for_bitmap(Volume* vol);
// Once per writable mount, before the first allocation: marks in use the
// blocks of every extent in use that the bitmap marks free, so that new
// data never lands on a file, and tells the volume's bitmap_repair. A
// vouched bitmap is checked only against the tree files and the extents
// overflow tree, unless they show it wrong: success, or the failure.
Status check_bitmap_before_allocating(Volume* vol);

// Writes tree headers, bitmap and MDB (unmounting: with the cleanly-unmounted
// bit set, after every other pending block): success, or the first failure.
Status flush_volume(Volume* vol, int unmounting);

}  // namespace quivane
