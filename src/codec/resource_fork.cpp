// A resource fork's map. All numbers big-endian; offsets in bytes.
//
// Header, at byte 0 of the fork:
//   0   4   offset of the resource data
//   4   4   offset of the resource map
//   8   4   length of the resource data
//   12  4   length of the resource map
// Resource data: for each resource a 4-byte length, then its bytes.
// Resource map:
//   0   16  a copy of the header (or zeros)
//   16  4   handle to the next map       20 2 file reference number
//   22  2   fork attributes
//   24  2   offset of the type list, from the start of the map
//   26  2   offset of the name list, from the start of the map
// Type list: 2-byte count of types less one, then per type (8 bytes):
//   0   4   resource type
//   4   2   count of resources of the type less one
//   6   2   offset of its reference list, from the start of the type list
// Reference list, per resource (12 bytes):
//   0   2   resource ID
//   2   2   offset of its name from the start of the name list, -1: none
//   4   1   attributes
//   5   3   offset of its data's length word, from the start of the data
//   8   4   handle (zero in the fork)
// Name list: Pascal strings (a length byte, then the characters).
#include "codec/resource_fork.h"

#include "util/codec.h"

namespace quivane {

namespace {

constexpr size_t HEADER = 16;
constexpr size_t MAP_FIXED = 28;
constexpr size_t TYPE_ENTRY = 8;
constexpr size_t REFERENCE = 12;

Status damaged(const char* what) {
    return Status::damage(what);
}

uint32_t be32(const unsigned char* p) {
    return static_cast<uint32_t>(get_long(p));
}

uint16_t be16(const unsigned char* p) {
    return static_cast<uint16_t>(get_word(p));
}

// Whether size bytes at offset lie within limit bytes.
bool within(uint64_t offset, uint64_t size, uint64_t limit) {
    return offset <= limit && size <= limit - offset;
}

// The name at offset of the name list in map, or damage.
Result<std::string> resource_name(std::span<const unsigned char> map, size_t names,
                                  uint16_t offset) {
    size_t at = names + offset;
    if (!within(at, 1, map.size())) return damaged("damaged resource fork: a name lies outside it");
    size_t n = map[at];
    if (!within(at + 1, n, map.size()))
        return damaged("damaged resource fork: a name lies outside it");
    return std::string(reinterpret_cast<const char*>(map.data() + at + 1), n);
}

}  // namespace

Result<std::vector<Resource>> resource_list(std::span<const unsigned char> fork) {
    std::vector<Resource> out;
    if (fork.empty()) return out;
    if (fork.size() < HEADER) return damaged("damaged resource fork: its header is cut short");
    uint32_t data_at = be32(fork.data()), map_at = be32(fork.data() + 4);
    uint32_t data_len = be32(fork.data() + 8), map_len = be32(fork.data() + 12);
    if (!within(data_at, data_len, fork.size()) || !within(map_at, map_len, fork.size()) ||
        map_len < MAP_FIXED)
        return damaged("damaged resource fork: its data or map lies outside it");
    std::span<const unsigned char> map = fork.subspan(map_at, map_len);
    size_t types = be16(map.data() + 24), names = be16(map.data() + 26);
    if (!within(types, 2, map.size()))
        return damaged("damaged resource fork: its type list lies outside the map");
    size_t type_count = size_t{be16(map.data() + types)} + 1;
    if (type_count == 0x10000) return out;  // a count of -1: no types
    if (!within(types + 2, type_count * TYPE_ENTRY, map.size()))
        return damaged("damaged resource fork: its type list lies outside the map");
    for (size_t t = 0; t < type_count; ++t) {
        const unsigned char* e = map.data() + types + 2 + t * TYPE_ENTRY;
        uint32_t type = be32(e);
        size_t count = size_t{be16(e + 4)} + 1;
        size_t refs = types + be16(e + 6);
        if (!within(refs, count * REFERENCE, map.size()))
            return damaged("damaged resource fork: a reference list lies outside the map");
        for (size_t r = 0; r < count; ++r) {
            const unsigned char* ref = map.data() + refs + r * REFERENCE;
            Resource res;
            res.type = type;
            res.id = static_cast<int16_t>(be16(ref));
            uint16_t name = be16(ref + 2);
            uint32_t at = (uint32_t{ref[5]} << 16) | (uint32_t{ref[6]} << 8) | ref[7];
            if (!within(at, 4, data_len))
                return damaged("damaged resource fork: a resource lies outside its data");
            res.length = be32(fork.data() + data_at + at);
            res.offset = data_at + at + 4;
            if (!within(at + 4, res.length, data_len))
                return damaged("damaged resource fork: a resource lies outside its data");
            if (name != 0xFFFF) {
                Result<std::string> n = resource_name(map, names, name);
                if (!n.ok()) return n.status();
                res.named = true;
                res.name = std::move(*n);
            }
            out.push_back(std::move(res));
        }
    }
    return out;
}

}  // namespace quivane
