// Apple Data Compression. Each code begins with a byte:
//   1nnnnnnn            n + 1 literal bytes follow
//   01nnnnnn dd dd      copy n + 4 bytes from d + 1 bytes back (d 16 bits)
//   00nnnndd dd         copy n + 3 bytes from d + 1 bytes back (d 10 bits)
// A copy may overlap the bytes it makes, repeating a pattern.
#include "codec/adc.h"

#include <cstring>

namespace quivane {

bool adc_decode(const unsigned char* in, size_t in_size, unsigned char* out, size_t out_size) {
    size_t i = 0, o = 0;
    while (i < in_size && o < out_size) {
        unsigned char b = in[i++];
        if (b & 0x80) {
            size_t n = (b & 0x7F) + 1u;
            if (n > in_size - i || n > out_size - o) return false;
            std::memcpy(out + o, in + i, n);
            i += n;
            o += n;
            continue;
        }
        size_t n, distance;
        if (b & 0x40) {
            if (in_size - i < 2) return false;
            n = (b & 0x3F) + 4u;
            distance = (size_t{in[i]} << 8 | in[i + 1]) + 1;
            i += 2;
        } else {
            if (in_size - i < 1) return false;
            n = ((b >> 2) & 0x0F) + 3u;
            distance = (size_t{b & 0x03u} << 8 | in[i]) + 1;
            i += 1;
        }
        if (distance > o || n > out_size - o) return false;
        for (size_t k = 0; k < n; ++k, ++o) out[o] = out[o - distance];
    }
    return o == out_size;
}

}  // namespace quivane
