// The volume's block access: its cache with the volume's hooks, blocks by
// allocation block, and erasing runs of blocks.
#include "hfs/volume/volume_blocks.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "hfs/format/volume_format.h"
#include "hfs/io/block_cache.h"
#include "hfs/io/device.h"
#include "hfs/volume/allocation.h"
#include "hfs/volume/journal.h"
#include "hfs/volume/mdb.h"
#include "hfs/volume/savepoint.h"
#include "hfs/volume/volume.h"
#include "util/codec.h"

namespace quivane {

namespace {

Status before_write(void* context, uint32_t block) {
    auto* vol = static_cast<Volume*>(context);
    // The medium says "in use" before any changed block can reach it; the
    // two copies of the MDB carry that mark themselves.
    if (block != MDB_BLOCK && block + 2 != vol->vlen) {
        if (Status s = mark_volume_in_use(vol); !s.ok()) return s;
    }
    if (vol->savepoint) savepoint_note_block(vol, block);
    return {};
}

Status write_pending(void* context, const std::vector<PendingBlock>& blocks) {
    return write_out(static_cast<Volume*>(context), blocks);
}

}  // namespace

Status cache_create(Volume* vol, const CacheAllocator& allocator) {
    CacheHooks hooks;
    hooks.before_write = before_write;
    hooks.write_out = write_pending;
    hooks.context = vol;
    return cache_create(vol, hooks, allocator);
}

namespace {

// Volume block of block `index` of allocation block n: null, or the damage
// message when it does not exist or is free (every block transfer passes
// here: a message rather than a Status keeps it small enough to inline).
const char* ablock_place(const Volume* vol, uint32_t n, uint32_t index, bool write,
                         uint32_t* block) {
    if (n >= vol->mdb.drNmAlBlks)
        return write ? "write nonexistent block" : "read nonexistent block";
    if (vol->bitmap && !ablock_in_use(vol, n))
        return write ? "write unallocated block" : "read unallocated block";
    uint64_t b = vol->mdb.drAlBlSt + uint64_t{n} * vol->lpa + index;
    if (b > UINT32_MAX) return write ? "write nonexistent block" : "read nonexistent block";
    *block = static_cast<uint32_t>(b);
    return nullptr;
}

}  // namespace

Status ablock_read(Volume* vol, uint32_t n, uint32_t index, unsigned char* buf) {
    uint32_t block = 0;
    if (const char* damage = ablock_place(vol, n, index, false, &block))
        return Status::damage(damage);
    return block_read(vol, block, buf);
}

Status ablock_write(Volume* vol, uint32_t n, uint32_t index, unsigned char* buf) {
    uint32_t block = 0;
    if (const char* damage = ablock_place(vol, n, index, true, &block))
        return Status::damage(damage);
    if (Status s = refuse_readonly(vol); !s.ok()) return s;
    if (Status s = mark_volume_in_use(vol); !s.ok()) return s;
    note_ablock_writes(vol, 1);
    return block_write(vol, block, buf);
}

Status ablock_read_ahead(Volume* vol, uint32_t n, uint32_t index, unsigned char* buf,
                         uint32_t ahead) {
    uint32_t block = 0;
    if (const char* damage = ablock_place(vol, n, index, false, &block))
        return Status::damage(damage);
    // Only blocks of allocation blocks in use are read ahead.
    uint32_t last = n + (index + ahead) / vol->lpa, ok = n;
    while (ok < last && ok + 1 < vol->mdb.drNmAlBlks &&
           (!vol->bitmap || ablock_in_use(vol, ok + 1)))
        ++ok;
    uint64_t room = uint64_t{ok - n + 1} * vol->lpa - index - 1;
    return block_read_ahead(vol, block, static_cast<uint32_t>(std::min<uint64_t>(ahead, room)),
                            buf);
}

void note_ablock_writes(Volume* vol, uint32_t count) {
    vol->mdb.drLsMod = mac_time_now();
    vol->mdb.drWrCnt += count;
    vol->flags |= VOL_UPDATE_MDB;
}

namespace {

constexpr uint32_t ERASE_CHUNK = 128;

// The chunk as the volume sees it: the medium (zeros where the host keeps
// a hole), then cached and held copies over it. False when it could not be
// read (then it is erased regardless).
bool read_chunk(Volume* vol, uint32_t first, uint32_t count, bool hole, unsigned char* buf) {
    if (hole)
        std::memset(buf, 0, size_t{count} * BLOCK_SIZE);
    else if (!device_read_blocks(vol, first, count, buf).ok())
        return false;
    cache_overlay(vol, first, count, buf);
    return true;
}

bool all_zero(const unsigned char* p, size_t n) {
    return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

}  // namespace

Status erase_blocks(Volume* vol, uint32_t first, uint32_t count) {
    static const unsigned char zeros[BLOCK_SIZE] = {};
    std::array<unsigned char, ERASE_CHUNK * BLOCK_SIZE> buf;
    uint64_t data = 0;  // where the host's next data begins
    for (uint32_t at = first; at - first < count;) {
        uint32_t n = std::min(ERASE_CHUNK, count - (at - first));
        if (data < uint64_t{at} + n) data = device_next_data(vol, at);
        // A hole the cache has no copy of is zeros throughout.
        uint64_t hole = std::min<uint64_t>(data, uint64_t{first} + count) - at;
        if (data > at && hole > n && !cache_holds_any(vol, at, hole)) {
            at += static_cast<uint32_t>(hole);
            continue;
        }
        bool read = read_chunk(vol, at, n, data >= uint64_t{at} + n, buf.data());
        if (!read || !all_zero(buf.data(), size_t{n} * BLOCK_SIZE)) {
            // Through the cache: the zeros reach the medium with the rest
            // of the run's changes, not before them.
            for (uint32_t i = 0; i < n; ++i)
                if (Status s = block_write(vol, at + i, zeros); !s.ok()) return s;
            note_ablock_writes(vol, n);
        }
        at += n;
    }
    return {};
}

}  // namespace quivane
