// The "best" compression of DART images: LZSS over a 4 KiB window, its
// literals and match lengths in an adaptive Huffman code, the upper bits of
// its match positions in a fixed one (the classic LZHUF scheme, with the
// window starting as zeros and no length before the data).
#pragma once

#include <cstddef>

namespace quivane {

// Decodes in_size bytes of LZHUF into out, which it must fill exactly:
// whether it could (false for input that ends first, or a match that would
// run past out_size). Bits left in the input after the last code are
// padding.
bool lzhuf_decode(const unsigned char* in, size_t in_size, unsigned char* out, size_t out_size);

}  // namespace quivane
