// Host-side fixtures for the copy tests: MacBinary II files built byte by
// byte from the layout (with a CRC computed here), fork contents with long
// runs and 0x90 bytes, and reading back the fields of a MacBinary file.
#pragma once

#include <cstdint>
#include <string>

namespace quivane {

namespace copyfx {

inline uint16_t xmodem(const std::string& s) {
    unsigned c = 0;
    for (unsigned char b : s) {
        c ^= unsigned{b} << 8;
        for (int i = 0; i < 8; i++) c = ((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1) & 0xFFFF;
    }
    return static_cast<uint16_t>(c);
}

inline void put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

inline uint32_t get32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

struct MacFile {
    std::string name;
    std::string data;
    std::string rsrc;
    std::string type = "APPL";
    std::string creator = "quiv";
    uint16_t flags = 0x2000;
    uint32_t crdate = 0xB0000000;  // seconds since 1904
    uint32_t mddate = 0xB0001234;
};

// Sets the header CRC of a 128-byte MacBinary header in place.
inline void seal(std::string& h) {
    uint16_t crc = xmodem(h.substr(0, 124));
    h[124] = static_cast<char>(crc >> 8);
    h[125] = static_cast<char>(crc & 0xFF);
}

inline std::string macbinary_header(const MacFile& f) {
    std::string h(128, '\0');
    h[1] = static_cast<char>(f.name.size());
    h.replace(2, f.name.size(), f.name);
    h.replace(65, 4, f.type);
    h.replace(69, 4, f.creator);
    h[73] = static_cast<char>(f.flags >> 8);
    put32(h, 83, static_cast<uint32_t>(f.data.size()));
    put32(h, 87, static_cast<uint32_t>(f.rsrc.size()));
    put32(h, 91, f.crdate);
    put32(h, 95, f.mddate);
    h[101] = static_cast<char>(f.flags & 0xFF);
    h[122] = static_cast<char>(129);
    h[123] = static_cast<char>(129);
    seal(h);
    return h;
}

inline std::string padded(const std::string& fork) {
    return fork + std::string((128 - fork.size() % 128) % 128, '\0');
}

// A whole MacBinary II file.
inline std::string macbinary(const MacFile& f) {
    return macbinary_header(f) + padded(f.data) + padded(f.rsrc);
}

// n bytes mixing literal bytes, single and repeated 0x90 and long runs.
inline std::string pattern(size_t n, unsigned seed) {
    std::string s;
    s.reserve(n);
    unsigned x = seed * 2654435761u + 1;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        unsigned kind = (x >> 16) % 8;
        size_t len = 1 + (x >> 8) % 300;
        if (kind == 0)
            s.append(len, '\x90');
        else if (kind == 1)
            s.append(len, static_cast<char>(x >> 24));
        else
            s.push_back(static_cast<char>(x >> 20));
    }
    s.resize(n);
    return s;
}

}  // namespace copyfx

}  // namespace quivane
