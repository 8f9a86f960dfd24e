// A fast 64-bit digest of a byte range, for telling whether blocks on a
// medium are still the ones written there: not a cryptographic hash, but
// any change of the bytes changes it but for a chance of one in 2^64.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quivane {

// The digest of n bytes at p. Its value is the same on every host.
uint64_t digest64(const unsigned char* p, size_t n);

}  // namespace quivane
