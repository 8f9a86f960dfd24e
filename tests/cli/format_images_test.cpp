// qformat making the image files it formats: -s creating or extending a raw
// image, -d a DiskCopy 4.2 floppy image, -p a device image with an Apple
// partition map. Every volume made is judged by our checker and Apple's.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

using qtest::RunResult;
using qtest::Session;

using qtest::run;

// Each test runs qformat in a Session of its own, then checks the exit status and error text and
// reads the image bytes back. Header and partition fields go through be(), which shifts in one
// byte at a time, most significant first, and checks no bounds, so the tests assert the image size
// before calling it. Commands such as qmkdir and qpwd name no image: they work on the volume
// qformat has just made current, so they must follow it in the same session.
uint32_t be(const std::string& s, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}

TEST(QformatImages, SizeCreatesOrExtendsTheImageFile) {
    // A bare size counts 512-byte blocks, so 1600 gives 819200 bytes, the same as 800K. The shifts
    // are done in int before widening: 1 << 30 fits, but a 2G row would need a 64-bit operand.
    struct Row {
        const char* size;
        uint64_t existing;  // bytes of the file before; 0: none
        uint64_t bytes;     // of the image after
    } rows[] = {
        {"1600", 0, 1600 * 512}, {"800K", 0, 800 * 1024},    {"1440k", 0, 1440 * 1024},
        {"20M", 0, 20 << 20},    {"20M", 1 << 20, 20 << 20}, {"1G", 0, 1 << 30},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.size) + " over " + std::to_string(row.existing));
        Session s;
        std::string image = s.file("new.img");
        // Filling with 'x' rather than zeros means the extended image starts with stale bytes,
        // which must not upset the volume check.
        if (row.existing) qtest::write_file(image, std::string(row.existing, 'x'));
        RunResult r = run(s, "qformat", {"-s", row.size, "-l", "Sized", "new.img"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(qtest::read_file(image).size(), row.bytes);
        EXPECT_VOLUME_CONSISTENT(image);
    }
}

TEST(QformatImages, RefusalsLeaveTheFileAsItWas) {
    struct Row {
        std::vector<std::string> args;
        const char* err;
    } rows[] = {
        {{"-s", "12X", "old.img"},
         "qformat: bad size \"12X\": give 512-byte blocks, or a number with K, M or G\n"},
        {{"-s", "0", "old.img"},
         "qformat: bad size \"0\": give 512-byte blocks, or a number with K, M or G\n"},
        {{"-s", "1.5M", "old.img"},
         "qformat: bad size \"1.5M\": give 512-byte blocks, or a number with K, M or G\n"},
        {{"-s", "100", "old.img"},
         "qformat: old.img: the image is larger than the size given; it is never shrunk (Invalid "
         "argument)\n"},
        {{"-d", "-s", "20M", "old.img"},
         "qformat: old.img: a DiskCopy 4.2 image holds an 800K or 1440K disk (Invalid argument)\n"},
        {{"-d", "old.img", "1"},
         "qformat: old.img: a DiskCopy 4.2 floppy image has no partitions\n"},
        {{"-d", "-p", "2", "old.img"},
         "qformat: -d makes a floppy image, which has no partition map: give -d or -p\n"},
        {{"-p", "2", "old.img", "3"}, "qformat: old.img: partition 3 is not one of the 2 made\n"},
        {{"-p", "2", "old.img"},
         "qformat: old.img: the medium is too small for HFS partitions of at least 800K each "
         "(Invalid argument)\n"},
    };
    for (const Row& row : rows) {
        // The second argument labels the row, so each row needs at least two.
        SCOPED_TRACE(row.args[1]);
        Session s;
        // 1024000 bytes is more than the 100 blocks (51200 bytes) of the shrinking row, and less
        // than the two 800K partitions (1638400 bytes) of the last one.
        std::string old(2000 * 512, 'o');
        qtest::write_file(s.file("old.img"), old);
        RunResult r = run(s, "qformat", row.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(qtest::read_file(s.file("old.img")), old);
        // A refused run must not record a current volume either.
        EXPECT_EQ(qtest::state_file(s), "");
    }
    Session s;
    EXPECT_EQ(run(s, "qformat", {"missing.img"}).status, 1);
    EXPECT_FALSE(qtest::file_exists(s.file("missing.img"))) << "without -s no file is made";
}

TEST(QformatImages, DiskCopyFloppyImages) {
    for (const char* size : {"", "800K", "1440K"}) {
        SCOPED_TRACE(size);
        Session s;
        std::vector<std::string> args = {"-l", "Floppy", "-d"};
        if (*size) args.insert(args.end(), {"-s", size});
        args.push_back("floppy.image");
        RunResult r = run(s, "qformat", args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string image = qtest::read_file(s.file("floppy.image"));
        // Only 800K expects 819200 bytes; otherwise it is 1440 * 1024, also when no -s is passed.
        uint32_t data = std::string(size) == "800K" ? 819200 : 1474560;
        ASSERT_EQ(image.size(), 84 + data);
        // The name follows its length byte. The literal is split because F is a hex digit and
        // would be taken into the \x06 escape.
        EXPECT_EQ(image.substr(0, 7),
                  "\x06"
                  "Floppy");
        EXPECT_EQ(be(image, 64, 4), data);
        EXPECT_EQ(be(image, 68, 4), 0u);
        EXPECT_EQ(be(image, 80, 1), data == 819200 ? 1u : 3u);
        EXPECT_EQ(be(image, 82, 2), 0x0100u);
        // The checksum covers the data after the 84-byte header: add each big-endian 16-bit word,
        // then rotate the 32-bit sum right by one. A first word of 1 gives 0x80000000.
        uint32_t sum = 0;
        for (size_t i = 84; i < image.size(); i += 2) {
            sum += be(image, i, 2);
            sum = sum >> 1 | sum << 31;
        }
        EXPECT_EQ(be(image, 72, 4), sum);
        EXPECT_EQ(run(s, "qmkdir", {"Folder"}).status, 0);
        EXPECT_EQ(run(s, "qls", {}).out, "Folder\n");
        EXPECT_VOLUME_CONSISTENT(s.file("floppy.image"));
    }
}

TEST(QformatImages, DeviceImageWithAPartitionMap) {
    Session s;
    RunResult r = run(s, "qformat", {"-l", "Disk", "-s", "20M", "-p", "3", "disk.hda", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string image = qtest::read_file(s.file("disk.hda"));
    ASSERT_EQ(image.size(), 20u << 20);
    EXPECT_EQ(be(image, 0, 2), 0x4552u);
    EXPECT_EQ(be(image, 2, 2), 512u);
    EXPECT_EQ(be(image, 4, 4), 40960u);
    // 64 blocks go to block 0 and the 63-block map, leaving 40896, or 13632 for each partition.
    const uint32_t each = (40960 - 64) / 3;
    struct Entry {
        uint32_t start, count;
        std::string type;
    } expected[] = {{1, 63, "Apple_partition_map"},
                    {64, each, "Apple_HFS"},
                    {64 + each, each, "Apple_HFS"},
                    {64 + 2 * each, 40960 - 64 - 2 * each, "Apple_HFS"}};
    for (uint32_t i = 0; i < 4; ++i) {
        // Block 0 holds the driver descriptor, so entry i is in block i + 1.
        size_t at = 512 * (i + 1);
        EXPECT_EQ(be(image, at, 2), 0x504Du) << i;
        // Every entry repeats the entry count: the map itself plus three volumes.
        EXPECT_EQ(be(image, at + 4, 4), 4u) << i;
        EXPECT_EQ(be(image, at + 8, 4), expected[i].start) << i;
        EXPECT_EQ(be(image, at + 12, 4), expected[i].count) << i;
        // Comparing the closing NUL too rejects a longer type with the same beginning.
        EXPECT_EQ(image.substr(at + 48, expected[i].type.size() + 1), expected[i].type + '\0') << i;
    }
    EXPECT_EQ(run(s, "qpwd", {}).out, "Disk:\n");
    EXPECT_EQ(run(s, "qmkdir", {"On Two"}).status, 0);
    // Listing partition 2 explicitly proves that the folder went to the partition chosen on the
    // command line.
    EXPECT_EQ(qtest::hfs_list(s.file("disk.hda"), ":", 2), std::vector<std::string>{"On Two"});
    // All three partitions must hold a volume, not just the chosen one.
    for (int p = 1; p <= 3; ++p) EXPECT_VOLUME_CONSISTENT(s.file("disk.hda"), p);
    EXPECT_NE(qtest::state_file(s).find("disk.hda\t2\t"), std::string::npos)
        << qtest::state_file(s);
}

}  // namespace

}  // namespace quivane
