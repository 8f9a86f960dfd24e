// The ATTR block of an AppleDouble Finder Info entry, as macOS lays it out.
// All numbers big-endian; offsets count from the start of the "._" file.
//
//   Finder Info entry (at offset E, 50 in a two-entry file):
//     E        32  Finder information (FInfo + FXInfo, or DInfo + DXInfo)
//     E+32      -  zero padding up to a multiple of 4 (2 bytes at E = 50)
//   ATTR header, at A:
//     A+0       4  magic "ATTR"
//     A+4       4  debug tag (0 here)
//     A+8       4  total size: the file offset at which the block ends
//     A+12      4  data start: the file offset of the first value
//     A+16      4  data length: the bytes of all values
//     A+20     12  reserved (0)
//     A+32      2  flags (0)
//     A+34      2  number of attributes
//   attribute entries, from A+36, each starting on a multiple of 4:
//     +0        4  offset of the value in the file
//     +4        4  length of the value
//     +8        2  flags (0)
//     +10       1  length of the name, with its NUL (at most 128)
//     +11       n  the name, UTF-8, NUL-terminated
//   the values, one after the other from data start
//
// The Finder Info entry's length runs to the block's total size.
#include "codec/apple_attributes.h"

#include "util/codec.h"

namespace quivane {

namespace {

enum : uint32_t {
    FINDER_INFO_SIZE = 32,
    HEADER_SIZE = 36,
    MAGIC = 0,
    TOTAL_SIZE = 8,
    DATA_START = 12,
    DATA_LENGTH = 16,
    NUM_ATTRS = 34,
    ENTRY_OFFSET = 0,
    ENTRY_LENGTH = 4,
    ENTRY_NAME_LENGTH = 10,
    ENTRY_NAME = 11,
};

uint32_t round4(uint32_t n) {
    return (n + 3) & ~uint32_t{3};
}

// The bytes an entry with a name of name_length bytes (its NUL included)
// takes, up to where the next one starts.
uint32_t entry_size(uint32_t name_length) {
    return round4(ENTRY_NAME + name_length);
}

void put32(std::string& b, uint32_t at, uint32_t v) {
    put_long(reinterpret_cast<unsigned char*>(b.data()) + at, v);
}

uint32_t get32(const std::string& b, uint32_t at) {
    return static_cast<uint32_t>(get_long(reinterpret_cast<const unsigned char*>(b.data()) + at));
}

}  // namespace

std::string apple_encode_attributes(uint32_t entry_offset,
                                    const std::vector<AppleAttribute>& attributes) {
    if (attributes.empty()) return {};
    const uint32_t area = entry_offset + FINDER_INFO_SIZE;  // file offset of the first byte here
    const uint32_t header = round4(area);
    uint32_t entries = 0, values = 0;
    for (const AppleAttribute& a : attributes) {
        entries += entry_size(static_cast<uint32_t>(a.name.size()) + 1);
        values += static_cast<uint32_t>(a.value.size());
    }
    const uint32_t data_start = header + HEADER_SIZE + entries;
    std::string b(data_start + values - area, '\0');
    const uint32_t h = header - area;
    put32(b, h + MAGIC, APPLE_ATTR_MAGIC);
    put32(b, h + TOTAL_SIZE, data_start + values);
    put32(b, h + DATA_START, data_start);
    put32(b, h + DATA_LENGTH, values);
    put_word(reinterpret_cast<unsigned char*>(b.data()) + h + NUM_ATTRS,
             static_cast<uint32_t>(attributes.size()));
    uint32_t e = h + HEADER_SIZE, value_at = data_start;
    for (const AppleAttribute& a : attributes) {
        const auto name_length = static_cast<uint32_t>(a.name.size()) + 1;
        put32(b, e + ENTRY_OFFSET, value_at);
        put32(b, e + ENTRY_LENGTH, static_cast<uint32_t>(a.value.size()));
        b[e + ENTRY_NAME_LENGTH] = static_cast<char>(name_length);
        b.replace(e + ENTRY_NAME, a.name.size(), a.name);
        b.replace(value_at - area, a.value.size(), a.value);
        e += entry_size(name_length);
        value_at += static_cast<uint32_t>(a.value.size());
    }
    return b;
}

Status apple_decode_attributes(uint32_t entry_offset, const std::string& area,
                               std::vector<AppleAttribute>* attributes) {
    const uint64_t base = uint64_t{entry_offset} + FINDER_INFO_SIZE;
    const uint64_t h = round4(static_cast<uint32_t>(base)) - base;
    if (area.size() < h + HEADER_SIZE || get32(area, static_cast<uint32_t>(h)) != APPLE_ATTR_MAGIC)
        return {};
    const char* damaged = "invalid AppleDouble file (damaged extended attributes)";
    const auto* bytes = reinterpret_cast<const unsigned char*>(area.data());
    const uint32_t count = static_cast<uint16_t>(get_word(bytes + h + NUM_ATTRS));
    uint64_t e = h + HEADER_SIZE;
    for (uint32_t i = 0; i < count; i++) {
        if (e + ENTRY_NAME > area.size()) return Status::failure(damaged, 0);
        const uint32_t name_length = bytes[e + ENTRY_NAME_LENGTH];
        const uint64_t value_at = uint64_t{get32(area, static_cast<uint32_t>(e + ENTRY_OFFSET))};
        const uint64_t value_length = get32(area, static_cast<uint32_t>(e + ENTRY_LENGTH));
        if (name_length < 2 || e + ENTRY_NAME + name_length > area.size() ||
            bytes[e + ENTRY_NAME + name_length - 1] != 0 || value_at < base ||
            value_at - base + value_length > area.size())
            return Status::failure(damaged, 0);
        attributes->push_back(
            {std::string(area, e + ENTRY_NAME, name_length - 1),
             std::string(area, static_cast<size_t>(value_at - base), value_length)});
        e += entry_size(name_length);
    }
    return {};
}

}  // namespace quivane
