#include "codec/line_ends.h"

#include <gtest/gtest.h>

#include <string>

namespace quivane {

namespace {

// Every length around the steps of 16 and 32 bytes, line ends at every
// position.
TEST(LineEnds, EveryByteReplacedAtEveryLength) {
    for (size_t n = 0; n <= 100; n++) {
        std::string text, want;
        for (size_t i = 0; i < n; i++) {
            char c = i % 3 == 0 ? '\n' : i % 5 == 0 ? '\r' : static_cast<char>('a' + i % 26);
            text += c;
            want += c == '\n' ? '\r' : c;
        }
        replace_byte(reinterpret_cast<unsigned char*>(text.data()), text.size(), '\n', '\r');
        EXPECT_EQ(text, want) << n;
    }
}

}  // namespace

}  // namespace quivane
