// An index of the free runs of the volume bitmap, so that finding room for
// an extent costs a descent of a small tree instead of a scan of every bit.
#pragma once

#include <cstdint>
#include <vector>

namespace quivane {

// A summary tree over the bitmap in words of 64 allocation blocks: each
// node knows the free run at its left edge, the one at its right edge and
// the longest one inside its span. Blocks at or past the block count count
// as in use, so no run reaches past the end of the volume.
class FreeRuns {
   public:
    static constexpr uint32_t NONE = UINT32_MAX;

    // Whether build has run since the last reset.
    bool built() const { return built_; }
    // Reads the bits of allocation blocks 0 .. blocks - 1 (the on-disk
    // bitmap: block n is in use when bit 0x80 >> (n mod 8) of byte n / 8 is
    // set; the bitmap is a whole number of 8-byte words long).
    void build(const unsigned char* bitmap, uint32_t blocks);
    // Forgets everything; the next build starts afresh.
    void reset();
    // Takes in the bits of blocks first .. first + count - 1 after they
    // changed in the bitmap.
    void update(const unsigned char* bitmap, uint32_t first, uint32_t count);

    // Leftmost x >= lo such that blocks x .. x + want - 1 are all free
    // (want >= 1), or NONE.
    uint32_t first_fit(uint32_t lo, uint32_t want) const;
    // Length of the longest free run (0 when none is free).
    uint32_t longest() const { return best_.empty() ? 0 : best_[1]; }
    // First block at or after p that is free / in use, or the block count.
    uint32_t next_free(uint32_t p) const;
    uint32_t next_used(uint32_t p) const;
    bool is_free(uint32_t n) const {
        return n < blocks_ && ((words_[n >> 6] >> (63 - (n & 63))) & 1) != 0;
    }

   private:
    uint64_t load_word(const unsigned char* bitmap, uint32_t w) const;
    void set_leaf(uint32_t w, uint64_t free);
    void combine(uint32_t i, uint32_t child_span);
    uint32_t scan(uint32_t i, uint32_t start, uint32_t span, uint32_t lo, uint32_t want,
                  uint32_t* carry) const;
    uint32_t scan_leaf(uint32_t w, uint32_t lo, uint32_t want, uint32_t* carry) const;

    bool built_ = false;
    uint32_t blocks_ = 0;
    uint32_t leaves_ = 0;          // a power of two >= the words in use
    std::vector<uint64_t> words_;  // per 64 blocks, bit 63 first: 1 = free
    // Per tree node (1 is the root, leaf w is node leaves_ + w): free blocks
    // from the left edge, to the right edge, and the longest run inside.
    std::vector<uint32_t> pre_, suf_, best_;
};

}  // namespace quivane
