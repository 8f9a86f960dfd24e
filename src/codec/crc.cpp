// CRC-16/XMODEM in its two forms, on 16-bit arithmetic. Where the processor
// multiplies polynomials (x86-64 with PCLMULQDQ), long BinHex sections fold
// 64 bytes a step instead, as x86's own CRC guides fold, and are reduced to
// the 16-bit register at the end.
#include "codec/crc.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quivane {

namespace {

// The BinHex register after a byte b is (crc * x^8 + b) reduced by the
// polynomial; crc_table reduces a high byte times x^16. These tables reduce
// a byte times x^24 .. x^72, so that eight bytes go in one step:
// crc * x^64 + b0 x^56 + b1 x^48 + ... + b6 x^8 + b7.
struct ShiftTables {
    std::array<uint16_t, 256> x24, x32, x40, x48, x56, x64, x72;
};

constexpr uint16_t times_x8(uint16_t v) {
    return static_cast<uint16_t>(((v << 8) & 0xFFFF) ^ crc_table[v >> 8]);
}

constexpr ShiftTables make_shift_tables() {
    ShiftTables t{};
    for (unsigned i = 0; i < 256; i++) {
        t.x24[i] = times_x8(crc_table[i]);
        t.x32[i] = times_x8(t.x24[i]);
        t.x40[i] = times_x8(t.x32[i]);
        t.x48[i] = times_x8(t.x40[i]);
        t.x56[i] = times_x8(t.x48[i]);
        t.x64[i] = times_x8(t.x56[i]);
        t.x72[i] = times_x8(t.x64[i]);
    }
    return t;
}

constexpr ShiftTables shift = make_shift_tables();

// The register after data in eight bytes a step, with the tables.
uint16_t crc_binhex_tables(const unsigned char* data, size_t length, uint16_t crc) {
    unsigned c = crc;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        const unsigned char* d = data + i;
        c = shift.x72[c >> 8] ^ shift.x64[c & 0xFF] ^ shift.x56[d[0]] ^ shift.x48[d[1]] ^
            shift.x40[d[2]] ^ shift.x32[d[3]] ^ shift.x24[d[4]] ^ crc_table[d[5]] ^
            (unsigned{d[6]} << 8) ^ d[7];
    }
    for (; i + 4 <= length; i += 4)
        c = shift.x40[c >> 8] ^ shift.x32[c & 0xFF] ^ shift.x24[data[i]] ^ crc_table[data[i + 1]] ^
            (unsigned{data[i + 2]} << 8) ^ data[i + 3];
    for (; i < length; i++) c = (((c << 8) | data[i]) ^ crc_table[c >> 8]) & 0xFFFF;
    return static_cast<uint16_t>(c);
}

// The remainder of the polynomial of bits v (most significant first),
// c * x^64 + v, as the register after eight bytes.
constexpr uint16_t reduce64(uint64_t v, unsigned c = 0) {
    for (int shift_bits = 56; shift_bits >= 0; shift_bits -= 8)
        c = (((c << 8) | ((v >> shift_bits) & 0xFF)) ^ crc_table[c >> 8]) & 0xFFFF;
    return static_cast<uint16_t>(c);
}

// a * b modulo the polynomial.
constexpr uint16_t mul_mod(uint16_t a, uint16_t b) {
    uint64_t p = 0;
    for (int i = 0; i < 16; i++)
        if (b & (1u << i)) p ^= uint64_t{a} << i;
    return reduce64(p);
}

// x^e modulo the polynomial.
constexpr uint16_t x_power(uint64_t e) {
    uint16_t r = 1, base = 2;
    for (; e; e >>= 1) {
        if (e & 1) r = mul_mod(r, base);
        base = mul_mod(base, base);
    }
    return r;
}

#if defined(__x86_64__)

constexpr size_t FOLD_BLOCK = 64;  // four lanes of 16 bytes

// The data of whole 64-byte blocks (length a multiple of 64, at least 64)
// from a zero register: four 128-bit lanes, each lane times x^512 and the
// next 16 bytes added per step. A lane stays below x^128: its two 64-bit
// halves are each multiplied by a remainder (below x^16) of x^576 or
// x^512 (a product below x^80). At the end lane j counts x^(128 (3 - j)).
[[gnu::target("ssse3")]] inline __m128i load_big_endian(const unsigned char* p) {
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

// A lane times x^512 (k holds the remainders of x^576 and x^512), plus the
// 16 bytes at next.
[[gnu::target("pclmul,ssse3")]] inline __m128i fold_lane(__m128i lane, __m128i k,
                                                         const unsigned char* next) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x11), _mm_clmulepi64_si128(lane, k, 0x00)),
        load_big_endian(next));
}

[[gnu::target("pclmul,ssse3,sse4.1")]] uint16_t fold_blocks(const unsigned char* data,
                                                            size_t length) {
    static constexpr uint16_t k576 = x_power(576), k512 = x_power(512);
    const __m128i k = _mm_set_epi64x(k576, k512);
    // The lanes by name: in an array they go through memory at every step.
    __m128i l0 = load_big_endian(data), l1 = load_big_endian(data + 16),
            l2 = load_big_endian(data + 32), l3 = load_big_endian(data + 48);
    for (size_t at = FOLD_BLOCK; at < length; at += FOLD_BLOCK) {
        l0 = fold_lane(l0, k, data + at);
        l1 = fold_lane(l1, k, data + at + 16);
        l2 = fold_lane(l2, k, data + at + 32);
        l3 = fold_lane(l3, k, data + at + 48);
    }
    const __m128i lane[4] = {l0, l1, l2, l3};
    unsigned c = 0;
    for (int j = 0; j < 4; j++) {
        auto hi = static_cast<uint64_t>(_mm_extract_epi64(lane[j], 1));
        auto lo = static_cast<uint64_t>(_mm_cvtsi128_si64(lane[j]));
        c ^= mul_mod(reduce64(lo, reduce64(hi)), x_power(128 * (3 - j)));
    }
    return static_cast<uint16_t>(c);
}

bool can_fold() {
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3") &&
                            __builtin_cpu_supports("sse4.1");
    return yes;
}

#endif

}  // namespace

uint16_t crc_binhex(const unsigned char* data, size_t length, uint16_t crc) {
#if defined(__x86_64__)
    // Below a few blocks the tables are as quick.
    if (length >= 4 * FOLD_BLOCK && can_fold()) {
        size_t whole = length / FOLD_BLOCK * FOLD_BLOCK;
        // crc * x^(8 whole) + the blocks, then the rest as usual.
        uint16_t c = static_cast<uint16_t>(mul_mod(crc, x_power(8 * uint64_t{whole})) ^
                                           fold_blocks(data, whole));
        return crc_binhex_tables(data + whole, length - whole, c);
    }
#endif
    return crc_binhex_tables(data, length, crc);
}

uint16_t crc_macbinary(const unsigned char* data, size_t length, uint16_t crc) {
    unsigned c = crc;
    for (size_t i = 0; i < length; i++) {
        c ^= unsigned{data[i]} << 8;
        c = ((c << 8) ^ crc_table[c >> 8]) & 0xFFFF;
    }
    return static_cast<uint16_t>(c);
}

}  // namespace quivane
