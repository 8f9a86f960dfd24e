// Allocation blocks in the volume bitmap: allocation block n is in use when
// bit 0x80 >> (n mod 8) of byte n / 8 is set. Bits past drNmAlBlks are
// never touched.
#include "hfs/volume/allocation.h"

#include <bit>
#include <cerrno>
#include <cstring>

#include "hfs/volume/savepoint.h"
#include "hfs/volume/volume.h"

namespace quivane {

namespace {

void set_bit(unsigned char* bitmap, uint32_t n) {
    bitmap[n >> 3] |= static_cast<unsigned char>(0x80 >> (n & 7));
}

void clear_bit(unsigned char* bitmap, uint32_t n) {
    bitmap[n >> 3] &= static_cast<unsigned char>(~(0x80 >> (n & 7)));
}

// Sets or clears the bits of blocks start .. start + count - 1 below limit.
void mark_run(unsigned char* bitmap, uint32_t start, uint32_t count, uint32_t limit, bool used) {
    uint32_t end = start + count < limit ? start + count : limit;
    for (uint32_t n = start; n < end; ++n) {
        if (used)
            set_bit(bitmap, n);
        else
            clear_bit(bitmap, n);
    }
}

}  // namespace

bool ablock_in_use(const Volume* vol, uint32_t n) {
    return (vol->bitmap[n >> 3] & (0x80 >> (n & 7))) != 0;
}

namespace {

// The index, built from the bitmap when an allocation first needs it.
const FreeRuns& free_runs(Volume* vol) {
    if (!vol->free_runs.built()) vol->free_runs.build(vol->bitmap.get(), vol->mdb.drNmAlBlks);
    return vol->free_runs;
}

// Sets or clears the bits of a run and tells the index.
void change_run(Volume* vol, uint32_t start, uint32_t count, bool used) {
    mark_run(vol->bitmap.get(), start, count, vol->mdb.drNmAlBlks, used);
    vol->free_runs.update(vol->bitmap.get(), start, count);
}

}  // namespace

// The placement is that of a circular search from drAllocPtr: the first free
// run of the full size wins; otherwise, after one full turn, the longest run
// (the first of equal ones in the order of the turn). The run holding the
// start is seen first from the start on, and whole at the end of the turn.
// Runs never continue across the end of the volume. drAllocPtr is left
// behind the run given, or, after a full turn, at the first free block from
// where the turn ended. Blocks left free on a full volume are not refused
// here: they are what the catalog lacks of the nodes it reserves before a
// change (see growth_limit in tree_file.cpp), which asks for them one at a
// time once less than two of its clumps are free.
Status allocate_extent(Volume* vol, ExtDescriptor* d) {
    Mdb& m = vol->mdb;
    // Out of free blocks, an operation may take back those it freed itself.
    if (m.drFreeBks == 0) reclaim_operation_frees(vol);
    if (m.drFreeBks == 0) return Status::failure("volume full", ENOSPC);
    const uint32_t want = d->xdrNumABlks;
    const uint32_t n = m.drNmAlBlks;
    if (want == 0 || n == 0) return Status::damage("bad volume bitmap or free block count");
    const FreeRuns& runs = free_runs(vol);
    const uint32_t s = m.drAllocPtr < n ? m.drAllocPtr : 0;
    uint32_t got = want;
    uint32_t start = runs.first_fit(s, want);
    if (start == FreeRuns::NONE && s > 0) start = runs.first_fit(0, want);
    uint32_t p = start + want;
    if (start == FreeRuns::NONE) {
        got = runs.longest();
        if (got == 0 || got > m.drFreeBks)
            return Status::damage("bad volume bitmap or free block count");
        start = runs.first_fit(s, got);
        if (start == FreeRuns::NONE) start = runs.first_fit(0, got);
        bool inside = s > 0 && runs.is_free(s) && runs.is_free(s - 1);
        p = runs.next_free(inside ? runs.next_used(s) : s);
    }
    if (got > m.drFreeBks) return Status::damage("bad volume bitmap or free block count");
    d->xdrStABN = static_cast<uint16_t>(start);
    d->xdrNumABlks = static_cast<uint16_t>(got);
    m.drAllocPtr = static_cast<uint16_t>(p < n ? p : 0);
    m.drFreeBks = static_cast<uint16_t>(m.drFreeBks - got);
    change_run(vol, start, got, true);
    vol->flags |= VOL_UPDATE_MDB | VOL_UPDATE_BITMAP;
    return {};
}

// The tail of a run just allocated (a clump trimmed to its file's length)
// is where the next allocation starts.
void free_extent(Volume* vol, const ExtDescriptor* d) {
    Mdb& m = vol->mdb;
    m.drFreeBks = static_cast<uint16_t>(m.drFreeBks + d->xdrNumABlks);
    change_run(vol, d->xdrStABN, d->xdrNumABlks, false);
    if (d->xdrNumABlks && uint32_t{d->xdrStABN} + d->xdrNumABlks == m.drAllocPtr)
        m.drAllocPtr = d->xdrStABN;
    vol->flags |= VOL_UPDATE_MDB | VOL_UPDATE_BITMAP;
}

void mark_extents(Volume* vol, const ExtDataRec* rec) {
    for (const ExtDescriptor& d : *rec) change_run(vol, d.xdrStABN, d.xdrNumABlks, true);
}

namespace {

// The bits set in w, as std::popcount counts them, in a few operations:
// without the instruction, which the baseline x86-64 lacks, std::popcount
// is a call for every word of the bitmap at every mount.
uint32_t bits_set(uint64_t w) {
    w -= (w >> 1) & 0x5555555555555555u;
    w = (w & 0x3333333333333333u) + ((w >> 2) & 0x3333333333333333u);
    w = (w + (w >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<uint32_t>((w * 0x0101010101010101u) >> 56);
}

}  // namespace

uint32_t count_free_blocks(const Volume* vol) {
    const uint32_t n = vol->mdb.drNmAlBlks;
    const unsigned char* b = vol->bitmap.get();
    uint32_t used = 0, i = 0;
    for (; i + 64 <= n; i += 64) {
        uint64_t w;
        std::memcpy(&w, b + i / 8, sizeof w);
        used += bits_set(w);
    }
    for (; i < n; ++i) used += ablock_in_use(vol, i);
    return n - used;
}

}  // namespace quivane
