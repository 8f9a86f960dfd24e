// Line ends of text conversions: the Macintosh ends a line with CR, the
// host with LF.
#pragma once

#include <cstddef>
#include <cstring>

namespace quivane {

// Replaces every byte `from` in p[0 .. n-1] by `to`, sixteen bytes a step
// without a branch on the data.
inline void replace_byte(unsigned char* p, size_t n, unsigned char from, unsigned char to) {
    typedef unsigned char Bytes __attribute__((vector_size(16)));
    size_t i = 0;
    for (; i + sizeof(Bytes) <= n; i += sizeof(Bytes)) {
        Bytes v;
        std::memcpy(&v, p + i, sizeof v);
        Bytes hit = reinterpret_cast<Bytes>(v == from);
        v ^= hit & static_cast<unsigned char>(from ^ to);
        std::memcpy(p + i, &v, sizeof v);
    }
    for (; i < n; i++) p[i] = p[i] == from ? to : p[i];
}

}  // namespace quivane
