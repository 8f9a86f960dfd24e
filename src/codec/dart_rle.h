// The "fast" compression of DART images: a run-length coding of 16-bit
// words.
#pragma once

#include <cstddef>

namespace quivane {

// Decodes in_size bytes of DART's run-length coding into out, which it must
// fill exactly with the input used up: whether it could (false for an odd
// input, a count of 0, a run past the input or past out_size).
bool dart_rle_decode(const unsigned char* in, size_t in_size, unsigned char* out, size_t out_size);

}  // namespace quivane
