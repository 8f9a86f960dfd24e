// Runs of whole fork blocks in one medium transfer. The fork mapping finds
// where the first block lies; the extent that holds it tells how far the
// run goes on consecutively. Whenever a run cannot be taken whole (a block
// outside the volume or marked free, a short transfer), one block goes the
// ordinary way through the fork mapping and the block cache, which reports
// the failure in its own words.
#include "hfs/volume/block_run.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "hfs/io/backing.h"
#include "hfs/io/block_cache.h"
#include "hfs/io/device.h"
#include "hfs/volume/allocation.h"
#include "hfs/volume/fork.h"
#include "hfs/volume/journal.h"
#include "hfs/volume/mdb.h"
#include "hfs/volume/savepoint.h"
#include "hfs/volume/volume.h"
#include "hfs/volume/volume_blocks.h"
#include "util/codec.h"

namespace quivane {

namespace {

// First volume block of the run holding fork block b and its length in
// blocks (at most count); 0 blocks when the run must go block by block.
uint32_t find_run(File* file, uint32_t b, uint32_t count, uint32_t* first) {
    Volume* vol = file->vol;
    // The run ends with the extent the mapping used: found by the fork
    // position, as the mapping finds it, since damaged extents may overlap
    // on the volume.
    uint32_t ablock, remaining;
    if (vol->lpa == 0 || !fork_map(file, b / vol->lpa, &ablock, &remaining).ok()) return 0;
    const uint32_t index = b % vol->lpa;
    uint64_t blocks = uint64_t{remaining} * vol->lpa - index;
    if (blocks > count) blocks = count;
    uint32_t ablocks = static_cast<uint32_t>((index + blocks + vol->lpa - 1) / vol->lpa);
    for (uint32_t i = 0; i < ablocks; ++i) {
        uint32_t n = ablock + i;
        if (n >= vol->mdb.drNmAlBlks || (vol->bitmap && !ablock_in_use(vol, n))) return 0;
    }
    uint64_t vb = vol->mdb.drAlBlSt + uint64_t{ablock} * vol->lpa + index;
    if (vb + blocks > UINT32_MAX) return 0;
    *first = static_cast<uint32_t>(vb);
    return static_cast<uint32_t>(blocks);
}

uint64_t medium_offset(const Volume* vol, uint32_t block) {
    return (uint64_t{vol->vstart} + block) * BLOCK_SIZE;
}

void observe(const Volume* vol, bool write, uint32_t first, uint32_t blocks) {
    if (!vol->observer.notify) return;
    for (uint32_t i = 0; i < blocks; ++i) vol->observer(write, uint64_t{vol->vstart} + first + i);
}

// Moves all size bytes at medium offset at: true, or false (the medium
// refused or ended early).
bool transfer(Volume* vol, bool write, unsigned char* buf, size_t size, uint64_t at) {
    while (size > 0) {
        Result<size_t> n =
            write ? medium_pwrite(vol, buf, size, at) : medium_pread(vol, buf, size, at);
        if (!n.ok() && n.status().error() == EINTR) continue;
        if (!n.ok() || *n == 0) return false;
        buf += *n;
        size -= *n;
        at += *n;
    }
    return true;
}

}  // namespace

Result<uint32_t> fork_run_read(File* file, uint32_t b, uint32_t count, unsigned char* buf) {
    Volume* vol = file->vol;
    uint32_t first = 0;
    uint32_t blocks = count > 1 ? find_run(file, b, count, &first) : 0;
    if (blocks > 1 &&
        transfer(vol, false, buf, size_t{blocks} * BLOCK_SIZE, medium_offset(vol, first))) {
        observe(vol, false, first, blocks);
        // Cached copies may be newer than the medium.
        cache_overlay(vol, first, blocks, buf);
        return blocks;
    }
    if (Status s = fork_block_io(file, b, buf, ablock_read); !s.ok()) return s;
    return uint32_t{1};
}

Result<uint32_t> fork_run_write(File* file, uint32_t b, uint32_t count, const unsigned char* buf) {
    Volume* vol = file->vol;
    // The transfer only reads the buffer it is given to write.
    auto* data = const_cast<unsigned char*>(buf);
    uint32_t first = 0;
    uint32_t blocks =
        count > 1 && !(vol->flags & VOL_READONLY) ? find_run(file, b, count, &first) : 0;
    // Straight to the medium only where the volume on it uses nothing: data
    // in use is changed through the cache and the journal.
    if (blocks > 1 && !unused_on_medium(vol, first, blocks)) blocks = 0;
    if (blocks > 1) {
        if (Status s = mark_volume_in_use(vol); !s.ok()) return s;
        if (vol->savepoint)
            for (uint32_t i = 0; i < blocks; i++)
                if (cache_pending(vol, first + i)) savepoint_note_block(vol, first + i);
        if (transfer(vol, true, data, size_t{blocks} * BLOCK_SIZE, medium_offset(vol, first))) {
            observe(vol, true, first, blocks);
            vol->flags |= VOL_DIRECT_UNSYNCED;
            vol->direct_log.note(uint64_t{vol->vstart} + first, blocks, data);
            // The run replaces whatever the cache held for these blocks.
            cache_forget(vol, first, blocks);
            note_ablock_writes(vol, blocks);
            return blocks;
        }
    }
    if (Status s = fork_block_io(file, b, data, ablock_write); !s.ok()) return s;
    return uint32_t{1};
}

}  // namespace quivane
