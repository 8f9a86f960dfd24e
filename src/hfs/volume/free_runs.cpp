// The free-run index: a segment tree whose leaves are 64-block words of the
// bitmap, inverted so that a set bit is a free block.
#include "hfs/volume/free_runs.h"

#include <algorithm>
#include <bit>

namespace quivane {

namespace {

constexpr uint32_t WORD_BLOCKS = 64;

// Longest run of set bits in f.
uint32_t longest_ones(uint64_t f) {
    if (f == ~uint64_t{0}) return WORD_BLOCKS;
    uint32_t k = 0;
    for (; f; ++k) f &= f << 1;
    return k;
}

}  // namespace

uint64_t FreeRuns::load_word(const unsigned char* bitmap, uint32_t w) const {
    uint64_t used = 0;
    for (int i = 0; i < 8; ++i) used = used << 8 | bitmap[w * 8 + i];
    uint64_t free = ~used;
    uint32_t first = w * WORD_BLOCKS;
    if (first >= blocks_) return 0;
    uint32_t valid = blocks_ - first;
    if (valid < WORD_BLOCKS) free &= ~uint64_t{0} << (WORD_BLOCKS - valid);
    return free;
}

void FreeRuns::set_leaf(uint32_t w, uint64_t free) {
    words_[w] = free;
    uint32_t i = leaves_ + w;
    pre_[i] = static_cast<uint32_t>(std::countl_one(free));
    suf_[i] = static_cast<uint32_t>(std::countr_one(free));
    best_[i] = longest_ones(free);
}

void FreeRuns::combine(uint32_t i, uint32_t child_span) {
    uint32_t l = 2 * i, r = 2 * i + 1;
    pre_[i] = pre_[l] == child_span ? child_span + pre_[r] : pre_[l];
    suf_[i] = suf_[r] == child_span ? child_span + suf_[l] : suf_[r];
    best_[i] = std::max({best_[l], best_[r], suf_[l] + pre_[r]});
}

void FreeRuns::build(const unsigned char* bitmap, uint32_t blocks) {
    blocks_ = blocks;
    uint32_t words = (blocks + WORD_BLOCKS - 1) / WORD_BLOCKS;
    leaves_ = std::bit_ceil(std::max<uint32_t>(words, 1));
    words_.assign(leaves_, 0);
    pre_.assign(2 * leaves_, 0);
    suf_.assign(2 * leaves_, 0);
    best_.assign(2 * leaves_, 0);
    for (uint32_t w = 0; w < words; ++w) set_leaf(w, load_word(bitmap, w));
    uint32_t span = WORD_BLOCKS;
    for (uint32_t first = leaves_ / 2; first >= 1; first /= 2, span *= 2)
        for (uint32_t i = first; i < 2 * first; ++i) combine(i, span);
    built_ = true;
}

void FreeRuns::reset() {
    *this = FreeRuns{};
}

void FreeRuns::update(const unsigned char* bitmap, uint32_t first, uint32_t count) {
    if (!built_ || count == 0 || first >= blocks_) return;
    uint32_t last = std::min(first + count - 1, blocks_ - 1);
    uint32_t lo = first / WORD_BLOCKS, hi = last / WORD_BLOCKS;
    for (uint32_t w = lo; w <= hi; ++w) set_leaf(w, load_word(bitmap, w));
    uint32_t span = WORD_BLOCKS;
    for (lo = (leaves_ + lo) / 2, hi = (leaves_ + hi) / 2; lo >= 1; lo /= 2, hi /= 2, span *= 2)
        for (uint32_t i = lo; i <= hi; ++i) combine(i, span);
}

// Within leaf w, blocks below lo counting as in use: carries the free run
// that ends at the word's right edge, or returns where a run of want starts.
uint32_t FreeRuns::scan_leaf(uint32_t w, uint32_t lo, uint32_t want, uint32_t* carry) const {
    uint32_t start = w * WORD_BLOCKS;
    uint64_t free = words_[w];
    for (uint32_t b = 0; b < WORD_BLOCKS; ++b) {
        bool is = start + b >= lo && ((free >> (63 - b)) & 1);
        *carry = is ? *carry + 1 : 0;
        if (*carry >= want) return start + b + 1 - *carry;
    }
    return NONE;
}

// Node i spans blocks start .. start + span - 1; *carry is the length of the
// free run (from lo on) that ends just before start.
uint32_t FreeRuns::scan(uint32_t i, uint32_t start, uint32_t span, uint32_t lo, uint32_t want,
                        uint32_t* carry) const {
    if (start + span <= lo) {
        *carry = 0;
        return NONE;
    }
    if (start >= lo) {
        if (*carry + pre_[i] >= want) return start - *carry;
        if (best_[i] < want) {
            *carry = pre_[i] == span ? *carry + span : suf_[i];
            return NONE;
        }
    }
    if (span == WORD_BLOCKS) return scan_leaf(i - leaves_, lo, want, carry);
    uint32_t half = span / 2;
    uint32_t found = scan(2 * i, start, half, lo, want, carry);
    return found != NONE ? found : scan(2 * i + 1, start + half, half, lo, want, carry);
}

uint32_t FreeRuns::first_fit(uint32_t lo, uint32_t want) const {
    if (!built_ || want == 0 || lo >= blocks_) return NONE;
    uint32_t carry = 0;
    return scan(1, 0, leaves_ * WORD_BLOCKS, lo, want, &carry);
}

uint32_t FreeRuns::next_free(uint32_t p) const {
    uint32_t x = first_fit(p, 1);
    return x == NONE ? blocks_ : x;
}

uint32_t FreeRuns::next_used(uint32_t p) const {
    for (; p < blocks_; ++p) {
        uint64_t rest = words_[p / WORD_BLOCKS] << (p % WORD_BLOCKS);
        uint32_t ones = static_cast<uint32_t>(std::countl_one(rest));
        if (ones < WORD_BLOCKS - p % WORD_BLOCKS) return std::min(p + ones, blocks_);
        p += WORD_BLOCKS - p % WORD_BLOCKS - 1;
    }
    return blocks_;
}

}  // namespace quivane
