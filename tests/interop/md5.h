/* MD5 (RFC 1321), shared by the guest probe (C) and the host side (C++) of
   the interoperability tests so that both sides print the same digests. */
#ifndef INTEROP_MD5_H
#define INTEROP_MD5_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// Shared with the C probe that runs in the guest.
#ifdef __cplusplus
namespace quivane {
#endif

// Running state between calls: h holds the chained digest words, len the total bytes passed to
// md5_update, and fill how many bytes wait in buf, below 64 whenever md5_update returns. Call
// md5_init first and md5_final once, as it alters the state.
typedef struct {
    uint32_t h[4];
    uint64_t len;
    unsigned char buf[64];
    size_t fill;
} Md5;

// Folds one 64-byte block into h.
static void md5_block(Md5* m, const unsigned char* p) {
    static const uint32_t k[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
        0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
        0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
        0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
        0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
        0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
        0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
        0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
        0xeb86d391};
    static const unsigned char r[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    uint32_t w[16], a = m->h[0], b = m->h[1], c = m->h[2], d = m->h[3];
    int i;
    // Words are built byte by byte, lowest first, so host byte order and the alignment of p don't
    // matter: bytes 01 02 03 04 give 0x04030201.
    for (i = 0; i < 16; ++i)
        w[i] = (uint32_t)p[4 * i] | (uint32_t)p[4 * i + 1] << 8 | (uint32_t)p[4 * i + 2] << 16 |
               (uint32_t)p[4 * i + 3] << 24;
    // Each group of 16 rounds reads all 16 words in its own order: round 16 takes word (80 + 1) %
    // 16 = 1, round 32 word 101 % 16 = 5.
    for (i = 0; i < 64; ++i) {
        uint32_t f, t;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        t = d;
        d = c;
        c = b;
        f = a + f + k[i] + w[g];
        // A left rotation; r[i] lies between 4 and 23, so neither shift reaches 32, which C leaves
        // undefined.
        b = b + ((f << r[i]) | (f >> (32 - r[i])));
        a = t;
    }
    m->h[0] += a;
    m->h[1] += b;
    m->h[2] += c;
    m->h[3] += d;
}

static void md5_init(Md5* m) {
    m->h[0] = 0x67452301;
    m->h[1] = 0xefcdab89;
    m->h[2] = 0x98badcfe;
    m->h[3] = 0x10325476;
    m->len = 0;
    m->fill = 0;
}

static void md5_update(Md5* m, const void* data, size_t n) {
    const unsigned char* p = (const unsigned char*)data;
    m->len += n;
    while (n > 0) {
        // Fills the block first: with fill 60 and n 10, take is 4, the block is digested, then 6
        // bytes stay in buf.
        size_t take = 64 - m->fill < n ? 64 - m->fill : n;
        memcpy(m->buf + m->fill, p, take);
        m->fill += take;
        p += take;
        n -= take;
        if (m->fill == 64) {
            md5_block(m, m->buf);
            m->fill = 0;
        }
    }
}

/* Writes 32 lower-case hex digits and a terminating zero to hex. */
static void md5_final(Md5* m, char* hex) {
    unsigned char pad[72] = {0x80};
    // Taken before padding, because md5_update adds the padding to len too.
    uint64_t bits = m->len * 8;
    // Padding ends 8 bytes short of a block: fill 55 needs 1 byte, fill 56 needs 64, the most.
    size_t padlen = (m->fill < 56 ? 56 : 120) - m->fill;
    int i;
    md5_update(m, pad, padlen);
    // The bit count, lowest byte first, completes the last block, so md5_update digests it.
    for (i = 0; i < 8; ++i) pad[i] = (unsigned char)(bits >> (8 * i));
    md5_update(m, pad, 8);
    for (i = 0; i < 16; ++i) {
        static const char digits[] = "0123456789abcdef";
        unsigned char byte = (unsigned char)(m->h[i / 4] >> (8 * (i % 4)));
        hex[2 * i] = digits[byte >> 4];
        hex[2 * i + 1] = digits[byte & 15];
    }
    hex[32] = 0;
}

#ifdef __cplusplus
}  // namespace quivane
#endif
#endif
