// Allocation blocks in the volume bitmap: allocation block n is in use when
// bit 0x80 >> (n mod 8) of byte n / 8 is set. Bits past drNmAlBlks are
// never touched.
#include "hfs/storage/allocation.h"

#include <cerrno>

#include "hfs/storage/volume.h"

namespace {

void set_bit(unsigned char* bitmap, uint32_t n) { bitmap[n >> 3] |= static_cast<unsigned char>(0x80 >> (n & 7)); }

void clear_bit(unsigned char* bitmap, uint32_t n) { bitmap[n >> 3] &= static_cast<unsigned char>(~(0x80 >> (n & 7))); }

// Sets or clears the bits of blocks start .. start + count - 1 below limit.
void mark_run(unsigned char* bitmap, uint32_t start, uint32_t count, uint32_t limit, bool used)
{
    uint32_t end = start + count < limit ? start + count : limit;
    for (uint32_t n = start; n < end; ++n) {
        if (used)
            set_bit(bitmap, n);
        else
            clear_bit(bitmap, n);
    }
}

}  // namespace

bool ablock_in_use(const Volume* vol, uint32_t n)
{
    return (vol->bitmap[n >> 3] & (0x80 >> (n & 7))) != 0;
}

// The search is circular from drAllocPtr: the first free run of the full size
// wins; otherwise, after one full turn, the longest run found (the earliest
// of equal ones). Runs never continue across the end of the volume.
int allocate_extent(Volume* vol, ExtDescriptor* d)
{
    Mdb& m = vol->mdb;
    if (m.drFreeBks == 0)
        return fail_with("volume full", ENOSPC);
    const uint32_t want = d->xdrNumABlks;
    const uint32_t n = m.drNmAlBlks;
    // A start pointer past the end would never wrap: start from 0 instead.
    const uint32_t s = m.drAllocPtr < n ? m.drAllocPtr : 0;
    uint32_t best = 0, best_start = 0, p = s;
    bool wrapped = false;
    do {
        while (p < n && ablock_in_use(vol, p))
            ++p;
        if (wrapped && p >= s)
            break;
        uint32_t start = p;
        if (p < n && want > 0)
            while (p < n && p - start < want && !ablock_in_use(vol, p))
                ++p;
        if (p - start > best) {
            best = p - start;
            best_start = start;
        }
        if (p == n) {
            p = 0;
            wrapped = true;
        }
    } while (best != want);
    if (best == 0 || best > m.drFreeBks)
        return fail_eio("bad volume bitmap or free block count");
    d->xdrStABN = static_cast<uint16_t>(best_start);
    d->xdrNumABlks = static_cast<uint16_t>(best);
    m.drAllocPtr = static_cast<uint16_t>(p);
    m.drFreeBks = static_cast<uint16_t>(m.drFreeBks - best);
    mark_run(vol->bitmap, best_start, best, n, true);
    vol->flags |= VOL_UPDATE_MDB | VOL_UPDATE_BITMAP;
    return 0;
}

void free_extent(Volume* vol, const ExtDescriptor* d)
{
    vol->mdb.drFreeBks = static_cast<uint16_t>(vol->mdb.drFreeBks + d->xdrNumABlks);
    mark_run(vol->bitmap, d->xdrStABN, d->xdrNumABlks, vol->mdb.drNmAlBlks, false);
    vol->flags |= VOL_UPDATE_MDB | VOL_UPDATE_BITMAP;
}

void mark_extents(Volume* vol, const ExtDataRec* rec)
{
    for (const ExtDescriptor& d : *rec)
        mark_run(vol->bitmap, d.xdrStABN, d.xdrNumABlks, vol->mdb.drNmAlBlks, true);
}

uint32_t count_free_blocks(const Volume* vol)
{
    uint32_t free = 0;
    for (uint32_t n = 0; n < vol->mdb.drNmAlBlks; ++n)
        free += !ablock_in_use(vol, n);
    return free;
}
