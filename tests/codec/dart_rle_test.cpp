// DART's run-length coding of words: literal and repeated runs, and the
// runs that reach past the input or the output.
#include "codec/dart_rle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quivane {

namespace {

struct RleRow {
    const char* what;
    std::vector<unsigned char> in;
    // The decoder has to fill exactly this many bytes: the last row yields 2 of 4 and is refused.
    size_t out_size;
    const char* out;  // null: refused
};

// Each run starts with a signed 16-bit count, high byte first. A positive count copies that many
// words: 0x0002 takes "abcd". A negative one repeats the next word: 0xFFFD is -3, so "xy" comes
// out three times. 0x8000 is -32768, which asks for 65536 bytes where 8 fit.
const RleRow rows[] = {
    {"literal words", {0x00, 0x02, 'a', 'b', 'c', 'd'}, 4, "abcd"},
    {"a repeated word", {0xFF, 0xFD, 'x', 'y'}, 6, "xyxyxy"},
    {"both", {0xFF, 0xFE, 'z', 'z', 0x00, 0x01, 'o', 'k'}, 6, "zzzzok"},
    {"a count of 0", {0x00, 0x00, 'a', 'b'}, 2, nullptr},
    {"an odd input", {0x00, 0x01, 'a', 'b', 'c'}, 2, nullptr},
    {"literal past the input", {0x00, 0x03, 'a', 'b'}, 6, nullptr},
    {"a run past the output", {0x80, 0x00, 'a', 'b'}, 8, nullptr},
    {"a run with no word", {0xFF, 0xFF}, 2, nullptr},
    {"less than the output holds", {0x00, 0x01, 'a', 'b'}, 4, nullptr},
};

TEST(DartRle, DecodesRunsAndRefusesWhatReachesOutside) {
    for (const RleRow& row : rows) {
        std::string out(row.out_size, '\0');
        bool ok = dart_rle_decode(row.in.data(), row.in.size(),
                                  reinterpret_cast<unsigned char*>(out.data()), out.size());
        if (row.out) {
            EXPECT_TRUE(ok) << row.what;
            EXPECT_EQ(out, row.out) << row.what;
        } else {
            // Only the refusal is checked; what a refused decode leaves in out is left open.
            EXPECT_FALSE(ok) << row.what;
        }
    }
}

}  // namespace

}  // namespace quivane
