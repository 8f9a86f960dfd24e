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

// Folds the bytes in most significant first, so "\x01\x00" gives 256. The cast to uint8_t keeps a
// byte of 0x80 or more from being sign-extended over the bits gathered so far. Nothing is checked
// against the end of the string: callers must keep at + bytes within it and ask for at most 4
// bytes.
uint32_t be(const std::string& s, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}

TEST(QformatImages, SizeCreatesOrExtendsTheImageFile) {
    struct Row {
        const char* size;
        uint64_t existing;  // bytes of the file before; 0: none
        // The rows work these out as int before they widen. 1 << 30 still fits, but a 2G row would
        // need a 64-bit literal.
        uint64_t bytes;     // of the image after
    } rows[] = {
        {"1600", 0, 1600 * 512}, {"800K", 0, 800 * 1024},    {"1440k", 0, 1440 * 1024},
        {"20M", 0, 20 << 20},    {"20M", 1 << 20, 20 << 20}, {"1G", 0, 1 << 30},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.size) + " over " + std::to_string(row.existing));
        Session s;
        std::string image = s.file("new.img");
        // The bytes are nonzero so that the 1 MiB row formats over old contents as well as growing
        // the file to 20M.
        if (row.existing) qtest::write_file(image, std::string(row.existing, 'x'));
        RunResult r = run(s, "qformat", {"-s", row.size, "-l", "Sized", "new.img"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(qtest::read_file(image).size(), row.bytes);
        EXPECT_VOLUME_CONSISTENT(image);
    }
}

// The old file is 2000 blocks, 1,024,000 bytes, and the last rows depend on that: "-s 100" asks
// for only 51,200 bytes, and two partitions of 800K need 3200 blocks before any map is counted.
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
        // Names the row by its second argument, so a row must have at least two.
        SCOPED_TRACE(row.args[1]);
        Session s;
        std::string old(2000 * 512, 'o');
        qtest::write_file(s.file("old.img"), old);
        RunResult r = run(s, "qformat", row.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(qtest::read_file(s.file("old.img")), old);
        // An empty state file shows that the refused image was not recorded as a known volume
        // either.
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
        // The empty size leaves -s out altogether, which tests the default: it must come out as
        // 1440K, 1474560 bytes.
        if (*size) args.insert(args.end(), {"-s", size});
        args.push_back("floppy.image");
        RunResult r = run(s, "qformat", args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string image = qtest::read_file(s.file("floppy.image"));
        uint32_t data = std::string(size) == "800K" ? 819200 : 1474560;
        ASSERT_EQ(image.size(), 84 + data);
        // The name is stored as a length byte and then its characters. The literal is split
        // because F is a hex digit: "\x06Floppy" would be read as the single escape \x06F followed
        // by "loppy".
        EXPECT_EQ(image.substr(0, 7),
                  "\x06"
                  "Floppy");
        EXPECT_EQ(be(image, 64, 4), data);
        // The DiskCopy header holds the size of the tag data here. Zero agrees with the file
        // ending right after the disk data, which the size check and the checksum loop both count
        // on.
        EXPECT_EQ(be(image, 68, 4), 0u);
        EXPECT_EQ(be(image, 80, 1), data == 819200 ? 1u : 3u);
        EXPECT_EQ(be(image, 82, 2), 0x0100u);
        // Recomputes the data checksum on its own: add each big-endian 16-bit word modulo 2^32,
        // then rotate the sum right by one bit. A first word of 1 gives 0x80000000. The data
        // length is even, so the last two-byte read ends exactly at the end of the image.
        uint32_t sum = 0;
        for (size_t i = 84; i < image.size(); i += 2) {
            sum += be(image, i, 2);
            sum = sum >> 1 | sum << 31;
        }
        EXPECT_EQ(be(image, 72, 4), sum);
        // No volume is named here, so this also shows that qformat left the new floppy as the
        // current volume, and that it can be written to inside its DiskCopy container.
        EXPECT_EQ(run(s, "qmkdir", {"Folder"}).status, 0);
        EXPECT_EQ(run(s, "qls", {}).out, "Folder\n");
        EXPECT_VOLUME_CONSISTENT(s.file("floppy.image"));
    }
}

// 7-Zip, an independent reader of Apple partition maps and UDIF images, or
// "" where it is not installed.
std::string seven_zip() {
    for (const char* p : {"/usr/bin/7zz", "/usr/local/bin/7zz"})
        if (qtest::file_exists(p)) return p;
    return "";
}

// What 7-Zip lists of an image: the names of its members, in its order.
std::vector<std::string> seven_zip_names(const std::string& image) {
    // Callers must first see that seven_zip() is not empty, since its result is run as the
    // program. The exit status is not looked at: a failed run shows up as missing names in the
    // caller's comparison.
    RunResult r = qtest::run(seven_zip(), {"l", "-slt", image});
    std::vector<std::string> names;
    // The leading newline ties the match to the start of a line. The whole pattern is 8 characters
    // long, hence the at + 8 below.
    for (size_t at = r.out.find("\nPath = "); at != std::string::npos;
         at = r.out.find("\nPath = ", at + 1)) {
        // If the last line has no newline, end is npos, the length becomes huge and substr stops
        // at the end of the output.
        size_t end = r.out.find('\n', at + 8);
        std::string name = r.out.substr(at + 8, end - at - 8);
        // The listing also gives a path for the archive itself, which is dropped by comparing it
        // with the path passed in. The image must therefore be named just as 7-Zip prints it.
        if (name != image) names.push_back(name);
    }
    return names;
}

// What one map entry should say: start and count are in 512-byte blocks, and type is written
// without its closing NUL.
struct MapEntry {
    uint32_t start, count;
    std::string type;
};

// Checks the image's map entry by entry.
void expect_map(const std::string& image, const std::vector<MapEntry>& expected) {
    for (uint32_t i = 0; i < expected.size(); ++i) {
        // Entry 1 is in block 1, as block 0 holds the driver descriptor.
        size_t at = 512 * (i + 1);
        SCOPED_TRACE("entry " + std::to_string(i + 1));
        EXPECT_EQ(be(image, at, 2), 0x504Du);
        // Every entry repeats the length of the whole map, so adding a partition changes all of
        // them.
        EXPECT_EQ(be(image, at + 4, 4), expected.size());
        EXPECT_EQ(be(image, at + 8, 4), expected[i].start);
        EXPECT_EQ(be(image, at + 12, 4), expected[i].count);
        // Compares one byte more than the type, so that a longer name with the same beginning
        // fails: for "Apple_HFS" it is 10 bytes, the last a NUL.
        EXPECT_EQ(image.substr(at + 48, expected[i].type.size() + 1), expected[i].type + '\0');
    }
    // The block after the last entry must not carry the "PM" signature; with five entries that is
    // block 6.
    EXPECT_NE(be(image, 512 * (expected.size() + 1), 2), 0x504Du) << "an entry too many";
}

TEST(QformatImages, DeviceImageWithAPartitionMap) {
    Session s;
    // The closing 2 picks the partition that becomes current, though all three get a volume.
    RunResult r = run(s, "qformat", {"-l", "Disk", "-s", "20M", "-p", "3", "disk.hda", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string image = qtest::read_file(s.file("disk.hda"));
    ASSERT_EQ(image.size(), 20u << 20);
    EXPECT_EQ(be(image, 0, 2), 0x4552u);
    EXPECT_EQ(be(image, 2, 2), 512u);
    EXPECT_EQ(be(image, 4, 4), 40960u);
    EXPECT_EQ(be(image, 16, 2), 0u) << "no driver yet";
    // Blocks 64-1823 are kept free for the drivers a Mac's disk utility
    // installs, and the map covers every block after block 0.
    const uint32_t each = (40960 - 1824) / 3;
    // The 39136 blocks left do not divide by three: each is 13045, and the last partition takes
    // the odd block as well, 13046 from block 27914 up to 40960.
    expect_map(image, {{1, 63, "Apple_partition_map"},
                       {64, 1760, "Apple_Free"},
                       {1824, each, "Apple_HFS"},
                       {1824 + each, each, "Apple_HFS"},
                       {1824 + 2 * each, 40960 - 1824 - 2 * each, "Apple_HFS"}});
    EXPECT_EQ(run(s, "qpwd", {}).out, "Disk:\n");
    EXPECT_EQ(run(s, "qmkdir", {"On Two"}).status, 0);
    // Lists partition 2 by its number, independently of the current volume, to show that the
    // folder went into the partition asked for.
    EXPECT_EQ(qtest::hfs_list(s.file("disk.hda"), ":", 2), std::vector<std::string>{"On Two"});
    for (int p = 1; p <= 3; ++p) EXPECT_VOLUME_CONSISTENT(s.file("disk.hda"), p);
    EXPECT_NE(qtest::state_file(s).find("disk.hda\t2\t"), std::string::npos)
        << qtest::state_file(s);
    // GTEST_SKIP returns from the test, so checks that don't need 7-Zip have to come before it.
    if (seven_zip().empty()) GTEST_SKIP() << "7-Zip (7zz) is not installed";
    EXPECT_EQ(seven_zip_names(s.file("disk.hda")),
              (std::vector<std::string>{"Apple.Apple_partition_map", "Extra.free", "MacOS.hfs",
                                        "MacOS.hfs", "MacOS.hfs"}));
}

// A device image with drivers, as a Mac's disk utility leaves one: two
// drivers named in block 0, a patch partition, and an HFS partition. The
// driver partitions hold bytes of their own, their entries boot fields.
std::string driver_image(const Session& s) {
    std::string path = s.file("drivers.hda");
    // at[k] is the first block of the k-th partition listed here, while its map entry is in block
    // k + 2, because entry 1 describes the map itself.
    std::vector<uint32_t> at =
        qtest::make_partitioned_image(path, {{"Apple_Driver43", 32, "Macintosh"},
                                             {"Apple_Driver_ATA", 40, "Macintosh"},
                                             {"Apple_Patches", 512, "Patch Partition"},
                                             {"Apple_HFS", 2000, "MacOS"}});
    std::string image = qtest::read_file(path);
    // The reverse of be(): stores v most significant byte first, in place, so 0x0701 at offset 32
    // puts 07 there and 01 at 33. The offsets must lie within the image, which never grows.
    auto put = [&](size_t off, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            image[off + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
    };
    put(16, 2, 2);  // sbDrvrCount
    // A descriptor takes 8 bytes: start block in 4, length in 2, type in 2. With the count before
    // them, the two fill bytes 16 to 33, the 18 bytes the copying test compares.
    put(18, at[0], 4), put(22, 32, 2), put(24, 1, 2);
    put(26, at[1], 4), put(30, 40, 2), put(32, 0x0701, 2);
    // Entries 2 to 4 are the two drivers and the patches. Size and checksum differ by entry, so
    // that entries copied in the wrong order are noticed.
    for (int e = 2; e <= 4; ++e) {
        put(512 * e + 88, 0x7F, 4);                                     // pmPartStatus
        put(512 * e + 96, 0x4000 + e, 4);                               // pmBootSize
        put(512 * e + 116, 0xC0DE0000u + static_cast<uint32_t>(e), 4);  // pmBootCksum
        image.replace(512 * e + 120, 5, "68000");
    }
    // b * 31 alone repeats every 256 bytes and would make all blocks alike. Adding the block
    // number makes neighbouring blocks differ, so a copy that is off by a block is caught. The
    // fill stops where the HFS partition starts.
    for (size_t b = size_t{at[0]} * 512; b < size_t{at[3]} * 512; ++b)
        image[b] = static_cast<char>(b * 31 + b / 512);
    qtest::write_file(path, image);
    return path;
}

TEST(QformatImages, DriversCopiedFromAnotherDeviceImage) {
    Session s;
    std::string source = qtest::read_file(driver_image(s));
    RunResult r = run(s, "qformat", {"-s", "20M", "-p", "2", "-D", "drivers.hda", "mac.hda"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string image = qtest::read_file(s.file("mac.hda"));
    EXPECT_EQ(image.substr(16, 18), source.substr(16, 18)) << "the driver descriptor entries";
    EXPECT_EQ(be(image, 4, 4), 40960u);
    const uint32_t each = (40960 - 1824) / 2;
    expect_map(image, {{1, 63, "Apple_partition_map"},
                       {64, 32, "Apple_Driver43"},
                       {96, 40, "Apple_Driver_ATA"},
                       {136, 512, "Apple_Patches"},
                       {648, 1824 - 648, "Apple_Free"},
                       {1824, each, "Apple_HFS"},
                       {1824 + each, 40960 - 1824 - each, "Apple_HFS"}});
    for (int e = 2; e <= 4; ++e) {
        SCOPED_TRACE(e);
        // Skips the first 8 bytes, which include the map length: 5 entries in the source, 7 here.
        // The start block is compared, so the drivers must keep their places on the disk.
        EXPECT_EQ(image.substr(512 * e + 8, 504), source.substr(512 * e + 8, 504))
            << "the entry is copied whole, its map length aside";
    }
    // 584 is 32 + 40 + 512, the blocks of the three copied partitions. EXPECT_TRUE keeps a failure
    // from printing some 300,000 bytes of binary, as EXPECT_EQ would.
    EXPECT_TRUE(image.substr(64 * 512, 584 * 512) == source.substr(64 * 512, 584 * 512))
        << "the driver partitions' bytes";

    RunResult l = run(s, "qmount", {"-l", "mac.hda"});
    ASSERT_EQ(l.status, 0) << l.err;
    // Type 1793 is the 0x0701 that driver_image stored. The last column numbers the HFS partitions
    // alone, so map entry 6 is partition 1.
    EXPECT_EQ(l.out,
              "Device blocks of 512 bytes, 40960 of them; 2 drivers\n"
              "  driver at block 64, 32 blocks, type 1\n"
              "  driver at block 96, 40 blocks, type 1793\n"
              "  # type                     name                          start     blocks  "
              "partition-no\n"
              "  1 Apple_partition_map      Apple                             1         63\n"
              "  2 Apple_Driver43           Macintosh                        64         32\n"
              "  3 Apple_Driver_ATA         Macintosh                        96         40\n"
              "  4 Apple_Patches            Patch Partition                 136        512\n"
              "  5 Apple_Free               Extra                           648       1176\n"
              "  6 Apple_HFS                MacOS                          1824      19568  1\n"
              "  7 Apple_HFS                MacOS                         21392      19568  2\n");
    for (int p = 1; p <= 2; ++p) EXPECT_VOLUME_CONSISTENT(s.file("mac.hda"), p);

    // The drivers are read through the image's container: a UDIF copy of
    // the device image gives the same disk.
    ASSERT_EQ(run(s, "qimage", {"convert", "drivers.hda", "drivers.dmg"}).status, 0);
    RunResult u = run(s, "qformat", {"-s", "20M", "-p", "2", "-D", "drivers.dmg", "mac2.hda"});
    ASSERT_EQ(u.status, 0) << u.err;
    std::string again = qtest::read_file(s.file("mac2.hda"));
    // Compares everything before the first HFS partition: descriptor, map, drivers and free space.
    // The volumes themselves are left out.
    EXPECT_TRUE(again.substr(0, 1824 * 512) == image.substr(0, 1824 * 512));
    if (seven_zip().empty()) GTEST_SKIP() << "7-Zip (7zz) is not installed";
    std::vector<std::string> names = seven_zip_names(s.file("mac.hda"));
    // Must be an ASSERT, as the lines below index into the list. names[1] is map entry 2.
    ASSERT_EQ(names.size(), 7u);
    EXPECT_EQ(names[1], "Macintosh.Apple_Driver43");
    EXPECT_EQ(names[3], "Patch Partition.Apple_Patches");
}

// qmount -l names a medium without a map, or with a damaged one, in one
// line, and leaves the known volumes and the current one as they were.
TEST(QformatImages, ListingAMapLeavesTheStateAsItWas) {
    Session s;
    qtest::format_volume(s, "Plain", "plain.img", 1600);
    std::string state = qtest::state_file(s);
    qtest::make_partitioned_image(s.file("damaged.hda"), {{"Apple_HFS", 1600, ""}});
    std::string damaged = qtest::read_file(s.file("damaged.hda"));
    // Breaks the "PM" signature of entry 2, the HFS partition.
    damaged[512 * 2] = 'X';
    damaged[512 + 7] = 3;  // the map claims a third entry, which is missing
    qtest::write_file(s.file("damaged.hda"), damaged);
    // One run over three bad images shows that a failure does not stop the ones after it: each
    // gets its heading on the output and its own line of error, and the status is 1 at the end.
    RunResult r = run(s, "qmount", {"-l", "plain.img", "damaged.hda", "missing.hda"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "plain.img:\n\ndamaged.hda:\n\nmissing.hda:\n");
    EXPECT_EQ(r.err,
              "qmount: plain.img: the medium has no Apple partition map (Invalid argument)\n"
              "qmount: damaged.hda: damaged partition map: an entry lacks its signature "
              "(Input/output error)\n"
              "qmount: missing.hda: error opening device (No such file or directory)\n");
    EXPECT_EQ(qtest::state_file(s), state);
    EXPECT_EQ(run(s, "qmount", {"-l"}).status, 1);
}

TEST(QformatImages, DriversThatCannotBeCopiedLeaveTheFileAsItWas) {
    struct Row {
        const char* name;
        // Changes the driver image before it is written back. Being a plain function pointer, it
        // takes only lambdas without captures. Setting d[19] to 0x10 moves the first descriptor's
        // start from block 64 to 1048640; setting byte 11 of entry 2 to 10 moves that driver to
        // block 10, inside the map's blocks 1 to 63. Overwriting 10 characters of a type leaves
        // its tail, as in "Apple_Freeer43", which is no driver type either.
        void (*damage)(std::string& drivers);
        const char* err;
    } rows[] = {
        {"no driver partition",
         [](std::string& d) {
             for (int e = 2; e <= 4; ++e) d.replace(512 * e + 48, 10, "Apple_Free");
         },
         "qformat: drivers.hda: holds no driver partition to copy (Apple_Driver*, Apple_FWDriver, "
         "Apple_Patches)\n"},
        {"no partition map", [](std::string& d) { d.assign(4000 * 512, '\0'); },
         "qformat: drivers.hda: the medium has no Apple partition map (Invalid argument)\n"},
        {"descriptor outside the drivers", [](std::string& d) { d[19] = 0x10; },
         "qformat: new.hda: a driver descriptor of that image points outside its driver "
         "partitions (Invalid argument)\n"},
        {"driver inside the map's blocks", [](std::string& d) { d[512 * 2 + 11] = 10; },
         "qformat: new.hda: the driver partitions of that image overlap its map or each other "
         "(Invalid argument)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Session s;
        std::string drivers = qtest::read_file(driver_image(s));
        row.damage(drivers);
        qtest::write_file(s.file("drivers.hda"), drivers);
        // 8000 blocks leave 6176 after block 1824, well over the 1600 that one partition needs, so
        // the refusal can only come from the drivers.
        std::string old(8000 * 512, 'o');
        qtest::write_file(s.file("new.hda"), old);
        RunResult r = run(s, "qformat", {"-p", "1", "-D", "drivers.hda", "new.hda"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, row.err);
        EXPECT_TRUE(qtest::read_file(s.file("new.hda")) == old);
    }
    // Neither file exists in this new session, yet the message is about the options: the pair is
    // refused before a missing file is reported.
    Session s;
    RunResult r = run(s, "qformat", {"-D", "drivers.hda", "new.hda"});
    EXPECT_EQ(r.err, "qformat: -D copies drivers into a new partition map: give -p as well\n");
}

}  // namespace

}  // namespace quivane
