// Per-volume cache of 512-byte blocks, and block access by volume block.
// The volume above installs what happens before a change enters the cache
// and how the changes reach the medium.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "hfs/format/volume_format.h"
#include "util/result.h"

namespace quivane {

struct Medium;

enum : uint32_t {
    BUF_VALID = 0x01,  // data holds block bnum
    BUF_DIRTY = 0x02,  // data changed and not yet on the medium
};

constexpr int CACHE_SLOTS = 128;
constexpr int CACHE_CHAINS = 32;

struct BlockBuffer {
    uint32_t flags;
    uint32_t count;  // use count: 1 on entry, +1 per hit, -1 when aged
    uint32_t bnum;   // volume block held
    unsigned char* data;
    BlockBuffer* lnext;  // circular replacement list
    BlockBuffer* lprev;
    BlockBuffer* hnext;  // hash chain; hprev of the first points at the head
    BlockBuffer* hprev;
};

// Dirty blocks pushed out of the slots wait here in memory until the next
// flush, so that no change reaches the medium in the middle of a run. Each
// block has at most one item (found through the open-addressing table of
// item index + 1); an item is live while it holds the newest copy. The
// items lie in chunks that never move: growing copies none of them, nor
// needs room for the old items and the new at once, as a held run of
// 16 MiB would. A chunk of 2 MiB is large enough for the C library to map
// it on its own, apart from the heap the run's short-lived allocations
// share (which small chunks would fragment, 0.6 MiB more at 50000 small
// operations); the pages of it no item has used yet cost nothing.
struct HeldBlock {
    uint32_t bnum;
    uint32_t live;
    unsigned char data[BLOCK_SIZE];
};

struct HeldBlocks {
    static constexpr uint32_t CHUNK_ITEMS = 4096;
    std::vector<std::unique_ptr<HeldBlock[]>> chunks;  // CHUNK_ITEMS items each
    uint32_t count = 0;                                // items in use, from the first on
    uint32_t live = 0;                                 // live items
    std::vector<uint32_t> table;                       // size a power of two, or empty
    HeldBlock& item(uint32_t i) { return chunks[i / CHUNK_ITEMS][i % CHUNK_ITEMS]; }
    const HeldBlock& item(uint32_t i) const { return chunks[i / CHUNK_ITEMS][i % CHUNK_ITEMS]; }
};

// One block waiting to reach the medium (volume block number).
struct PendingBlock {
    uint32_t bnum;
    const unsigned char* data;
};

// What the cache asks of the volume it serves; context is handed back.
struct CacheHooks {
    // Before a change of `block` enters the cache: success, or the failure
    // that refuses it. Null: nothing to do.
    Status (*before_write)(void* context, uint32_t block) = nullptr;
    // Writes the pending blocks (ascending, each once) to the medium:
    // success, or the failure with the blocks still pending.
    Status (*write_out)(void* context, const std::vector<PendingBlock>& blocks) = nullptr;
    void* context = nullptr;
};

// Invariants: every slot is on the circular list once; a slot is on at most
// the chain of its bnum (bnum mod 32); at most one valid slot holds a block;
// a dirty slot is valid. tail->lnext is the most valuable slot (the front).
// The slots point into the cache itself, which therefore never moves.
struct BlockCache {
    BlockCache() = default;
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;

    Medium* medium;
    CacheHooks hooks;
    BlockBuffer* tail;  // replacement candidate
    std::array<BlockBuffer, CACHE_SLOTS> buffers;
    std::array<BlockBuffer, CACHE_CHAINS> chains;  // heads: only hnext is used
    std::array<unsigned char, CACHE_SLOTS * BLOCK_SIZE> storage;
    HeldBlocks held;  // a valid slot is never also a live held block
};

// Where a cache's memory comes from: allocate(context) gives a cache whose
// slots cache_create then sets up, or null when there is no memory for it.
// Unset: the heap. The tests make it fail there.
struct CacheAllocator {
    std::unique_ptr<BlockCache> (*allocate)(void* context) = nullptr;
    void* context = nullptr;
};

// Gives the medium a fresh cache served by hooks (write_out set), its memory
// from allocator: success, or the failure ("not enough memory for the block
// cache", ENOMEM) with the medium as it was.
Status cache_create(Medium* medium, const CacheHooks& hooks, const CacheAllocator& allocator = {});
// Writes every pending block through the hooks' write-out; the blocks stay
// cached: success, or the failure with the blocks still pending.
Status cache_flush(Medium* medium);
// Flushes and frees the cache (none: nothing to do): the flush's result.
Status cache_release(Medium* medium);
// Frees the cache and drops the blocks it holds unwritten.
void cache_discard(Medium* medium);

// The medium has just been given buf as `block` behind the cache's back: a
// cached copy takes the same contents and becomes clean.
void cache_store_clean(Medium* medium, uint32_t block, const unsigned char* buf);

// Bytes of changed blocks held in memory beyond the cache's slots.
uint64_t cache_held_bytes(const Medium* medium);

// The changed contents of block still to be written, or null when the
// medium's copy is current (or the block is not cached).
const unsigned char* cache_pending(Medium* medium, uint32_t block);
// Makes data the pending contents of block, or with null drops any pending
// change so that the medium's copy counts again: success, or ENOMEM.
Status cache_restore(Medium* medium, uint32_t block, const unsigned char* data);

// For transfers of runs that bypass the cache: copies the cached copies of
// blocks first..first+count-1 over buf (read from the medium), as they may
// be newer; or forgets them because the medium has just been given newer
// contents.
void cache_overlay(Medium* medium, uint32_t first, uint32_t count, unsigned char* buf);
void cache_forget(Medium* medium, uint32_t first, uint32_t count);
// Whether the cache holds a copy of any block of first..first+count-1.
bool cache_holds_any(const Medium* medium, uint32_t first, uint64_t count);

// A change to a volume opened read-only would never be written back;
// refuses it: success, or EROFS (the image's reason or "volume is read-only").
Status refuse_readonly(const Medium* medium);

// Volume block through the cache: success, or the failure.
Status block_read(Medium* medium, uint32_t block, unsigned char* buf);
Status block_write(Medium* medium, uint32_t block, const unsigned char* buf);
// block_read that, on a miss, also brings up to `ahead` following blocks
// into the cache in the same transfer (those not cached yet, as far as they
// follow on without a gap): as the plain read.
Status block_read_ahead(Medium* medium, uint32_t block, uint32_t ahead, unsigned char* buf);
// Volume blocks first..first+count-1 into buf in one transfer, newer cached
// copies over them (not cached themselves): success, or the failure as
// block_read's.
Status block_read_run(Medium* medium, uint32_t first, uint32_t count, unsigned char* buf);

}  // namespace quivane
