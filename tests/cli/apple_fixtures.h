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
// an empty extended-attribute block: its "ATTR" header at 84 says it ends
// with the entry and holds no attributes), the resource fork at 3860.
inline std::string macos_double(const std::string& finder, const std::string& rsrc,
                                bool xattr_space = false) {
    std::string info = finder;
    if (xattr_space) {
        info += std::string(2, '\0') + "ATTR" + be32(0) + be32(50 + 3810) + be32(120) + be32(0);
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

// What macOS's copyfile(3) would refuse in a "._" file, from the rules its
// unpacking applies (and the kernel's reader of AppleDouble files): "" when
// it would take the file, else the first rule broken. The header is the
// AppleDouble magic and version 2 with macOS's filler and exactly two
// entries, Finder Info (9) first and Resource Fork (2) second, each within
// the file and behind the header, the Finder information 32 bytes at
// least, the fork behind it; an "ATTR" block behind the Finder information
// lies inside its entry, as do each attribute's entry and value, and every
// name is NUL-terminated.
inline std::string copyfile_problem(const std::string& f) {
    if (f.size() < 50) return "shorter than a two-entry header";
    if (copyfx::get32(f, 0) != DOUBLE) return "not the AppleDouble magic";
    if (copyfx::get32(f, 4) != 0x00020000) return "not version 2";
    if (f.compare(8, 16, "Mac OS X        ") != 0) return "filler is not macOS's";
    unsigned n = (static_cast<unsigned char>(f[24]) << 8) | static_cast<unsigned char>(f[25]);
    if (n != 2) return "numEntries is " + std::to_string(n) + ", not 2";
    const uint32_t fi_id = copyfx::get32(f, 26), fi_off = copyfx::get32(f, 30),
                   fi_len = copyfx::get32(f, 34);
    const uint32_t rf_id = copyfx::get32(f, 38), rf_off = copyfx::get32(f, 42),
                   rf_len = copyfx::get32(f, 46);
    if (fi_id != 9) return "entries[0] is " + std::to_string(fi_id) + ", not Finder Info";
    if (rf_id != 2) return "entries[1] is " + std::to_string(rf_id) + ", not Resource Fork";
    if (fi_off < 50 || uint64_t{fi_off} + fi_len > f.size()) return "Finder Info outside the file";
    if (fi_len < 32) return "Finder Info shorter than 32 bytes";
    if (rf_off < 50 || uint64_t{rf_off} + rf_len > f.size())
        return "Resource Fork outside the file";
    if (rf_off < uint64_t{fi_off} + fi_len) return "Resource Fork overlaps the Finder Info";
    const uint32_t end = fi_off + fi_len;
    const uint32_t h = (fi_off + 32 + 3) & ~3u;
    if (fi_len == 32 || h + 36 > end || copyfx::get32(f, h) != 0x41545452) return "";
    const uint32_t total = copyfx::get32(f, h + 8), data_start = copyfx::get32(f, h + 12),
                   data_len = copyfx::get32(f, h + 16);
    if (total > end || data_start < h + 36 || uint64_t{data_start} + data_len > total)
        return "ATTR block outside the Finder Info";
    unsigned count =
        (static_cast<unsigned char>(f[h + 34]) << 8) | static_cast<unsigned char>(f[h + 35]);
    uint32_t e = h + 36;
    for (unsigned i = 0; i < count; i++) {
        if (e + 11 > data_start) return "attribute entry outside the header";
        const uint32_t off = copyfx::get32(f, e), len = copyfx::get32(f, e + 4);
        const unsigned name_len = static_cast<unsigned char>(f[e + 10]);
        if (name_len == 0 || e + 11 + name_len > data_start || f[e + 11 + name_len - 1] != '\0')
            return "attribute name not NUL-terminated inside the header";
        if (off < data_start || uint64_t{off} + len > uint64_t{data_start} + data_len)
            return "attribute value outside the data area";
        e = (e + 11 + name_len + 3) & ~3u;
    }
    return "";
}

}  // namespace applefx

}  // namespace quivane
