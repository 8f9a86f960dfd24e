// The order of HFS Plus names: Apple's case-insensitive comparison for HFS
// Plus (and HFSX volumes that ask for it), binary for HFSX.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quivane {

// A UTF-16 unit as the case-insensitive order sees it: folded to lower
// case; 0 for a unit the order ignores (joiners, direction marks, the byte
// order mark); 0xFFFF for U+0000, so that it sorts after every character.
uint16_t folded_unit(uint16_t c);

// Compares two names of a and b units (big-endian UTF-16 in place, as keys
// keep them): < 0, 0 or > 0. Case-insensitively, ignored units skipped;
// or unit by unit.
int compare_folded(const unsigned char* a, size_t na, const unsigned char* b, size_t nb);
int compare_binary(const unsigned char* a, size_t na, const unsigned char* b, size_t nb);

}  // namespace quivane
