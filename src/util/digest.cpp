// Four lanes of multiply-rotate rounds over 32-byte stripes, then the rest
// word by word and byte by byte, then a final mix: several bytes per cycle,
// so that digesting what a copy writes costs little beside the copy.
#include "util/digest.h"

#include <bit>
#include <cstring>

namespace quivane {

namespace {

constexpr uint64_t PRIME1 = 0x9e3779b185ebca87ull;
constexpr uint64_t PRIME2 = 0xc2b2ae3d27d4eb4full;
constexpr uint64_t PRIME3 = 0x165667b19e3779f9ull;

uint64_t rotate(uint64_t v, int bits) {
    return v << bits | v >> (64 - bits);
}

// Little-endian whatever the host, so a digest written on one host checks on another.
uint64_t load64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

uint64_t round(uint64_t acc, uint64_t word) {
    return rotate(acc + word * PRIME2, 31) * PRIME1;
}

uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= PRIME2;
    h ^= h >> 29;
    h *= PRIME3;
    return h ^ h >> 32;
}

}  // namespace

uint64_t digest64(const unsigned char* p, size_t n) {
    const unsigned char* end = p + n;
    uint64_t h = PRIME3 + n;
    if (n >= 32) {
        uint64_t lane[4] = {PRIME1 + PRIME2, PRIME2, 0, 0 - PRIME1};
        for (; end - p >= 32; p += 32)
            for (int i = 0; i < 4; i++) lane[i] = round(lane[i], load64(p + 8 * i));
        h = rotate(lane[0], 1) + rotate(lane[1], 7) + rotate(lane[2], 12) + rotate(lane[3], 18);
        for (uint64_t l : lane) h = (h ^ round(0, l)) * PRIME1 + PRIME3;
        h += n;
    }
    for (; end - p >= 8; p += 8) h = rotate(h ^ round(0, load64(p)), 27) * PRIME1 + PRIME3;
    for (; p < end; p++) h = rotate(h ^ (*p * PRIME3), 11) * PRIME1;
    return mix(h);
}

}  // namespace quivane
