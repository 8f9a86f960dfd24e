// Per-volume cache of 512-byte blocks, and block access by volume block and
// by allocation block.
#pragma once

#include <cstdint>

struct Volume;

enum : uint32_t {
    BUF_VALID = 0x01,  // data holds block bnum
    BUF_DIRTY = 0x02,  // data changed and not yet on the medium
};

constexpr int BLOCK_SIZE = 512;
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
// item index + 1); an item is live while it holds the newest copy.
struct HeldBlock {
    uint32_t bnum;
    uint32_t live;
    unsigned char data[BLOCK_SIZE];
};

struct HeldBlocks {
    HeldBlock* items;
    uint32_t count;
    uint32_t capacity;
    uint32_t live;        // live items
    uint32_t* table;
    uint32_t table_size;  // a power of two, or 0
};

// Invariants: every slot is on the circular list once; a slot is on at most
// the chain of its bnum (bnum mod 32); at most one valid slot holds a block;
// a dirty slot is valid. tail->lnext is the most valuable slot (the front).
struct BlockCache {
    Volume* vol;
    BlockBuffer* tail;  // replacement candidate
    BlockBuffer buffers[CACHE_SLOTS];
    BlockBuffer chains[CACHE_CHAINS];  // heads: only hnext is used
    unsigned char storage[CACHE_SLOTS * BLOCK_SIZE];
    HeldBlocks held;  // a valid slot is never also a live held block
};

// The transfer handed to the fork mapping: ablock_read or ablock_write.
using BlockTransfer = int (*)(Volume* vol, uint32_t ablock, uint32_t index, unsigned char* buf);

// Gives the volume a fresh cache: 0, or -1 (null message, ENOMEM).
int cache_create(Volume* vol);
// Writes every pending block through the crash-safe write-out (journal.h);
// the blocks stay cached: 0, or -1 with the blocks still pending.
int cache_flush(Volume* vol);
// Flushes and frees the cache (none: nothing to do): the flush's result.
int cache_release(Volume* vol);

// The medium has just been given buf as `block` behind the cache's back: a
// cached copy takes the same contents and becomes clean.
void cache_store_clean(Volume* vol, uint32_t block, const unsigned char* buf);

// Bytes of changed blocks held in memory beyond the cache's slots.
uint64_t cache_held_bytes(const Volume* vol);

// The changed contents of block still to be written, or null when the
// medium's copy is current (or the block is not cached).
const unsigned char* cache_pending(Volume* vol, uint32_t block);
// Makes data the pending contents of block, or with null drops any pending
// change so that the medium's copy counts again: 0, or -1 (ENOMEM).
int cache_restore(Volume* vol, uint32_t block, const unsigned char* data);

// For transfers of runs that bypass the cache: copies the held changes of
// blocks first..first+count-1 over buf (read from the medium), or forgets
// them because the medium has just been given newer contents.
void cache_overlay_held(Volume* vol, uint32_t first, uint32_t count, unsigned char* buf);
void cache_forget_held(Volume* vol, uint32_t first, uint32_t count);

// Volume block through the cache: 0, or -1 with the error state set.
int block_read(Volume* vol, uint32_t block, unsigned char* buf);
int block_write(Volume* vol, uint32_t block, const unsigned char* buf);

// Block `index` of allocation block n, refused beyond drNmAlBlks or when the
// bitmap marks it free. A write marks the volume changed (drAtrb, drLsMod,
// drWrCnt): 0, or -1 with the error state set.
int ablock_read(Volume* vol, uint32_t n, uint32_t index, unsigned char* buf);
int ablock_write(Volume* vol, uint32_t n, uint32_t index, unsigned char* buf);
// block_read / ablock_read that, on a miss, also bring up to `ahead`
// following blocks into the cache in the same transfer (those not cached
// yet, as far as they follow on without a gap; for ablock_read_ahead, within
// the allocated blocks): 0, or -1 as the plain reads.
int block_read_ahead(Volume* vol, uint32_t block, uint32_t ahead, unsigned char* buf);
int ablock_read_ahead(Volume* vol, uint32_t n, uint32_t index, unsigned char* buf, uint32_t ahead);
// Makes volume blocks first..first+count-1 hold zeros. Blocks that read as
// zeros already (on the medium, in the cache) are not written, so that a
// fresh sparse image stays sparse; the others are written through the
// cache: 0, or -1 with the error state set.
int erase_blocks(Volume* vol, uint32_t first, uint32_t count);
// Records count allocation-block writes in the MDB: modification date,
// write count, and the MDB marked for the flush.
void note_ablock_writes(Volume* vol, uint32_t count);
