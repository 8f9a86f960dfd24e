// The block cache: 128 slots of 512 bytes in one allocation, a circular
// replacement list ordered by use count, and 32 hash chains by the low five
// bits of the block number. Writes wait in the cache until the slot is
// evicted, flushed or released.
#include "hfs/io/block_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "hfs/io/device.h"
#include "hfs/io/medium.h"

namespace quivane {

namespace {

// A cache from the heap, its slots not yet set up: the cache, or null when
// memory runs out.
std::unique_ptr<BlockCache> heap_cache() {
    try {
        return std::make_unique_for_overwrite<BlockCache>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

Status cache_create(Medium* medium, const CacheHooks& hooks, const CacheAllocator& allocator) {
    std::unique_ptr<BlockCache> cache =
        allocator.allocate ? allocator.allocate(allocator.context) : heap_cache();
    if (!cache) return Status::failure("not enough memory for the block cache", ENOMEM);
    cache->medium = medium;
    cache->hooks = hooks;
    for (int i = 0; i < CACHE_SLOTS; ++i) {
        BlockBuffer* b = &cache->buffers[i];
        b->flags = 0;
        b->count = 0;
        b->bnum = 0;
        b->data = cache->storage.data() + i * BLOCK_SIZE;
        b->lnext = &cache->buffers[(i + 1) % CACHE_SLOTS];
        b->lprev = &cache->buffers[(i + CACHE_SLOTS - 1) % CACHE_SLOTS];
        b->hnext = nullptr;
        b->hprev = nullptr;
    }
    cache->chains.fill(BlockBuffer{});
    cache->tail = &cache->buffers[CACHE_SLOTS - 1];
    medium->cache = std::move(cache);
    return {};
}

namespace {

uint32_t held_slot(uint32_t block, size_t size) {
    return (block * 2654435761u) & static_cast<uint32_t>(size - 1);
}

HeldBlock* held_find(HeldBlocks* h, uint32_t block) {
    const size_t size = h->table.size();
    if (size == 0) return nullptr;
    const uint32_t* table = h->table.data();
    for (uint32_t i = held_slot(block, size);; i = (i + 1) & static_cast<uint32_t>(size - 1)) {
        uint32_t at = table[i];
        if (at == 0) return nullptr;
        HeldBlock& item = h->item(at - 1);
        if (item.bnum == block) return &item;
    }
}

// Doubles the table and enters every item again: 0, or -1 (ENOMEM).
int held_rehash(HeldBlocks* h) {
    std::vector<uint32_t> table;
    try {
        table.resize(h->table.empty() ? 64 : h->table.size() * 2);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    const uint32_t mask = static_cast<uint32_t>(table.size() - 1);
    for (uint32_t n = 0; n < h->count; ++n) {
        uint32_t i = held_slot(h->item(n).bnum, table.size());
        while (table[i]) i = (i + 1) & mask;
        table[i] = n + 1;
    }
    h->table = std::move(table);
    return 0;
}

// Room for one more item: 0, or -1 when memory runs out.
int held_grow(HeldBlocks* h) {
    if (h->count == h->chunks.size() * HeldBlocks::CHUNK_ITEMS) {
        try {
            h->chunks.push_back(
                std::make_unique_for_overwrite<HeldBlock[]>(HeldBlocks::CHUNK_ITEMS));
        } catch (const std::bad_alloc&) {
            return -1;
        }
    }
    if ((h->count + 1) * 2 > h->table.size() && held_rehash(h) < 0) return -1;
    return 0;
}

// Keeps a dirty block's contents in memory: 0, or -1 when memory runs out
// (the caller then writes the block out instead).
int held_put(HeldBlocks* h, uint32_t block, const unsigned char* data) {
    HeldBlock* item = held_find(h, block);
    if (!item) {
        if (held_grow(h) < 0) return -1;
        item = &h->item(h->count++);
        item->bnum = block;
        item->live = 0;
        const uint32_t mask = static_cast<uint32_t>(h->table.size() - 1);
        uint32_t i = held_slot(block, h->table.size());
        while (h->table[i]) i = (i + 1) & mask;
        h->table[i] = h->count;
    }
    std::memcpy(item->data, data, BLOCK_SIZE);
    if (!item->live) h->live += 1;
    item->live = 1;
    return 0;
}

// The held copy of block, no longer the newest: null when there was none.
HeldBlock* held_take(HeldBlocks* h, uint32_t block) {
    if (h->live == 0) return nullptr;
    HeldBlock* item = held_find(h, block);
    if (!item || !item->live) return nullptr;
    item->live = 0;
    h->live -= 1;
    return item;
}

void list_unlink(BlockBuffer* b) {
    b->lprev->lnext = b->lnext;
    b->lnext->lprev = b->lprev;
}

void list_insert_before(BlockBuffer* b, BlockBuffer* at) {
    b->lnext = at;
    b->lprev = at->lprev;
    at->lprev->lnext = b;
    at->lprev = b;
}

// Moves b one place toward the front, past its lprev.
void list_step_forward(BlockCache* cache, BlockBuffer* b) {
    BlockBuffer* prev = b->lprev;
    list_unlink(b);
    list_insert_before(b, prev);
    if (cache->tail == b) cache->tail = prev;
}

void chain_push(BlockCache* cache, BlockBuffer* b) {
    BlockBuffer* head = &cache->chains[b->bnum % CACHE_CHAINS];
    if (head->hnext == b) return;
    if (b->hprev) {
        b->hprev->hnext = b->hnext;
        if (b->hnext) b->hnext->hprev = b->hprev;
    }
    b->hnext = head->hnext;
    b->hprev = head;
    if (head->hnext) head->hnext->hprev = b;
    head->hnext = b;
}

void on_hit(BlockCache* cache, BlockBuffer* b) {
    b->count += 1;
    if (b->lprev->count < b->count && b != cache->tail->lnext) list_step_forward(cache, b);
}

// Takes the tail slot for `block`, writing it out first when dirty: the
// slot, or the failure of that write (the cache is then unchanged).
Result<BlockBuffer*> on_miss(BlockCache* cache, uint32_t block) {
    BlockBuffer* b = cache->tail;
    // A dirty block leaving the slots is held in memory rather than written,
    // so that the medium sees the changes of a run only when it is flushed.
    if ((b->flags & (BUF_VALID | BUF_DIRTY)) == (BUF_VALID | BUF_DIRTY) &&
        held_put(&cache->held, b->bnum, b->data) < 0) {
        if (Status s = device_write_block(cache->medium, b->bnum, b->data); !s.ok()) return s;
    }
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
// or the failure of an eviction write.
Result<BlockBuffer*> cache_lookup(BlockCache* cache, uint32_t block, int* hit) {
    BlockBuffer* b = cache->chains[block % CACHE_CHAINS].hnext;
    while (b && !((b->flags & BUF_VALID) && b->bnum == block)) b = b->hnext;
    *hit = b != nullptr;
    if (b) {
        on_hit(cache, b);
    } else {
        Result<BlockBuffer*> taken = on_miss(cache, block);
        if (!taken.ok()) return taken;
        b = *taken;
    }
    chain_push(cache, b);
    return b;
}

bool is_dirty(const BlockBuffer* b) {
    return (b->flags & (BUF_VALID | BUF_DIRTY)) == (BUF_VALID | BUF_DIRTY);
}

}  // namespace

Status refuse_readonly(const Medium* medium) {
    if (!volume_readonly(medium)) return {};
    return Status::failure(
        medium->readonly_reason ? medium->readonly_reason : "volume is read-only", EROFS);
}

Status cache_flush(Medium* medium) {
    BlockCache* cache = medium->cache.get();
    if (!cache) return {};
    // Dirty slots and live held blocks; a pending write is one of either.
    HeldBlocks& held = cache->held;
    std::vector<PendingBlock> pending;
    pending.reserve(CACHE_SLOTS + held.live);
    for (BlockBuffer& b : cache->buffers)
        if (is_dirty(&b)) pending.push_back({b.bnum, b.data});
    for (uint32_t i = 0; i < held.count; ++i)
        if (const HeldBlock& item = held.item(i); item.live)
            pending.push_back({item.bnum, item.data});
    if (pending.empty()) return {};
    std::sort(pending.begin(), pending.end(),
              [](const PendingBlock& a, const PendingBlock& b) { return a.bnum < b.bnum; });
    if (Status s = cache->hooks.write_out(cache->hooks.context, pending); !s.ok()) return s;
    for (BlockBuffer& b : cache->buffers) b.flags &= ~BUF_DIRTY;
    // Everything held is on the medium now: the items are reused from the
    // start, so that memory stays at what one write-out needed.
    held.count = 0;
    held.live = 0;
    std::fill(held.table.begin(), held.table.end(), 0);
    return {};
}

uint64_t cache_held_bytes(const Medium* medium) {
    return medium->cache ? uint64_t{medium->cache->held.live} * BLOCK_SIZE : 0;
}

Status cache_release(Medium* medium) {
    if (!medium->cache) return {};
    Status result = cache_flush(medium);
    cache_discard(medium);
    return result;
}

void cache_discard(Medium* medium) {
    medium->cache.reset();
}

void cache_store_clean(Medium* medium, uint32_t block, const unsigned char* buf) {
    if (!medium->cache) return;
    held_take(&medium->cache->held, block);
    for (BlockBuffer* b = medium->cache->chains[block % CACHE_CHAINS].hnext; b; b = b->hnext) {
        if ((b->flags & BUF_VALID) && b->bnum == block) {
            std::memcpy(b->data, buf, BLOCK_SIZE);
            b->flags &= ~BUF_DIRTY;
            return;
        }
    }
}

Status block_read(Medium* medium, uint32_t block, unsigned char* buf) {
    if (!medium->cache) return device_read_block(medium, block, buf);
    int hit;
    Result<BlockBuffer*> slot = cache_lookup(medium->cache.get(), block, &hit);
    if (!slot.ok()) return slot.status();
    BlockBuffer* b = *slot;
    if (!hit) {
        if (HeldBlock* item = held_take(&medium->cache->held, block)) {
            // Back from memory, still to be written.
            std::memcpy(b->data, item->data, BLOCK_SIZE);
            b->flags = BUF_VALID | BUF_DIRTY;
        } else if (Status s = device_read_block(medium, block, b->data); !s.ok()) {
            return s;
        } else {
            b->flags = BUF_VALID;
        }
    }
    std::memcpy(buf, b->data, BLOCK_SIZE);
    return {};
}

namespace {

constexpr uint32_t MAX_READ_AHEAD = 32;

// Whether block is in a valid slot or held in memory.
bool cached(BlockCache* cache, uint32_t block) {
    for (BlockBuffer* b = cache->chains[block % CACHE_CHAINS].hnext; b; b = b->hnext)
        if ((b->flags & BUF_VALID) && b->bnum == block) return true;
    HeldBlock* item = held_find(&cache->held, block);
    return item && item->live;
}

// Puts the medium's copy of block into a slot, as a read of it would.
void take_clean(BlockCache* cache, uint32_t block, const unsigned char* data) {
    int hit;
    Result<BlockBuffer*> slot = cache_lookup(cache, block, &hit);
    if (!slot.ok() || hit) return;
    BlockBuffer* b = *slot;
    std::memcpy(b->data, data, BLOCK_SIZE);
    b->flags = BUF_VALID;
}

}  // namespace

Status block_read_ahead(Medium* medium, uint32_t block, uint32_t ahead, unsigned char* buf) {
    BlockCache* cache = medium->cache.get();
    if (!cache || ahead == 0 || cached(cache, block)) return block_read(medium, block, buf);
    uint32_t extra = 0;
    while (extra < std::min(ahead, MAX_READ_AHEAD) && block + extra + 1 > block &&
           !cached(cache, block + extra + 1))
        ++extra;
    unsigned char run[(MAX_READ_AHEAD + 1) * BLOCK_SIZE];
    // A run the medium cannot give whole is left to the single read.
    if (extra == 0 || !device_read_blocks(medium, block, extra + 1, run).ok())
        return block_read(medium, block, buf);
    std::memcpy(buf, run, BLOCK_SIZE);
    for (uint32_t i = 0; i <= extra; ++i)
        take_clean(cache, block + i, run + size_t{i} * BLOCK_SIZE);
    return {};
}

Status block_read_run(Medium* medium, uint32_t first, uint32_t count, unsigned char* buf) {
    if (count > 0 && device_read_blocks(medium, first, count, buf).ok()) {
        cache_overlay(medium, first, count, buf);
        return {};
    }
    // A run the medium cannot give whole goes block by block, so that the
    // failure is told as for one block.
    for (uint32_t i = 0; i < count; ++i)
        if (Status s = block_read(medium, first + i, buf + size_t{i} * BLOCK_SIZE); !s.ok())
            return s;
    return {};
}

Status block_write(Medium* medium, uint32_t block, const unsigned char* buf) {
    if (Status s = refuse_readonly(medium); !s.ok()) return s;
    if (!medium->cache) return device_write_block(medium, block, buf);
    if (const CacheHooks& hooks = medium->cache->hooks; hooks.before_write) {
        if (Status s = hooks.before_write(hooks.context, block); !s.ok()) return s;
    }
    int hit;
    Result<BlockBuffer*> slot = cache_lookup(medium->cache.get(), block, &hit);
    if (!slot.ok()) return slot.status();
    BlockBuffer* b = *slot;
    if (!hit) held_take(&medium->cache->held, block);
    std::memcpy(b->data, buf, BLOCK_SIZE);
    b->flags = BUF_VALID | BUF_DIRTY;
    return {};
}

const unsigned char* cache_pending(Medium* medium, uint32_t block) {
    if (!medium->cache) return nullptr;
    for (BlockBuffer* b = medium->cache->chains[block % CACHE_CHAINS].hnext; b; b = b->hnext)
        if ((b->flags & BUF_VALID) && b->bnum == block)
            return (b->flags & BUF_DIRTY) ? b->data : nullptr;
    HeldBlock* item = held_find(&medium->cache->held, block);
    return item && item->live ? item->data : nullptr;
}

Status cache_restore(Medium* medium, uint32_t block, const unsigned char* data) {
    if (!medium->cache) return {};
    held_take(&medium->cache->held, block);
    for (BlockBuffer* b = medium->cache->chains[block % CACHE_CHAINS].hnext; b; b = b->hnext) {
        if ((b->flags & BUF_VALID) && b->bnum == block) {
            if (data) {
                std::memcpy(b->data, data, BLOCK_SIZE);
                b->flags |= BUF_DIRTY;
            } else {
                b->flags = 0;
            }
            return {};
        }
    }
    if (data && held_put(&medium->cache->held, block, data) < 0)
        return Status::failure(nullptr, ENOMEM);
    return {};
}

void cache_overlay(Medium* medium, uint32_t first, uint32_t count, unsigned char* buf) {
    BlockCache* cache = medium->cache.get();
    if (!cache) return;
    for (const BlockBuffer& b : cache->buffers)
        if ((b.flags & BUF_VALID) && b.bnum >= first && b.bnum - first < count)
            std::memcpy(buf + size_t{b.bnum - first} * BLOCK_SIZE, b.data, BLOCK_SIZE);
    if (cache->held.live == 0) return;
    for (uint32_t i = 0; i < count; ++i) {
        HeldBlock* item = held_find(&cache->held, first + i);
        if (item && item->live) std::memcpy(buf + size_t{i} * BLOCK_SIZE, item->data, BLOCK_SIZE);
    }
}

void cache_forget(Medium* medium, uint32_t first, uint32_t count) {
    BlockCache* cache = medium->cache.get();
    if (!cache) return;
    for (BlockBuffer& b : cache->buffers)
        if ((b.flags & BUF_VALID) && b.bnum >= first && b.bnum - first < count)
            b.flags &= ~(BUF_VALID | BUF_DIRTY);
    for (uint32_t i = 0; i < count && cache->held.live > 0; ++i) held_take(&cache->held, first + i);
}

bool cache_holds_any(const Medium* medium, uint32_t first, uint64_t count) {
    if (!medium->cache) return false;
    for (const BlockBuffer& b : medium->cache->buffers)
        if ((b.flags & BUF_VALID) && b.bnum >= first && b.bnum - first < count) return true;
    const HeldBlocks& h = medium->cache->held;
    for (uint32_t i = 0; i < h.count; ++i)
        if (const HeldBlock& item = h.item(i);
            item.live && item.bnum >= first && item.bnum - first < count)
            return true;
    return false;
}

}  // namespace quivane
