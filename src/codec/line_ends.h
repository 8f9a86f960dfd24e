// Line ends of text conversions: the Macintosh ends a line with CR, the
// host with LF.
#pragma once

#include <cstddef>
#include <cstring>

namespace quivane {

// Replaces every byte `from` in p[0 .. n-1] by `to`, two vectors of
// sixteen bytes a step without a branch on the data.
inline void replace_byte(unsigned char* p, size_t n, unsigned char from, unsigned char to) {
    typedef unsigned char Bytes __attribute__((vector_size(16)));
    const Bytes flip = Bytes{} + static_cast<unsigned char>(from ^ to);
    auto replace = [&](unsigned char* at) {
        Bytes v;
        std::memcpy(&v, at, sizeof v);
        v ^= reinterpret_cast<Bytes>(v == from) & flip;
        std::memcpy(at, &v, sizeof v);
    };
    size_t i = 0;
    for (; i + 2 * sizeof(Bytes) <= n; i += 2 * sizeof(Bytes)) {
        replace(p + i);
        replace(p + i + sizeof(Bytes));
    }
    for (; i + sizeof(Bytes) <= n; i += sizeof(Bytes)) replace(p + i);
    for (; i < n; i++) p[i] = p[i] == from ? to : p[i];
}

}  // namespace quivane
