// AppleSingle and AppleDouble files for the tests, built byte by byte from
// Apple's format description (version 2): a 26-byte header (magic, version,
// 16 filler bytes, number of entries), 12-byte entry descriptors (ID,
// offset, length) and the entries' data, all numbers big-endian. Also the
// layout macOS gives its "._" files, and a reader of such files so that
// the tests check what we write without our own decoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/copy_fixtures.h"

namespace quivane {

namespace applefx {

constexpr uint32_t SINGLE = 0x00051600;
constexpr uint32_t DOUBLE = 0x00051607;

struct Entry {
    uint32_t id;
    std::string data;
};

inline std::string be32(uint32_t v) {
    std::string s(4, '\0');
    copyfx::put32(s, 0, v);
    return s;
}

inline std::string be16(uint16_t v) {
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The entries laid out one after the other behind the descriptors.
inline std::string file(uint32_t magic, const std::vector<Entry>& entries,
                        const std::string& filler = std::string(16, '\0')) {
    std::string out =
        be32(magic) + be32(0x00020000) + filler + be16(static_cast<uint16_t>(entries.size()));
    uint32_t at = 26 + 12 * static_cast<uint32_t>(entries.size());
    for (const Entry& e : entries) {
        out += be32(e.id) + be32(at) + be32(static_cast<uint32_t>(e.data.size()));
        at += static_cast<uint32_t>(e.data.size());
    }
    for (const Entry& e : entries) out += e.data;
    return out;
}

// FInfo (type, creator, fdFlags, fdLocation v and h, fdFldr) and FXInfo
// (fdIconID, four spare words, fdComment, fdPutAway): 32 bytes.
inline std::string finder_info(const std::string& type, const std::string& creator, uint16_t flags,
                               int16_t v = 0, int16_t h = 0, uint16_t folder = 0,
                               uint32_t put_away = 0) {
    std::string s = type + creator + be16(flags) + be16(static_cast<uint16_t>(v)) +
                    be16(static_cast<uint16_t>(h)) + be16(folder);
    s += be16(0) + std::string(8, '\0') + be16(0) + be32(put_away);
    return s;
}

// File Dates Info: creation, modification, backup, access, seconds since
// 2000-01-01 00:00 UTC.
inline std::string dates(int32_t cr, int32_t md, int32_t bk, int32_t ac = INT32_MIN) {
    return be32(static_cast<uint32_t>(cr)) + be32(static_cast<uint32_t>(md)) +
           be32(static_cast<uint32_t>(bk)) + be32(static_cast<uint32_t>(ac));
}

// A "._" file as macOS writes one: filler "Mac OS X        ", the Finder
// Info entry at offset 50, the Resource Fork behind it. With xattr_space,
// the Finder Info entry is 3810 bytes long (32 of Finder information, then
// an extended-attribute block), the resource fork at 3860.
inline std::string macos_double(const std::string& finder, const std::string& rsrc,
                                bool xattr_space = false) {
    std::string info = finder;
    if (xattr_space) {
        info += std::string(2, '\0') + "ATTR";
        info.resize(3810, '\0');
    }
    return file(DOUBLE, {{9, info}, {2, rsrc}}, "Mac OS X        ");
}

// What a reader that knows only the format finds in an AppleSingle or
// AppleDouble file: the data of each entry by ID (empty when absent).
struct Parsed {
    bool ok = false;
    uint32_t magic = 0;
    std::vector<Entry> entries;
    std::string entry(uint32_t id) const {
        for (const Entry& e : entries)
            if (e.id == id) return e.data;
        return {};
    }
    bool has(uint32_t id) const {
        for (const Entry& e : entries)
            if (e.id == id) return true;
        return false;
    }
};

inline Parsed parse(const std::string& f) {
    Parsed p;
    if (f.size() < 26) return p;
    p.magic = copyfx::get32(f, 0);
    unsigned n = (static_cast<unsigned char>(f[24]) << 8) | static_cast<unsigned char>(f[25]);
    if (f.size() < 26 + 12 * n) return p;
    for (unsigned i = 0; i < n; i++) {
        uint32_t id = copyfx::get32(f, 26 + 12 * i), off = copyfx::get32(f, 30 + 12 * i),
                 len = copyfx::get32(f, 34 + 12 * i);
        if (uint64_t{off} + len > f.size()) return p;
        p.entries.push_back({id, f.substr(off, len)});
    }
    p.ok = copyfx::get32(f, 4) == 0x00020000;
    return p;
}

}  // namespace applefx

}  // namespace quivane
