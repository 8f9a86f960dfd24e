// DART's run-length coding, a series of big-endian 16-bit words. Each run
// begins with a signed count n of words: n > 0, the n words that follow are
// copied as they are; n < 0, the one word that follows is repeated -n
// times.
#include "codec/dart_rle.h"

#include <cstdint>
#include <cstring>

#include "util/codec.h"

namespace quivane {

bool dart_rle_decode(const unsigned char* in, size_t in_size, unsigned char* out, size_t out_size) {
    if (in_size % 2 != 0 || out_size % 2 != 0) return false;
    size_t i = 0, o = 0;
    while (i < in_size) {
        int32_t n = get_word(in + i);
        i += 2;
        if (n == 0) return false;
        size_t words = static_cast<size_t>(n < 0 ? -n : n);
        if (words > (out_size - o) / 2) return false;
        if (n > 0) {
            if (words > (in_size - i) / 2) return false;
            std::memcpy(out + o, in + i, words * 2);
            i += words * 2;
            o += words * 2;
            continue;
        }
        if (in_size - i < 2) return false;
        for (size_t k = 0; k < words; ++k, o += 2) std::memcpy(out + o, in + i, 2);
        i += 2;
    }
    return o == out_size;
}

}  // namespace quivane
