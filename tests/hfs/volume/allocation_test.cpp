#include "hfs/volume/allocation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "hfs/volume/volume.h"
#include "support/outcome.h"

namespace quivane {

namespace {

using VolumePtr = std::unique_ptr<Volume>;

// An in-memory volume of n allocation blocks with only the given runs free.
VolumePtr volume_with_free(uint16_t n, const std::vector<std::pair<int, int>>& free_runs) {
    VolumePtr v = std::move(*new_volume(0));
    v->mdb.drNmAlBlks = n;
    v->bitmap = std::make_unique<unsigned char[]>(8192);
    std::memset(v->bitmap.get(), 0xFF, 8192);
    uint16_t count = 0;
    for (auto [first, last] : free_runs)
        for (int b = first; b <= last; ++b, ++count)
            v->bitmap[b / 8] &= static_cast<unsigned char>(~(0x80 >> (b % 8)));
    v->mdb.drFreeBks = count;
    return v;
}

ExtDescriptor want(uint16_t blocks) {
    return ExtDescriptor{0, blocks};
}

TEST(Allocation, CircularSearchFromAllocPtr) {
    auto v = volume_with_free(40, {{10, 12}, {20, 29}});
    ExtDescriptor d = want(5);
    ASSERT_EQ(qtest::outcome(allocate_extent(v.get(), &d)), "ok");
    EXPECT_EQ(d.xdrStABN, 20);
    EXPECT_EQ(d.xdrNumABlks, 5);
    EXPECT_EQ(v->mdb.drAllocPtr, 25);
    EXPECT_EQ(v->mdb.drFreeBks, 8);
    EXPECT_EQ(v->flags & (VOL_UPDATE_MDB | VOL_UPDATE_BITMAP), VOL_UPDATE_MDB | VOL_UPDATE_BITMAP);

    // No run of 8 is left: after a full turn the first longest run is given.
    d = want(8);
    ASSERT_EQ(qtest::outcome(allocate_extent(v.get(), &d)), "ok");
    EXPECT_EQ(d.xdrStABN, 25);
    EXPECT_EQ(d.xdrNumABlks, 5);
    EXPECT_EQ(v->mdb.drAllocPtr, 25);
    EXPECT_EQ(v->mdb.drFreeBks, 3);
    for (int b = 20; b < 30; ++b) EXPECT_TRUE(ablock_in_use(v.get(), b)) << b;
    EXPECT_FALSE(ablock_in_use(v.get(), 10));
}

struct AllocRow {
    const char* name;
    uint16_t alloc_ptr;
    uint16_t want;
    uint16_t start, count, new_ptr;
};

TEST(Allocation, RunsAndPointer) {
    // Free: 0-3, 10-12 and 36-39 (the last blocks) of 40.
    const AllocRow rows[] = {
        {"first fit from 0", 0, 2, 0, 2, 2},
        {"first fit after pointer", 5, 2, 10, 2, 12},
        {"run at end is not joined with block 0", 34, 8, 36, 4, 36},
        {"run reaching the end leaves the pointer at 0", 30, 4, 36, 4, 0},
        {"larger than every run: first longest", 11, 30, 36, 4, 36},
        {"pointer past the end starts from 0", 300, 3, 0, 3, 3},
        // The pointer inside the short last run: the turn takes the run
        // whole at its end and stops there.
        {"pointer inside a short last run", 38, 8, 0, 4, 0},
        {"pointer inside a run, none full: past that run", 1, 5, 36, 4, 10},
    };
    for (const auto& r : rows) {
        auto v = volume_with_free(40, {{0, 3}, {10, 12}, {36, 39}});
        v->mdb.drAllocPtr = r.alloc_ptr;
        ExtDescriptor d = want(r.want);
        ASSERT_EQ(qtest::outcome(allocate_extent(v.get(), &d)), "ok") << r.name;
        EXPECT_EQ(d.xdrStABN, r.start) << r.name;
        EXPECT_EQ(d.xdrNumABlks, r.count) << r.name;
        EXPECT_EQ(v->mdb.drAllocPtr, r.new_ptr) << r.name;
        EXPECT_EQ(v->mdb.drFreeBks, 11 - r.count) << r.name;
    }
}

struct FailRow {
    const char* name;
    uint16_t free_count;  // drFreeBks
    bool bitmap_full;
    uint16_t want;
    const char* message;
    int err;
};

TEST(Allocation, FailuresChangeNothing) {
    const FailRow rows[] = {
        {"free count 0 with free bits", 0, false, 1, "volume full", ENOSPC},
        {"full bitmap with free count", 5, true, 1, "bad volume bitmap or free block count", EIO},
        {"request for 0 blocks", 3, false, 0, "bad volume bitmap or free block count", EIO},
        {"run larger than the free count", 1, false, 3, "bad volume bitmap or free block count",
         EIO},
    };
    for (const auto& r : rows) {
        auto v = r.bitmap_full ? volume_with_free(40, {}) : volume_with_free(40, {{4, 9}});
        v->mdb.drFreeBks = r.free_count;
        std::vector<unsigned char> before(v->bitmap.get(), v->bitmap.get() + 8);
        ExtDescriptor d = want(r.want);
        EXPECT_EQ(qtest::outcome(allocate_extent(v.get(), &d)),
                  std::string(r.message) + "|" + std::to_string(r.err))
            << r.name;
        EXPECT_EQ(v->mdb.drFreeBks, r.free_count) << r.name;
        EXPECT_EQ(v->mdb.drAllocPtr, 0) << r.name;
        EXPECT_EQ(std::memcmp(before.data(), v->bitmap.get(), 8), 0) << r.name;
        EXPECT_EQ(v->flags, 0u) << r.name;
    }
}

TEST(Allocation, EndsWhenTheLastShortRunHoldsThePointer) {
    // Only blocks 36-39 are free and the pointer is in their middle: the
    // first look sees 2 blocks, the end of the turn all 4. A tree file's
    // clump asks for more than any run holds.
    for (uint16_t blocks : {uint16_t{4}, uint16_t{8}, uint16_t{12}}) {
        auto v = volume_with_free(40, {{36, 39}});
        v->mdb.drAllocPtr = 38;
        ExtDescriptor d = want(blocks);
        ASSERT_EQ(qtest::outcome(allocate_extent(v.get(), &d)), "ok") << blocks;
        EXPECT_EQ(d.xdrStABN, 36) << blocks;
        EXPECT_EQ(d.xdrNumABlks, 4) << blocks;
        EXPECT_EQ(v->mdb.drAllocPtr, 0) << blocks;
        EXPECT_EQ(v->mdb.drFreeBks, 0) << blocks;
    }
}

TEST(Allocation, TrimmedTailIsTakenNext) {
    auto v = volume_with_free(40, {{0, 39}});
    ExtDescriptor d = want(4);
    ASSERT_EQ(qtest::outcome(allocate_extent(v.get(), &d)), "ok");
    const ExtDescriptor tail{1, 3};
    free_extent(v.get(), &tail);
    EXPECT_EQ(v->mdb.drAllocPtr, 1);
    d = want(4);
    ASSERT_EQ(qtest::outcome(allocate_extent(v.get(), &d)), "ok");
    EXPECT_EQ(d.xdrStABN, 1);
    // A run freed elsewhere leaves the pointer alone.
    const ExtDescriptor elsewhere{0, 1};
    free_extent(v.get(), &elsewhere);
    EXPECT_EQ(v->mdb.drAllocPtr, 5);
}

// The placement, bit by bit: a circular search from the pointer, the first
// run of the full size, or after one turn the first longest; the run holding
// the pointer is seen from the pointer first and whole at the end.
struct Placement {
    uint32_t start = 0, count = 0, ptr = 0;
};

Placement model_allocate(const std::vector<bool>& used, uint32_t ptr, uint32_t want) {
    const uint32_t n = static_cast<uint32_t>(used.size());
    const uint32_t s = ptr < n ? ptr : 0;
    Placement best;
    auto consider = [&](uint32_t first, uint32_t end) {
        uint32_t len = std::min(end - first, want);
        if (len > best.count) best = {first, len, first + len};
        return len == want;
    };
    auto run_end = [&](uint32_t p) {
        while (p < n && !used[p]) ++p;
        return p;
    };
    for (uint32_t p = s; p < n;) {
        if (used[p]) {
            ++p;
            continue;
        }
        uint32_t e = run_end(p);
        if (consider(p, e)) return {best.start, best.count, best.ptr < n ? best.ptr : 0};
        p = e;
    }
    uint32_t p = 0;
    for (;;) {
        while (p < n && used[p]) ++p;
        if (p >= s || p == n) break;
        uint32_t e = run_end(p);
        if (consider(p, e)) return {best.start, best.count, best.ptr < n ? best.ptr : 0};
        p = e;
    }
    return {best.start, best.count, p < n ? p : 0};
}

TEST(Allocation, PlacementFollowsTheCircularSearchModel) {
    // Random histories of allocations and frees on volumes of several sizes
    // (word and tree edges included), compared step by step with the model.
    std::srand(14);
    for (uint16_t n : {uint16_t{40}, uint16_t{64}, uint16_t{200}, uint16_t{1000}, uint16_t{4097}}) {
        auto v = volume_with_free(n, {{0, n - 1}});
        std::vector<bool> used(n, false);
        std::vector<ExtDescriptor> held;
        for (int step = 0; step < 3000; ++step) {
            if (!held.empty() && std::rand() % 3 == 0) {
                size_t i = static_cast<size_t>(std::rand()) % held.size();
                ExtDescriptor d = held[i];
                held.erase(held.begin() + static_cast<long>(i));
                // Give back a tail, as a trim does, or the whole run.
                if (d.xdrNumABlks > 1 && std::rand() % 2) {
                    uint16_t keep = static_cast<uint16_t>(1 + std::rand() % (d.xdrNumABlks - 1));
                    held.push_back({d.xdrStABN, keep});
                    d = {static_cast<uint16_t>(d.xdrStABN + keep),
                         static_cast<uint16_t>(d.xdrNumABlks - keep)};
                }
                uint32_t ptr = v->mdb.drAllocPtr;
                free_extent(v.get(), &d);
                for (int b = 0; b < d.xdrNumABlks; ++b) used[d.xdrStABN + b] = false;
                uint32_t expect_ptr =
                    uint32_t{d.xdrStABN} + d.xdrNumABlks == ptr ? d.xdrStABN : ptr;
                ASSERT_EQ(v->mdb.drAllocPtr, expect_ptr) << n << " step " << step;
                continue;
            }
            if (v->mdb.drFreeBks == 0) continue;
            uint32_t w = 1 + static_cast<uint32_t>(std::rand()) % (std::rand() % 4 ? 8 : 600);
            Placement m = model_allocate(used, v->mdb.drAllocPtr, w);
            ExtDescriptor d = want(static_cast<uint16_t>(w));
            ASSERT_EQ(qtest::outcome(allocate_extent(v.get(), &d)), "ok") << n << " step " << step;
            ASSERT_EQ(d.xdrStABN, m.start) << n << " step " << step << " want " << w;
            ASSERT_EQ(d.xdrNumABlks, m.count) << n << " step " << step << " want " << w;
            ASSERT_EQ(v->mdb.drAllocPtr, m.ptr) << n << " step " << step << " want " << w;
            for (uint32_t b = 0; b < m.count; ++b) used[m.start + b] = true;
            held.push_back(d);
        }
        ASSERT_EQ(count_free_blocks(v.get()), v->mdb.drFreeBks) << n;
    }
}

TEST(Allocation, FreeAndMarkStayBelowBlockCount) {
    auto v = volume_with_free(20, {});
    v->bitmap[2] = 0xFF;  // blocks 16-23: 20-23 lie past the end
    const ExtDescriptor d{14, 10};
    free_extent(v.get(), &d);
    EXPECT_EQ(v->mdb.drFreeBks, 10);
    EXPECT_EQ(v->bitmap[1], 0xFC);  // 14, 15 cleared
    EXPECT_EQ(v->bitmap[2], 0x0F);  // 16-19 cleared, 20-23 kept as they were
    EXPECT_EQ(count_free_blocks(v.get()), 6u);

    ExtDataRec rec{{{0, 2}, {18, 10}, {0, 0}}};
    v->bitmap[0] = 0;
    v->bitmap[2] = 0;
    mark_extents(v.get(), &rec);
    EXPECT_EQ(v->bitmap[0], 0xC0);
    EXPECT_EQ(v->bitmap[2], 0x30);  // 18, 19 only
}

}  // namespace

}  // namespace quivane
