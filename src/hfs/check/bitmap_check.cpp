// The volume bitmap against the blocks the forks and tree files claim, both
// ways: each run of blocks in use marked free, or marked in use and claimed
// by nothing, is one line.
#include <string>

#include "hfs/check/volume_check.h"
#include "hfs/io/block_cache.h"

namespace quivane {

namespace {

bool marked(const std::vector<unsigned char>& bitmap, uint32_t n) {
    return bitmap[n / 8] & (0x80 >> (n % 8));
}

}  // namespace

void check_bitmap(VolumeCheck* check) {
    Volume* vol = check->vol;
    const Mdb& m = vol->mdb;
    const uint32_t blocks = (uint32_t{m.drNmAlBlks} + 4095) / 4096;
    check->bitmap.assign(size_t{blocks} * BLOCK_SIZE, 0);
    for (uint32_t i = 0; i < blocks; ++i) {
        if (!read_volume_block(check, m.drVBMSt + i, check->bitmap.data() + size_t{i} * BLOCK_SIZE)
                 .ok()) {
            check->log->problem("bitmap, block " + std::to_string(m.drVBMSt + i) +
                                ": cannot be read");
            check->bitmap_wrong = true;
        }
    }
    for (uint32_t n = 0; n < m.drNmAlBlks;) {
        const bool used = check->owner[n] != 0;
        if (marked(check->bitmap, n) == used) {
            ++n;
            continue;
        }
        uint32_t end = n + 1;
        while (end < m.drNmAlBlks && marked(check->bitmap, end) != (check->owner[end] != 0) &&
               (check->owner[end] != 0) == used)
            ++end;
        std::string run = end - n == 1
                              ? "block " + std::to_string(n)
                              : "blocks " + std::to_string(n) + "-" + std::to_string(end - 1);
        check->log->problem("bitmap: " + run +
                            (used ? " in use but marked free" : " marked in use but unused"));
        check->bitmap_wrong = true;
        n = end;
    }
}

}  // namespace quivane
