// Apple Data Compression, the coding of the ADC chunks of UDIF and NDIF
// images.
#pragma once

#include <cstddef>

namespace quivane {

// Decodes in_size bytes of ADC into out, which it must fill exactly:
// whether it could (false for a code that runs past the input, refers before
// the output's start, or would write past out_size).
bool adc_decode(const unsigned char* in, size_t in_size, unsigned char* out, size_t out_size);

}  // namespace quivane
