/*
 * Builds partitioned disk images byte by byte and checks which stretch of the medium a partition
 * number resolves to, or which error refuses it. For the probe tests build lays a Medium out in
 * memory, and probe writes it to a scratch file and runs probe_medium on it directly, with nothing
 * mounted; starts and lengths there count 512-byte blocks, whatever block size the driver
 * descriptor states. The CD-ROM test works a level higher: it sets two formatted volumes behind a
 * map and lists and changes them through the library.
 */
#include "hfs/io/partition_map.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hfs/library.h"
#include "hfs/volume/volume.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/library_session.h"
#include "support/outcome.h"
#include "support/volume_checker.h"
#include "util/codec.h"

namespace quivane {

namespace {

// The fields with defaults describe a sound entry, so a row names them only to damage it: {0, 64,
// "Apple_HFS", 0, 0x5453} keeps the true entry count and changes just the signature.
struct Entry {
    uint32_t start;
    uint32_t count;
    const char* type;
    uint32_t map_count = 0;  // 0: the number of entries
    uint16_t sig = 0x504D;
    uint32_t lg_start = 0;
};

// Entries go to consecutive 512-byte blocks from block 1 on, so blocks must exceed their number:
// 299 entries need at least 300 blocks.
struct Medium {
    uint16_t sb_sig = 0x4552;  // 0: no driver descriptor
    uint16_t sb_blk_size = 512;
    std::vector<Entry> entries;
    uint32_t blocks = 2000;
};

std::string build(const Medium& m) {
    std::string image(m.blocks * 512, '\0');
    // Pointers into the string stay good because its size is settled before the first write.
    auto at = [&](uint32_t b) { return reinterpret_cast<unsigned char*>(&image[b * 512]); };
    put_word(at(0), m.sb_sig);
    put_word(at(0) + 2, m.sb_blk_size);
    put_long(at(0) + 4, m.blocks);
    for (size_t i = 0; i < m.entries.size(); ++i) {
        const Entry& e = m.entries[i];
        // Entry i sits at block i + 1 even when sb_blk_size is 2048; the row for entries 512 bytes
        // apart relies on it.
        unsigned char* p = at(static_cast<uint32_t>(i + 1));
        put_word(p, e.sig);
        put_long(p + 4, e.map_count ? e.map_count : static_cast<uint32_t>(m.entries.size()));
        put_long(p + 8, e.start);
        put_long(p + 12, e.count);
        std::strcpy(reinterpret_cast<char*>(p + 16), "partition");
        // Copied without a terminator: the zeroed image supplies it, as long as the type is
        // shorter than the 32 bytes up to offset 80.
        std::memcpy(p + 48, e.type, std::strlen(e.type));
        put_long(p + 80, e.lg_start);
    }
    return image;
}

// Probes medium m for partition pnum; vol_out gets vstart, vlen, pnum.
Status probe(const Medium& m, int pnum, Volume* out) {
    qtest::ScratchDir dir;
    std::string path = dir.file("disk.img");
    qtest::write_file(path, build(m));
    std::unique_ptr<Volume> owned = std::move(*new_volume(pnum));
    Volume* vol = owned.get();
    vol->fd = open(path.c_str(), O_RDONLY);
    Status probed = probe_medium(vol);
    close(vol->fd);
    // Copied after a failure too: the volume is gone on return, and the table checks pnum for
    // refused probes as well.
    out->pnum = vol->pnum;
    out->vstart = vol->vstart;
    out->vlen = vol->vlen;
    return probed;
}

// The entries lie end to end: 64 + 100 = 164, 164 + 800 = 964, and 964 + 1000 = 1964 stays inside
// the default 2000 blocks. Partition numbers count just the Apple_HFS entries, so number 1 is the
// third entry.
const std::vector<Entry> two_hfs = {
    {0, 64, "Apple_partition_map"},
    {64, 100, "Apple_Driver43"},
    {164, 800, "Apple_HFS"},
    {964, 1000, "Apple_HFS"},
};

// vstart and vlen are compared only on success, message and err only on failure. pnum_after is
// checked both ways; 0 means the whole medium was taken as one volume.
struct Row {
    const char* name;
    Medium medium;
    int pnum;
    int result;
    uint32_t vstart, vlen;
    int pnum_after;
    const char* message;  // on failure
    int err;
};

TEST(PartitionMap, ProbeCases) {
    Medium floppy{0x4C4B, 512, {}, 1600};
    Medium partitioned{0x4552, 512, two_hfs};
    // The map at block 1 is found without a descriptor too. A number it lacks then falls back to
    // the whole medium, while the same miss with a descriptor is an error.
    Medium no_ddr{0, 512, two_hfs};
    Medium big_blocks{0x4552, 2048, two_hfs};
    Medium odd_blocks{0x4552, 1000, two_hfs};
    // A match on the prefix would answer 64 and one blind to case 74; the exact type is at 84.
    Medium odd_types{0x4552,
                     512,
                     {{0, 64, "Apple_partition_map"},
                      {64, 10, "Apple_HFSX"},
                      {74, 10, "apple_hfs"},
                      {84, 900, "Apple_HFS"}}};
    Medium old_map{0x4552, 512, {{0, 64, "Apple_HFS", 0, 0x5453}}};
    Medium garbage_map{0x4552, 512, {{0, 64, "Apple_HFS", 0, 0x1234}}};
    Medium logical_start{0x4552, 512, {{64, 100, "Apple_HFS", 0, 0x504D, 4}}};
    // 1950 + 51 = 2001, one block past the medium's 2000.
    Medium beyond{0x4552, 512, {{64, 100, "Apple_Free"}, {1950, 51, "Apple_HFS"}}};
    // In 32 bits 0xFFFFFF00 + 0x200 wraps to 0x100, which would pass for an end inside the medium.
    Medium wraps{0x4552, 512, {{0xFFFFFF00u, 0x200, "Apple_HFS"}}};
    Medium empty{0x4552, 512, {{100, 0, "Apple_HFS"}}};
    // The second entry gives the map 2 entries, so the walk ends there and never reaches the HFS
    // partition in the third, although the first entry promised 3.
    Medium short_count{0x4552,
                       512,
                       {{0, 64, "Apple_partition_map", 3},
                        {64, 100, "Apple_Free", 2},
                        {164, 800, "Apple_HFS", 3}}};
    const Row rows[] = {
        {"boot blocks: one volume at 0", floppy, 3, 0, 0, 0, 0, nullptr, 0},
        {"first HFS partition", partitioned, 1, 0, 164, 800, 1, nullptr, 0},
        {"second HFS partition", partitioned, 2, 0, 964, 1000, 2, nullptr, 0},
        {"third HFS partition", partitioned, 3, -1, 0, 2000, 3, "can't find HFS partition", EINVAL},
        {"partition 0 of a partitioned medium", partitioned, 0, -1, 0, 2000, 0,
         "can't find HFS partition", EINVAL},
        {"map without driver descriptor", no_ddr, 2, 0, 964, 1000, 2, nullptr, 0},
        {"missing partition without descriptor", no_ddr, 5, 0, 0, 0, 0, nullptr, 0},
        {"block size 2048, entries 512 bytes apart", big_blocks, 2, 0, 964, 1000, 2, nullptr, 0},
        {"block size 1000", odd_blocks, 1, -1, 0, 0, 1, "unsupported block size", EINVAL},
        {"only exact Apple_HFS counts", odd_types, 1, 0, 84, 900, 1, nullptr, 0},
        {"old map signature", old_map, 1, -1, 0, 2000, 1, "unsupported partition map signature",
         EINVAL},
        {"bad map signature", garbage_map, 1, -1, 0, 2000, 1, "bad partition map", EINVAL},
        {"logical data start", logical_start, 1, -1, 0, 2000, 1,
         "unsupported start of partition logical data", EINVAL},
        {"partition beyond the medium", beyond, 1, -1, 0, 2000, 1,
         "partition lies beyond the end of the medium", EIO},
        {"partition end wraps", wraps, 1, -1, 0, 2000, 1,
         "partition lies beyond the end of the medium", EIO},
        {"empty partition", empty, 1, -1, 0, 2000, 1, "empty HFS partition", EIO},
        {"walk bounded by the entry read", short_count, 1, -1, 0, 2000, 1,
         "can't find HFS partition", EINVAL},
    };
    for (const auto& r : rows) {
        Volume v{};
        Status probed = probe(r.medium, r.pnum, &v);
        EXPECT_EQ(probed.ok() ? 0 : -1, r.result) << r.name;
        EXPECT_EQ(v.pnum, r.pnum_after) << r.name;
        if (probed.ok()) {
            EXPECT_EQ(v.vstart, r.vstart) << r.name;
            EXPECT_EQ(v.vlen, r.vlen) << r.name;
        } else {
            EXPECT_STREQ(probed.message(), r.message) << r.name;
            EXPECT_EQ(probed.error(), r.err) << r.name;
        }
    }
}

// A map length of 2^32 - 1 is bounded by the medium, not followed.
TEST(PartitionMap, HugeMapCountStopsAtTheEndOfTheMedium) {
    Medium m{0x4552, 512, {}, 300};
    // The entries fill blocks 1 to 299 of 300 and all carry a good signature, so only the end of
    // the medium can stop the walk.
    for (int i = 0; i < 299; ++i) m.entries.push_back({0, 1, "Apple_Free", 0xFFFFFFFFu});
    Volume v{};
    Status probed = probe(m, 1, &v);
    EXPECT_FALSE(probed.ok());
    EXPECT_STREQ(probed.message(), "can't find HFS partition");
}

}  // namespace

namespace {

// A CD-ROM image with 2048-byte device blocks (sbBlkSize 2048) holding two
// 800K HFS volumes. entry_step: bytes between map entries; unit: bytes per
// block number in the entries.
std::string cd_image(const std::string& vol1, const std::string& vol2, uint32_t entry_step,
                     uint32_t unit) {
    // Block 16 at 2048 bytes, block 64 at 512: whole in both units. The last map entry, at 3 *
    // 2048 = 6144, ends well before it.
    const uint32_t first = 32768;  // byte offset of the first volume
    std::string image(first + vol1.size() + vol2.size(), '\0');
    auto at = [&](size_t off) { return reinterpret_cast<unsigned char*>(&image[off]); };
    put_word(at(0), 0x4552);
    put_word(at(2), 2048);
    put_long(at(4), static_cast<uint32_t>(image.size() / 2048));
    struct Part {
        uint32_t start, bytes;
        const char* type;
    } parts[] = {{entry_step, 4 * entry_step, "Apple_partition_map"},
                 {first, static_cast<uint32_t>(vol1.size()), "Apple_HFS"},
                 {first + static_cast<uint32_t>(vol1.size()), static_cast<uint32_t>(vol2.size()),
                  "Apple_HFS"}};
    for (uint32_t i = 0; i < 3; ++i) {
        unsigned char* p = at((i + 1) * entry_step);
        put_word(p, 0x504D);
        put_long(p + 4, 3);
        // An 800K volume is 819200 / 2048 = 400 blocks or 819200 / 512 = 1600, so the second one
        // starts at block 416 or 1664. Remainders are dropped: with step 512 and unit 2048 the
        // map's own start becomes 0.
        put_long(p + 8, parts[i].start / unit);
        put_long(p + 12, parts[i].bytes / unit);
        std::memcpy(p + 48, parts[i].type, std::strlen(parts[i].type));
    }
    image.replace(first, vol1.size(), vol1);
    image.replace(first + vol1.size(), vol2.size(), vol2);
    return image;
}

// A bare 800K volume with one file named after it, so that a listing tells the two apart. A failed
// format throws, since gtest's ASSERT macros need a function returning void.
std::string formatted(const qtest::ScratchDir& dir, const char* name) {
    std::string path = dir.file(std::string(name) + ".img");
    qtest::write_file(path, std::string(1600 * 512, '\0'));
    if (Status s = vl_format(qtest::library_session(), path.c_str(), 0, name); !s.ok())
        throw std::runtime_error(s.message());
    qtest::hfs_make_file(path, ":In " + std::string(name), name);
    return qtest::read_file(path);
}

}  // namespace

// Both layouts of 2048-byte-block maps that real CD-ROM images carry: each
// HFS partition is found, listed and changed in place.
TEST(PartitionMap, CdRomMapsWith2048ByteBlocks) {
    qtest::ScratchDir dir;
    std::string one = formatted(dir, "One"), two = formatted(dir, "Two");
    struct Kind {
        const char* name;
        uint32_t step, unit;
    } kinds[] = {
        {"entries a device block apart, in device blocks", 2048, 2048},
        {"entries 512 bytes apart, in 512-byte blocks", 512, 512},
        {"entries 512 bytes apart, in device blocks", 512, 2048},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        std::string path = dir.file("cd.iso");
        // Written afresh for each layout, so the folder added in one round is not there in the
        // next.
        qtest::write_file(path, cd_image(one, two, k.step, k.unit));
        EXPECT_EQ(qtest::hfs_list(path, ":", 1), std::vector<std::string>{"In One"});
        EXPECT_EQ(qtest::hfs_list(path, ":", 2), std::vector<std::string>{"In Two"});
        qtest::hfs_make_dir(path, ":Added", 2);
        std::string after = qtest::read_file(path);
        // A change to partition 2 placed by a wrong start or unit could land in the first volume,
        // so that one must be the same byte for byte.
        EXPECT_EQ(after.substr(32768, one.size()), one);
        std::string cut = dir.file("two.img");
        // All that follows the first volume is the second, cut out as a bare image because the
        // checker is given a file and no partition number.
        qtest::write_file(cut, after.substr(32768 + one.size()));
        EXPECT_VOLUME_CONSISTENT(cut);
        EXPECT_EQ(qtest::hfs_list(cut), (std::vector<std::string>{"Added", "In Two"}));
        // The map has three entries but two HFS partitions, so number 3 finds none.
        EXPECT_STREQ(
            vl_mount(qtest::library_session(), path.c_str(), 3, MOUNT_READONLY).status().message(),
            "can't find HFS partition");
    }
}

}  // namespace quivane
