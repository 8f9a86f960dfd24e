// The resource map of a fork a small writer lays out as Inside Macintosh
// gives it: types, IDs, names and data found; a header, map, list, name or
// data length that points outside the fork is refused as damage.
#include "codec/resource_fork.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quivane {

namespace {

// Writes the low bytes of v, high byte first, and drops whatever doesn't fit. The vector must
// already reach to at + bytes.
void put(std::vector<unsigned char>& b, size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        b[at + i] = static_cast<unsigned char>(v >> (8 * (bytes - 1 - i)));
}

struct Res {
    std::string type;
    int16_t id;
    std::string name;  // "" for none
    std::string data;
};

// A fork: header, data at 256, then the map (type list at 28, one reference
// list per type, the names last).
std::vector<unsigned char> fork_of(const std::vector<Res>& res) {
    // Types are kept in order of first appearance and each type's resources are grouped, so the
    // order in the fork can differ from the order in res.
    std::vector<std::string> types;
    for (const Res& r : res)
        if (std::find(types.begin(), types.end(), r.type) == types.end()) types.push_back(r.type);
    std::string data, names;
    std::vector<unsigned char> refs;
    std::vector<unsigned char> list(2 + 8 * types.size());
    // Counts are stored less one, here and for each type below: a single type is written as 0.
    put(list, 0, static_cast<uint32_t>(types.size() - 1), 2);
    for (size_t t = 0; t < types.size(); ++t) {
        size_t count = 0, first = refs.size();
        for (const Res& r : res) {
            if (r.type != types[t]) continue;
            std::vector<unsigned char> ref(12);
            put(ref, 0, static_cast<uint16_t>(r.id), 2);
            // An offset into the names, or 0xFFFF for none. It must be taken before the name is
            // appended, just as the data offset below is taken before the data grows.
            put(ref, 2, r.name.empty() ? 0xFFFF : static_cast<uint32_t>(names.size()), 2);
            put(ref, 4, static_cast<uint32_t>(data.size()), 4);  // attributes 0, then 3 bytes
            // A name is a length byte followed by its characters.
            if (!r.name.empty()) names += static_cast<char>(r.name.size()) + r.name;
            std::string len(4, '\0');
            for (int i = 0; i < 4; ++i) len[i] = static_cast<char>(r.data.size() >> (24 - 8 * i));
            data += len + r.data;
            refs.insert(refs.end(), ref.begin(), ref.end());
            ++count;
        }
        std::copy_n(types[t].begin(), 4, list.begin() + 2 + 8 * t);
        put(list, 2 + 8 * t + 4, static_cast<uint32_t>(count - 1), 2);
        // Counted from the start of the type list, which the references follow directly. With two
        // types the list takes 18 bytes; if the first has two references of 12 bytes, the lists
        // start at 18 and 42.
        put(list, 2 + 8 * t + 6, static_cast<uint32_t>(list.size() + first), 2);
    }
    std::vector<unsigned char> map(28);
    map.insert(map.end(), list.begin(), list.end());
    map.insert(map.end(), refs.begin(), refs.end());
    put(map, 24, 28, 2);
    // The map ends here for now, so its size is where the names will start.
    put(map, 26, static_cast<uint32_t>(map.size()), 2);
    map.insert(map.end(), names.begin(), names.end());
    std::vector<unsigned char> fork(256);
    // The header is four 32-bit words: data offset, map offset, data length, map length. The rest
    // of the 256 bytes stays zero.
    put(fork, 0, 256, 4);
    put(fork, 4, static_cast<uint32_t>(256 + data.size()), 4);
    put(fork, 8, static_cast<uint32_t>(data.size()), 4);
    put(fork, 12, static_cast<uint32_t>(map.size()), 4);
    fork.insert(fork.end(), data.begin(), data.end());
    fork.insert(fork.end(), map.begin(), map.end());
    return fork;
}

TEST(ResourceFork, ListsEveryResourceWithItsNameAndData) {
    std::vector<unsigned char> fork = fork_of({{"FOBJ", 1, "Letters", "abc"},
                                               {"bcem", 128, "", std::string(300, 'x')},
                                               {"FOBJ", -2, "", ""}});
    Result<std::vector<Resource>> list = resource_list(fork);
    ASSERT_TRUE(list.ok()) << list.status().message();
    ASSERT_EQ(list->size(), 3u);
    const Resource& a = (*list)[0];
    EXPECT_EQ(a.type, resource_type("FOBJ"));
    EXPECT_EQ(a.id, 1);
    EXPECT_TRUE(a.named);
    EXPECT_EQ(a.name, "Letters");
    // The offset counts from the start of the fork and points behind the length word, so the first
    // resource's data is at 260.
    EXPECT_EQ(std::string(fork.begin() + a.offset, fork.begin() + a.offset + a.length), "abc");
    // The second FOBJ comes before bcem because of the grouping by type. Its ID is stored as
    // 0xFFFE and has to come back signed.
    EXPECT_EQ((*list)[1].id, -2);
    EXPECT_FALSE((*list)[1].named);
    EXPECT_EQ((*list)[2].type, resource_type("bcem"));
    EXPECT_EQ((*list)[2].length, 300u);
    // An empty fork is no damage: it simply lists nothing.
    EXPECT_TRUE(resource_list({})->empty());
}

TEST(ResourceFork, PointersOutsideTheForkAreDamage) {
    const std::vector<unsigned char> good = fork_of({{"FOBJ", 1, "Letters", "abc"}});
    const size_t map = 256 + 7;  // data: one length word and "abc"
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        int bytes;
    };
    // With one type the type list is 10 bytes long, so the only reference is at map + 28 + 10: its
    // name offset is 2 bytes in, and the 3-byte data offset starts at byte 5. Setting that byte to
    // 0x70 makes the offset 0x700000.
    const Case cases[] = {
        {"map beyond the fork", 4, 0x10000, 4},
        {"data longer than the fork", 8, 0x10000, 4},
        {"type list beyond the map", map + 24, 0x7000, 2},
        {"type count beyond the map", map + 28, 0x0FFF, 2},
        {"reference list beyond the map", map + 28 + 2 + 6, 0x7000, 2},
        {"name beyond the map", map + 28 + 10 + 2, 0x7000, 2},
        {"data beyond the data", map + 28 + 10 + 5, 0x70, 1},
        {"length beyond the data", 256, 0x00FFFFFF, 4},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> fork = good;
        // One field is changed in a fresh copy, so a refusal comes from that field alone.
        put(fork, c.at, c.value, c.bytes);
        Result<std::vector<Resource>> r = resource_list(fork);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.status().error(), EIO) << c.what;
    }
    // Ten bytes cut the header off in its third word.
    EXPECT_FALSE(resource_list(std::span(good).first(10)).ok());
}

}  // namespace

}  // namespace quivane
