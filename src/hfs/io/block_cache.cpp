// The block cache: 128 slots of 512 bytes in one allocation, a circular
// replacement list ordered by use count, and 32 hash chains by the low five
// bits of the block number. Writes wait in the cache until the slot is
// evicted, flushed or released.
#include "hfs/io/block_cache.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "hfs/volume/allocation.h"
#include "util/codec.h"
#include "hfs/io/device.h"
#include "hfs/io/journal.h"
#include "hfs/volume/savepoint.h"
#include "hfs/volume/mdb.h"
#include "hfs/volume/volume.h"

int cache_create(Volume* vol)
{
    auto* cache = static_cast<BlockCache*>(std::malloc(sizeof(BlockCache)));
    if (!cache)
        return fail_with(nullptr, ENOMEM);
    cache->vol = vol;
    for (int i = 0; i < CACHE_SLOTS; ++i) {
        BlockBuffer* b = &cache->buffers[i];
        b->flags = 0;
        b->count = 0;
        b->bnum = 0;
        b->data = cache->storage + i * BLOCK_SIZE;
        b->lnext = &cache->buffers[(i + 1) % CACHE_SLOTS];
        b->lprev = &cache->buffers[(i + CACHE_SLOTS - 1) % CACHE_SLOTS];
        b->hnext = nullptr;
        b->hprev = nullptr;
    }
    std::memset(cache->chains, 0, sizeof cache->chains);
    cache->held = HeldBlocks{nullptr, 0, 0, 0, nullptr, 0};
    cache->tail = &cache->buffers[CACHE_SLOTS - 1];
    vol->cache = cache;
    return 0;
}

namespace {

constexpr uint32_t MDB_BLOCK = 2;  // volume block of the Master Directory Block

uint32_t held_slot(uint32_t block, uint32_t size) { return (block * 2654435761u) & (size - 1); }

HeldBlock* held_find(HeldBlocks* h, uint32_t block)
{
    if (h->table_size == 0)
        return nullptr;
    for (uint32_t i = held_slot(block, h->table_size);; i = (i + 1) & (h->table_size - 1)) {
        uint32_t at = h->table[i];
        if (at == 0)
            return nullptr;
        if (h->items[at - 1].bnum == block)
            return &h->items[at - 1];
    }
}

// Doubles the table and enters every item again: 0, or -1 (ENOMEM).
int held_rehash(HeldBlocks* h)
{
    uint32_t size = h->table_size ? h->table_size * 2 : 64;
    auto* table = static_cast<uint32_t*>(std::calloc(size, sizeof(uint32_t)));
    if (!table)
        return -1;
    for (uint32_t n = 0; n < h->count; ++n) {
        uint32_t i = held_slot(h->items[n].bnum, size);
        while (table[i])
            i = (i + 1) & (size - 1);
        table[i] = n + 1;
    }
    std::free(h->table);
    h->table = table;
    h->table_size = size;
    return 0;
}

// Keeps a dirty block's contents in memory: 0, or -1 when memory runs out
// (the caller then writes the block out instead).
int held_put(HeldBlocks* h, uint32_t block, const unsigned char* data)
{
    HeldBlock* item = held_find(h, block);
    if (!item) {
        if (h->count == h->capacity) {
            uint32_t cap = h->capacity ? h->capacity * 2 : 32;
            auto* items = static_cast<HeldBlock*>(std::realloc(h->items, cap * sizeof(HeldBlock)));
            if (!items)
                return -1;
            h->items = items;
            h->capacity = cap;
        }
        if ((h->count + 1) * 2 > h->table_size && held_rehash(h) < 0)
            return -1;
        item = &h->items[h->count++];
        item->bnum = block;
        item->live = 0;
        uint32_t i = held_slot(block, h->table_size);
        while (h->table[i])
            i = (i + 1) & (h->table_size - 1);
        h->table[i] = h->count;
    }
    std::memcpy(item->data, data, BLOCK_SIZE);
    if (!item->live)
        h->live += 1;
    item->live = 1;
    return 0;
}

// The held copy of block, no longer the newest: null when there was none.
HeldBlock* held_take(HeldBlocks* h, uint32_t block)
{
    if (h->live == 0)
        return nullptr;
    HeldBlock* item = held_find(h, block);
    if (!item || !item->live)
        return nullptr;
    item->live = 0;
    h->live -= 1;
    return item;
}

void list_unlink(BlockBuffer* b)
{
    b->lprev->lnext = b->lnext;
    b->lnext->lprev = b->lprev;
}

void list_insert_before(BlockBuffer* b, BlockBuffer* at)
{
    b->lnext = at;
    b->lprev = at->lprev;
    at->lprev->lnext = b;
    at->lprev = b;
}

// Moves b one place toward the front, past its lprev.
void list_step_forward(BlockCache* cache, BlockBuffer* b)
{
    BlockBuffer* prev = b->lprev;
    list_unlink(b);
    list_insert_before(b, prev);
    if (cache->tail == b)
        cache->tail = prev;
}

void chain_push(BlockCache* cache, BlockBuffer* b)
{
    BlockBuffer* head = &cache->chains[b->bnum % CACHE_CHAINS];
    if (head->hnext == b)
        return;
    if (b->hprev) {
        b->hprev->hnext = b->hnext;
        if (b->hnext)
            b->hnext->hprev = b->hprev;
    }
    b->hnext = head->hnext;
    b->hprev = head;
    if (head->hnext)
        head->hnext->hprev = b;
    head->hnext = b;
}

void on_hit(BlockCache* cache, BlockBuffer* b)
{
    b->count += 1;
    if (b->lprev->count < b->count && b != cache->tail->lnext)
        list_step_forward(cache, b);
}

// Takes the tail slot for `block`, writing it out first when dirty: the
// slot, or null when that write failed (the cache is then unchanged).
BlockBuffer* on_miss(BlockCache* cache, uint32_t block)
{
    BlockBuffer* b = cache->tail;
    // A dirty block leaving the slots is held in memory rather than written,
    // so that the medium sees the changes of a run only when it is flushed.
    if ((b->flags & (BUF_VALID | BUF_DIRTY)) == (BUF_VALID | BUF_DIRTY) &&
        held_put(&cache->held, b->bnum, b->data) < 0 &&
        device_write_block(cache->vol, b->bnum, b->data) < 0)
        return nullptr;
    b->flags = 0;
    b->count = 1;
    b->bnum = block;
    cache->tail = b->lprev;
    list_unlink(b);
    // Age the busy run at the front; the new block enters after it.
    BlockBuffer* at = cache->tail->lnext;
    while (at->count > 1) {
        at->count -= 1;
        at = at->lnext;
    }
    list_insert_before(b, at);
    return b;
}

// The slot for `block`, with *hit 1 for a hit and 0 for a miss: the slot,
// or null with the error state set by a failed eviction write.
BlockBuffer* cache_lookup(BlockCache* cache, uint32_t block, int* hit)
{
    BlockBuffer* b = cache->chains[block % CACHE_CHAINS].hnext;
    while (b && !((b->flags & BUF_VALID) && b->bnum == block))
        b = b->hnext;
    *hit = b != nullptr;
    if (b)
        on_hit(cache, b);
    else if (!(b = on_miss(cache, block)))
        return nullptr;
    chain_push(cache, b);
    return b;
}

bool is_dirty(const BlockBuffer* b) { return (b->flags & (BUF_VALID | BUF_DIRTY)) == (BUF_VALID | BUF_DIRTY); }

// A change to a volume opened read-only would never be written back; refuse
// it: 0, or -1 ("volume is read-only", EROFS).
int refuse_readonly(const Volume* vol)
{
    if (!volume_readonly(vol))
        return 0;
    return fail_with(vol->readonly_reason ? vol->readonly_reason : "volume is read-only", EROFS);
}

}  // namespace

int cache_flush(Volume* vol)
{
    BlockCache* cache = vol->cache;
    if (!cache)
        return 0;
    // Dirty slots and live held blocks; a pending write is one of either.
    HeldBlocks& held = cache->held;
    std::vector<PendingBlock> pending;
    pending.reserve(CACHE_SLOTS + held.live);
    for (BlockBuffer& b : cache->buffers)
        if (is_dirty(&b))
            pending.push_back({b.bnum, b.data});
    for (uint32_t i = 0; i < held.count; ++i)
        if (held.items[i].live)
            pending.push_back({held.items[i].bnum, held.items[i].data});
    if (pending.empty())
        return 0;
    std::sort(pending.begin(), pending.end(),
              [](const PendingBlock& a, const PendingBlock& b) { return a.bnum < b.bnum; });
    if (write_out(vol, pending) < 0)
        return -1;
    for (BlockBuffer& b : cache->buffers)
        b.flags &= ~BUF_DIRTY;
    // Everything held is on the medium now: the items are reused from the
    // start, so that memory stays at what one write-out needed.
    held.count = 0;
    held.live = 0;
    if (held.table)
        std::memset(held.table, 0, held.table_size * sizeof(uint32_t));
    return 0;
}

uint64_t cache_held_bytes(const Volume* vol)
{
    return vol->cache ? uint64_t{vol->cache->held.live} * BLOCK_SIZE : 0;
}

int cache_release(Volume* vol)
{
    if (!vol->cache)
        return 0;
    int result = cache_flush(vol);
    std::free(vol->cache->held.items);
    std::free(vol->cache->held.table);
    std::free(vol->cache);
    vol->cache = nullptr;
    return result;
}

void cache_store_clean(Volume* vol, uint32_t block, const unsigned char* buf)
{
    if (!vol->cache)
        return;
    held_take(&vol->cache->held, block);
    for (BlockBuffer* b = vol->cache->chains[block % CACHE_CHAINS].hnext; b; b = b->hnext) {
        if ((b->flags & BUF_VALID) && b->bnum == block) {
            std::memcpy(b->data, buf, BLOCK_SIZE);
            b->flags &= ~BUF_DIRTY;
            return;
        }
    }
}

int block_read(Volume* vol, uint32_t block, unsigned char* buf)
{
    if (!vol->cache)
        return device_read_block(vol, block, buf);
    int hit;
    BlockBuffer* b = cache_lookup(vol->cache, block, &hit);
    if (!b)
        return -1;
    if (!hit) {
        if (HeldBlock* item = held_take(&vol->cache->held, block)) {
            // Back from memory, still to be written.
            std::memcpy(b->data, item->data, BLOCK_SIZE);
            b->flags = BUF_VALID | BUF_DIRTY;
        } else if (device_read_block(vol, block, b->data) < 0) {
            return -1;
        } else {
            b->flags = BUF_VALID;
        }
    }
    std::memcpy(buf, b->data, BLOCK_SIZE);
    return 0;
}

namespace {

constexpr uint32_t MAX_READ_AHEAD = 32;

// Whether block is in a valid slot or held in memory.
bool cached(BlockCache* cache, uint32_t block)
{
    for (BlockBuffer* b = cache->chains[block % CACHE_CHAINS].hnext; b; b = b->hnext)
        if ((b->flags & BUF_VALID) && b->bnum == block)
            return true;
    HeldBlock* item = held_find(&cache->held, block);
    return item && item->live;
}

// Puts the medium's copy of block into a slot, as a read of it would.
void take_clean(BlockCache* cache, uint32_t block, const unsigned char* data)
{
    int hit;
    BlockBuffer* b = cache_lookup(cache, block, &hit);
    if (!b || hit)
        return;
    std::memcpy(b->data, data, BLOCK_SIZE);
    b->flags = BUF_VALID;
}

}  // namespace

int block_read_ahead(Volume* vol, uint32_t block, uint32_t ahead, unsigned char* buf)
{
    BlockCache* cache = vol->cache;
    if (!cache || ahead == 0 || cached(cache, block))
        return block_read(vol, block, buf);
    uint32_t extra = 0;
    while (extra < std::min(ahead, MAX_READ_AHEAD) && block + extra + 1 > block &&
           !cached(cache, block + extra + 1))
        ++extra;
    unsigned char run[(MAX_READ_AHEAD + 1) * BLOCK_SIZE];
    const char* msg = last_error_message;
    int err = errno;
    // A run the medium cannot give whole is left to the single read.
    if (extra == 0 || device_read_blocks(vol, block, extra + 1, run) < 0) {
        last_error_message = msg;
        errno = err;
        return block_read(vol, block, buf);
    }
    std::memcpy(buf, run, BLOCK_SIZE);
    for (uint32_t i = 0; i <= extra; ++i)
        take_clean(cache, block + i, run + size_t{i} * BLOCK_SIZE);
    last_error_message = msg;
    errno = err;
    return 0;
}

int block_write(Volume* vol, uint32_t block, const unsigned char* buf)
{
    if (refuse_readonly(vol) < 0)
        return -1;
    if (!vol->cache)
        return device_write_block(vol, block, buf);
    // The medium says "in use" before any changed block can reach it; the
    // two copies of the MDB carry that mark themselves.
    if (block != MDB_BLOCK && block + 2 != vol->vlen && mark_volume_in_use(vol) < 0)
        return -1;
    if (vol->savepoint)
        savepoint_note_block(vol, block);
    int hit;
    BlockBuffer* b = cache_lookup(vol->cache, block, &hit);
    if (!b)
        return -1;
    if (!hit)
        held_take(&vol->cache->held, block);
    std::memcpy(b->data, buf, BLOCK_SIZE);
    b->flags = BUF_VALID | BUF_DIRTY;
    return 0;
}

const unsigned char* cache_pending(Volume* vol, uint32_t block)
{
    if (!vol->cache)
        return nullptr;
    for (BlockBuffer* b = vol->cache->chains[block % CACHE_CHAINS].hnext; b; b = b->hnext)
        if ((b->flags & BUF_VALID) && b->bnum == block)
            return (b->flags & BUF_DIRTY) ? b->data : nullptr;
    HeldBlock* item = held_find(&vol->cache->held, block);
    return item && item->live ? item->data : nullptr;
}

int cache_restore(Volume* vol, uint32_t block, const unsigned char* data)
{
    if (!vol->cache)
        return 0;
    held_take(&vol->cache->held, block);
    for (BlockBuffer* b = vol->cache->chains[block % CACHE_CHAINS].hnext; b; b = b->hnext) {
        if ((b->flags & BUF_VALID) && b->bnum == block) {
            if (data) {
                std::memcpy(b->data, data, BLOCK_SIZE);
                b->flags |= BUF_DIRTY;
            } else {
                b->flags = 0;
            }
            return 0;
        }
    }
    return data ? held_put(&vol->cache->held, block, data) : 0;
}

void cache_overlay_held(Volume* vol, uint32_t first, uint32_t count, unsigned char* buf)
{
    if (!vol->cache || vol->cache->held.live == 0)
        return;
    for (uint32_t i = 0; i < count; ++i) {
        HeldBlock* item = held_find(&vol->cache->held, first + i);
        if (item && item->live)
            std::memcpy(buf + size_t{i} * BLOCK_SIZE, item->data, BLOCK_SIZE);
    }
}

void cache_forget_held(Volume* vol, uint32_t first, uint32_t count)
{
    if (!vol->cache)
        return;
    for (uint32_t i = 0; i < count && vol->cache->held.live > 0; ++i)
        held_take(&vol->cache->held, first + i);
}

namespace {

// Volume block of block `index` of allocation block n: 0, or -1 when it does
// not exist or is free.
int ablock_place(Volume* vol, uint32_t n, uint32_t index, bool write, uint32_t* block)
{
    if (n >= vol->mdb.drNmAlBlks)
        return fail_eio(write ? "write nonexistent block" : "read nonexistent block");
    if (vol->bitmap && !ablock_in_use(vol, n))
        return fail_eio(write ? "write unallocated block" : "read unallocated block");
    uint64_t b = vol->mdb.drAlBlSt + uint64_t{n} * vol->lpa + index;
    if (b > UINT32_MAX)
        return fail_eio(write ? "write nonexistent block" : "read nonexistent block");
    *block = static_cast<uint32_t>(b);
    return 0;
}

}  // namespace

int ablock_read(Volume* vol, uint32_t n, uint32_t index, unsigned char* buf)
{
    uint32_t block = 0;
    if (ablock_place(vol, n, index, false, &block) < 0)
        return -1;
    return block_read(vol, block, buf);
}

int ablock_write(Volume* vol, uint32_t n, uint32_t index, unsigned char* buf)
{
    uint32_t block = 0;
    if (ablock_place(vol, n, index, true, &block) < 0 || refuse_readonly(vol) < 0)
        return -1;
    if (mark_volume_in_use(vol) < 0)
        return -1;
    note_ablock_writes(vol, 1);
    return block_write(vol, block, buf);
}

int ablock_read_ahead(Volume* vol, uint32_t n, uint32_t index, unsigned char* buf, uint32_t ahead)
{
    uint32_t block = 0;
    if (ablock_place(vol, n, index, false, &block) < 0)
        return -1;
    // Only blocks of allocation blocks in use are read ahead.
    uint32_t last = n + (index + ahead) / vol->lpa, ok = n;
    while (ok < last && ok + 1 < vol->mdb.drNmAlBlks && (!vol->bitmap || ablock_in_use(vol, ok + 1)))
        ++ok;
    uint64_t room = uint64_t{ok - n + 1} * vol->lpa - index - 1;
    return block_read_ahead(vol, block, static_cast<uint32_t>(std::min<uint64_t>(ahead, room)), buf);
}

void note_ablock_writes(Volume* vol, uint32_t count)
{
    vol->mdb.drLsMod = mac_time_now();
    vol->mdb.drWrCnt += count;
    vol->flags |= VOL_UPDATE_MDB;
}

namespace {

constexpr uint32_t ERASE_CHUNK = 128;

// The chunk as the volume sees it: the medium (zeros where the host keeps
// a hole), then cached and held copies over it. False when it could not be
// read (then it is erased regardless).
bool read_chunk(Volume* vol, uint32_t first, uint32_t count, bool hole, unsigned char* buf)
{
    if (hole)
        std::memset(buf, 0, size_t{count} * BLOCK_SIZE);
    else if (device_read_blocks(vol, first, count, buf) < 0)
        return false;
    if (vol->cache) {
        for (BlockBuffer& b : vol->cache->buffers)
            if ((b.flags & BUF_VALID) && b.bnum >= first && b.bnum - first < count)
                std::memcpy(buf + size_t{b.bnum - first} * BLOCK_SIZE, b.data, BLOCK_SIZE);
        cache_overlay_held(vol, first, count, buf);
    }
    return true;
}

// Whether the cache holds a copy of any block of first..first+count-1.
bool cache_holds_any(const Volume* vol, uint32_t first, uint64_t count)
{
    if (!vol->cache)
        return false;
    for (const BlockBuffer& b : vol->cache->buffers)
        if ((b.flags & BUF_VALID) && b.bnum >= first && b.bnum - first < count)
            return true;
    const HeldBlocks& h = vol->cache->held;
    for (uint32_t i = 0; i < h.count; ++i)
        if (h.items[i].live && h.items[i].bnum >= first && h.items[i].bnum - first < count)
            return true;
    return false;
}

bool all_zero(const unsigned char* p, size_t n)
{
    return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

}  // namespace

int erase_blocks(Volume* vol, uint32_t first, uint32_t count)
{
    static const unsigned char zeros[BLOCK_SIZE] = {};
    std::array<unsigned char, ERASE_CHUNK * BLOCK_SIZE> buf;
    uint64_t data = 0;  // where the host's next data begins
    for (uint32_t at = first; at - first < count;) {
        uint32_t n = std::min(ERASE_CHUNK, count - (at - first));
        int saved = errno;
        if (data < uint64_t{at} + n)
            data = device_next_data(vol, at);
        // A hole the cache has no copy of is zeros throughout.
        uint64_t hole = std::min<uint64_t>(data, uint64_t{first} + count) - at;
        if (data > at && hole > n && !cache_holds_any(vol, at, hole)) {
            at += static_cast<uint32_t>(hole);
            continue;
        }
        bool read = read_chunk(vol, at, n, data >= uint64_t{at} + n, buf.data());
        errno = saved;
        if (!read || !all_zero(buf.data(), size_t{n} * BLOCK_SIZE)) {
            // Through the cache: the zeros reach the medium with the rest
            // of the run's changes, not before them.
            for (uint32_t i = 0; i < n; ++i)
                if (block_write(vol, at + i, zeros) < 0)
                    return -1;
            note_ablock_writes(vol, n);
        }
        at += n;
    }
    return 0;
}
