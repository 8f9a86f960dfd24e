// Media that hold no HFS volume we can use are named in one line: each
// foreign format, an empty, zero-filled or truncated image.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/command_fixtures.h"
#include "support/harness.h"

namespace quivane {

namespace {

using qtest::Session;

std::string blocks(size_t n) {
    return std::string(n * 512, '\0');
}

// Stores v high byte first, the order HFS uses on disk. Both bytes are overwritten in place, so
// the string must already reach past at + 1.
void put16(std::string& s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v >> 8);
    s[at + 1] = static_cast<char>(v);
}

// The signature goes at byte 1024, the start of block 2, so n must be at least 3. All else stays
// zero, which leaves these two bytes as the only difference from a zero-filled image.
std::string with_signature(size_t n, uint16_t sig) {
    std::string s = blocks(n);
    put16(s, 1024, sig);
    return s;
}

// A formatted 800K HFS volume, changed by edit.
std::string hfs_volume(const Session& s, void (*edit)(std::string&)) {
    // Every call formats the same file name, but the edit touches only the copy in memory and is
    // not written back.
    std::string path = qtest::format_volume(s, "Vol", "hfs.img", 1600);
    std::string data = qtest::read_file(path);
    edit(data);
    return data;
}

// A DiskCopy 4.2 image around data (checksum left 0: such images open
// read-only, which does not matter to a refusal).
std::string diskcopy(const std::string& data) {
    std::string h(84, '\0');
    // The size is stored big-endian: 800 blocks are 409600 bytes, 0x00064000, which gives 00 06 40
    // 00.
    for (int i = 0; i < 4; ++i) h[64 + i] = static_cast<char>(data.size() >> (24 - 8 * i));
    // With the zero at 83 this forms the word 0x0100 that marks a DiskCopy 4.2 header.
    h[82] = 1;
    return h + data;
}

TEST(ForeignMedia, EachIsNamedInOneLine) {
    Session s;
    std::string iso = blocks(80);
    iso.replace(32768, 6,
                "\x01"
                "CD001");
    std::string fat = blocks(2880);
    fat.replace(0, 3, "\xEB\x3C\x90");
    fat.replace(54, 8, "FAT12   ");
    put16(fat, 510, 0x55AA);
    std::string partitioned_plus = s.file("plus.hda");
    std::vector<uint32_t> starts =
        qtest::make_partitioned_image(partitioned_plus, {{"Apple_HFS", 1600, ""}});
    std::string plus_in_map = qtest::read_file(partitioned_plus);
    put16(plus_in_map, size_t{starts[0]} * 512 + 1024, 0x482B);

    struct Row {
        const char* name;
        std::string image;
        std::string err;  // after "qmount: disk.img: "
    } rows[] = {
        {"empty image", "",
         "is an empty image: no volume has been written on it (Invalid argument)"},
        {"a few bytes", "short", "is truncated: too short to hold a volume (Invalid argument)"},
        {"zero-filled", blocks(1600),
         "holds only zeros: no volume has been written on it (Invalid argument)"},
        // HFS+ is read by a driver of its own: a header holding nothing
        // but the signature is damage to it.
        {"HFS+", with_signature(1600, 0x482B),
         "bad HFS Plus allocation block size (Input/output error)"},
        {"HFSX", with_signature(1600, 0x4858),
         "bad HFS Plus allocation block size (Input/output error)"},
        {"HFS+ in a partition map", plus_in_map,
         "bad HFS Plus allocation block size (Input/output error)"},
        {"HFS+ wrapped in HFS", hfs_volume(s, [](std::string& d) { put16(d, 1024 + 124, 0x482B); }),
         "is an HFS+ volume wrapped in HFS; quivane reads and writes HFS only (Invalid argument)"},
        // An MFS volume is the MFS driver's, which reads its MDB.
        {"MFS", with_signature(800, 0xD2D7),
         "damaged MFS volume: bad volume name length (Input/output error)"},
        {"MFS in a DiskCopy 4.2 image", diskcopy(with_signature(800, 0xD2D7)),
         "damaged MFS volume: bad volume name length (Input/output error)"},
        {"ISO 9660", iso,
         "is an ISO 9660 CD-ROM without HFS; quivane reads and writes HFS only (Invalid argument)"},
        {"FAT", fat, "is a FAT volume; quivane reads and writes HFS only (Invalid argument)"},
        {"truncated HFS", hfs_volume(s, [](std::string& d) { d.resize(1000 * 512); }),
         "is truncated: the image ends before the last allocation block of its volume "
         "(Input/output error)"},
        {"something else", std::string(1600 * 512, 'x'),
         "not a Macintosh HFS volume (Invalid argument)"},
    };
    for (const Row& row : rows) {
        qtest::write_file(s.file("disk.img"), row.image);
        qtest::RunOptions opts;
        opts.cwd = s.dir();
        qtest::RunResult r = s.run("qmount", {"disk.img"}, opts);
        EXPECT_EQ(r.status, 1) << row.name;
        EXPECT_EQ(r.out, "") << row.name;
        EXPECT_EQ(r.err, "qmount: disk.img: " + row.err + "\n") << row.name;
    }
}

}  // namespace

}  // namespace quivane
