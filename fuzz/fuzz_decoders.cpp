// Arbitrary bytes through each chunk decoder of the disk images (ADC, DART
// run-length, LZHUF): the first byte chooses the decoder, the next two the
// output's size. A decoder fills its output or fails, never writing past
// it: the bytes after it must stay as they were.
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/adc.h"
#include "codec/dart_rle.h"
#include "codec/lzhuf.h"

using namespace quivane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    size_t out_size = size_t{data[1]} << 8 | data[2];
    const uint8_t* in = data + 3;
    size_t in_size = size - 3;
    std::vector<unsigned char> out(out_size + 16, 0xA5);
    switch (data[0] % 3) {
        case 0:
            static_cast<void>(adc_decode(in, in_size, out.data(), out_size));
            break;
        case 1:
            static_cast<void>(dart_rle_decode(in, in_size, out.data(), out_size));
            break;
        default:
            static_cast<void>(lzhuf_decode(in, in_size, out.data(), out_size));
            break;
    }
    for (size_t i = out_size; i < out.size(); ++i)
        if (out[i] != 0xA5) __builtin_trap();
    return 0;
}
