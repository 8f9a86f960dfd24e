// qimage convert: raw, DiskCopy 4.2 and UDIF images into one another, whole
// or one partition. Every conversion is read back by our own reader and
// judged by our checker and Apple's; the UDIF images written are listed,
// tested and unpacked by 7-Zip as well, an independent reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

using qtest::run;
using qtest::RunResult;
using qtest::Session;

uint32_t be(const std::string& s, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}

std::string seven_zip() {
    for (const char* p : {"/usr/bin/7zz", "/usr/local/bin/7zz"})
        if (qtest::file_exists(p)) return p;
    return "";
}

// DiskCopy 4.2's data checksum, summed here on its own.
uint32_t dc42_checksum(const std::string& data) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        sum += static_cast<uint32_t>(static_cast<uint8_t>(data[i]) << 8 |
                                     static_cast<uint8_t>(data[i + 1]));
        sum = sum >> 1 | sum << 31;
    }
    return sum;
}

// A device image of two HFS partitions, with a file on the second.
std::string device_image(const Session& s) {
    qtest::must_run(s, "qformat", {"-l", "Disk", "-s", "6M", "-p", "2", "disk.hda", "2"});
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i * 7) + "\n";
    qtest::write_file(s.file("notes.txt"), text);
    qtest::must_run(s, "qcopy", {"-r", "notes.txt", ":Notes"});
    return qtest::read_file(s.file("disk.hda"));
}

TEST(QimageConvert, RoundTripsKeepEveryByte) {
    struct Row {
        const char* name;
        std::vector<std::string> there;  // qimage arguments from the source
        std::string back_from;           // the file converted back to raw
        uint32_t partition;              // > 0: the target is that partition
    } rows[] = {
        {"device to UDIF", {"convert", "disk.hda", "disk.dmg"}, "disk.dmg", 0},
        {"device to UDIF by -f",
         {"convert", "-f", "udif", "disk.hda", "disk.udif"},
         "disk.udif",
         0},
        {"partition of a device to raw", {"convert", "-p", "2", "disk.hda", "two.img"}, "", 2},
        {"partition of a device to UDIF",
         {"convert", "-p", "2", "disk.hda", "two.dmg"},
         "two.dmg",
         2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Session s;
        std::string device = device_image(s);
        RunResult r = run(s, "qimage", row.there);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        std::string expected = device;
        if (row.partition) {
            // The second HFS entry of the map is its fourth.
            size_t entry = 512 * 4;
            expected = device.substr(size_t{be(device, entry + 8, 4)} * 512,
                                     size_t{be(device, entry + 12, 4)} * 512);
        }
        std::string raw = row.back_from.empty() ? row.there.back() : "back.img";
        if (!row.back_from.empty()) {
            RunResult b = run(s, "qimage", {"convert", row.back_from, raw});
            ASSERT_EQ(b.status, 0) << b.err;
        }
        EXPECT_TRUE(qtest::read_file(s.file(raw)) == expected) << "the disk came back changed";
        EXPECT_VOLUME_CONSISTENT(s.file(raw), row.partition ? 0 : 2);
        // Our own reader mounts what was written.
        std::string written = row.there.back();
        RunResult m = run(s, "qmount", {written, row.partition ? "0" : "2"});
        ASSERT_EQ(m.status, 0) << m.err;
        EXPECT_EQ(run(s, "qls", {}).out, "Notes\n");
    }
}

TEST(QimageConvert, FloppiesToAndFromDiskCopy) {
    Session s;
    std::string raw = qtest::format_volume(s, "Floppy", "floppy.img", 1600);
    qtest::hfs_make_file(raw, ":ReadMe", "a file on a floppy");
    std::string data = qtest::read_file(raw);
    RunResult r = run(s, "qimage", {"convert", "floppy.img", "floppy.image"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string image = qtest::read_file(s.file("floppy.image"));
    ASSERT_EQ(image.size(), 84 + data.size());
    EXPECT_EQ(image.substr(0, 7),
              "\x06"
              "Floppy")
        << "named after the volume";
    EXPECT_EQ(be(image, 64, 4), data.size());
    EXPECT_EQ(be(image, 68, 4), 0u);
    EXPECT_EQ(be(image, 72, 4), dc42_checksum(data));
    EXPECT_EQ(be(image, 80, 2), 0x0122u) << "an 800K GCR disk of the Macintosh";
    EXPECT_EQ(be(image, 82, 2), 0x0100u);
    EXPECT_TRUE(image.substr(84) == data);
    EXPECT_VOLUME_CONSISTENT(s.file("floppy.image"));

    // A UDIF image of a floppy: one chunk table for the whole disk.
    ASSERT_EQ(run(s, "qimage", {"convert", "floppy.image", "floppy.dmg"}).status, 0);
    RunResult m = run(s, "qmount", {"floppy.dmg"});
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(run(s, "qls", {}).out, "ReadMe\n");
    ASSERT_EQ(run(s, "qimage", {"convert", "floppy.dmg", "again.img"}).status, 0);
    EXPECT_TRUE(qtest::read_file(s.file("again.img")) == data);

    // Back, tags dropped: the disk's bytes alone.
    std::string tagged = image + std::string(1600 * 12, '\x5A');
    tagged[71] = static_cast<char>(1600 * 12 & 0xFF),
    tagged[70] = static_cast<char>(1600 * 12 >> 8);
    qtest::write_file(s.file("tagged.image"), tagged);
    RunResult b = run(s, "qimage", {"convert", "tagged.image", "back.dsk"});
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_TRUE(qtest::read_file(s.file("back.dsk")) == data);
}

// Each floppy size gets its format bytes; a disk without an HFS volume is
// named after the target.
TEST(QimageConvert, DiskCopyFormatOfEachFloppySize) {
    struct Row {
        uint32_t bytes, format;  // diskFormat, formatByte
    } rows[] = {{409600, 0x0012}, {737280, 0x0222}, {819200, 0x0122}, {1474560, 0x0322}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes);
        Session s;
        std::string disk(row.bytes, '\0');
        disk[700] = 'x';
        qtest::write_file(s.file("blank.img"), disk);
        ASSERT_EQ(run(s, "qimage", {"convert", "blank.img", "blank.dc42"}).status, 0);
        std::string image = qtest::read_file(s.file("blank.dc42"));
        EXPECT_EQ(image.substr(0, 6),
                  "\x05"
                  "blank");
        EXPECT_EQ(be(image, 64, 4), row.bytes);
        EXPECT_EQ(be(image, 72, 4), dc42_checksum(disk));
        EXPECT_EQ(be(image, 80, 2), row.format);
        EXPECT_TRUE(image.substr(84) == disk);
    }
}

// 7-Zip reads the UDIF images written: lists a member for each partition,
// finds every checksum right, and unpacks each partition as it was.
TEST(QimageConvert, SevenZipReadsTheUdifWritten) {
    if (seven_zip().empty()) GTEST_SKIP() << "7-Zip (7zz) is not installed";
    Session s;
    std::string device = device_image(s);
    ASSERT_EQ(run(s, "qimage", {"convert", "disk.hda", "disk.dmg"}).status, 0);
    RunResult t = qtest::run(seven_zip(), {"t", s.file("disk.dmg")});
    EXPECT_EQ(t.status, 0) << t.out << t.err;
    EXPECT_NE(t.out.find("Everything is Ok"), std::string::npos) << t.out;
    EXPECT_EQ(t.out.find("WARNING"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("Files: 5"), std::string::npos) << t.out;
    RunResult x = qtest::run(seven_zip(), {"x", "-o" + s.file("out"), s.file("disk.dmg")});
    ASSERT_EQ(x.status, 0) << x.out << x.err;
    std::string second = qtest::read_file(s.file("out/4.hfs"));
    size_t entry = 512 * 4;
    EXPECT_TRUE(second == device.substr(size_t{be(device, entry + 8, 4)} * 512,
                                        size_t{be(device, entry + 12, 4)} * 512));
    EXPECT_VOLUME_CONSISTENT(s.file("out/4.hfs"));
    EXPECT_TRUE(qtest::read_file(s.file("out/0.ddm")) == device.substr(0, 512));
}

// A checksum that does not match is one line of warning, from qmount and
// from a conversion, which goes on; one zeroed in a copy that still has
// the right data is caught as well.
TEST(QimageConvert, UdifChecksumsAreVerifiedOnReading) {
    struct Row {
        const char* name;
        size_t field;  // of the trailer: its CRC's place
        const char* warning;
    } rows[] = {
        {"master checksum zeroed", 352 + 8,
         "UDIF master checksum does not match its chunk tables: the image may be damaged"},
        {"data checksum zeroed", 80 + 8,
         "UDIF data checksum does not match its data fork: the image may be damaged"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Session s;
        device_image(s);
        ASSERT_EQ(run(s, "qimage", {"convert", "disk.hda", "disk.dmg"}).status, 0);
        EXPECT_EQ(run(s, "qmount", {"disk.dmg", "2"}).err,
                  "qmount: disk.dmg: UDIF images are read-only; qimage convert makes a raw image "
                  "of it that can be changed\n");
        std::string dmg = qtest::read_file(s.file("disk.dmg"));
        dmg.replace(dmg.size() - 512 + row.field, 4, 4, '\0');
        qtest::write_file(s.file("bad.dmg"), dmg);
        RunResult m = run(s, "qmount", {"bad.dmg", "2"});
        EXPECT_EQ(m.status, 0);
        EXPECT_EQ(m.err,
                  "qmount: bad.dmg: UDIF images are read-only; qimage convert makes a raw image "
                  "of it that can be changed\nqmount: bad.dmg: " +
                      std::string(row.warning) + "\n");
        RunResult c = run(s, "qimage", {"convert", "bad.dmg", "back.img"});
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.err, "qimage: bad.dmg: " + std::string(row.warning) + "\n");
        EXPECT_TRUE(qtest::read_file(s.file("back.img")) == qtest::read_file(s.file("disk.hda")));
    }
}

// A chunk table's own checksum changed (the master checksum, which would
// say so first, cleared) is caught as a conversion reads the table's data.
TEST(QimageConvert, ChunkTableChecksumsAreVerifiedAsTheDiskIsRead) {
    Session s;
    qtest::format_volume(s, "Floppy", "floppy.img", 1600);
    ASSERT_EQ(run(s, "qimage", {"convert", "floppy.img", "floppy.dmg"}).status, 0);
    std::string dmg = qtest::read_file(s.file("floppy.dmg"));
    // The table's bytes 72-74 (its CRC's first three) are base64
    // characters 96-99: line two of the Data, 28 characters in.
    size_t data = dmg.find("<data>\n");
    ASSERT_NE(data, std::string::npos);
    size_t line2 = dmg.find('\n', data + 7) + 1;
    size_t at = line2 + 4 + 28;
    static const std::string digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits = bits << 6 | static_cast<uint32_t>(digits.find(dmg[at + i]));
    bits ^= 0x010000;  // byte 72
    for (int i = 0; i < 4; ++i) dmg[at + i] = digits[bits >> (18 - 6 * i) & 63];
    dmg.replace(dmg.size() - 512 + 352, 4, 4, '\0');
    qtest::write_file(s.file("bad.dmg"), dmg);
    EXPECT_EQ(run(s, "qmount", {"bad.dmg"}).status, 0);
    RunResult c = run(s, "qimage", {"convert", "bad.dmg", "back.img"});
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err,
              "qimage: bad.dmg: UDIF chunk table checksum does not match its data: the image may "
              "be damaged\n");
    EXPECT_TRUE(qtest::read_file(s.file("back.img")) == qtest::read_file(s.file("floppy.img")));
    ASSERT_EQ(run(s, "qimage", {"convert", "floppy.dmg", "good.img"}).err, "");
}

TEST(QimageConvert, RefusalsLeaveNoTarget) {
    struct Row {
        std::vector<std::string> args;
        const char* err;
        const char* target;  // that must not exist afterwards; null: it existed
    } rows[] = {
        {{"convert", "disk.hda", "taken.img"},
         "qimage: taken.img: the target exists; conversion writes a new file only (File "
         "exists)\n",
         nullptr},
        {{"convert", "disk.hda", "disk.image"},
         "qimage: disk.hda: a DiskCopy 4.2 image holds a 400K, 720K, 800K or 1440K disk (Invalid "
         "argument)\n",
         "disk.image"},
        {{"convert", "-f", "zip", "disk.hda", "x.zip"},
         "qimage: bad format \"zip\": give raw, diskcopy or udif\n",
         "x.zip"},
        {{"convert", "-p", "3", "disk.hda", "three.img"},
         "qimage: disk.hda: can't find HFS partition (Invalid argument)\n",
         "three.img"},
        {{"convert", "missing.img", "out.img"},
         "qimage: missing.img: error opening device (No such file or directory)\n",
         "out.img"},
        {{"convert", "disk.hda"},
         "Usage: qimage convert [-f format] [-p partition-no] source target\n",
         nullptr},
        {{"change", "disk.hda", "out.img"},
         "Usage: qimage convert [-f format] [-p partition-no] source target\n",
         "out.img"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[1]);
        Session s;
        device_image(s);
        qtest::write_file(s.file("taken.img"), "mine");
        RunResult r = run(s, "qimage", row.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(qtest::read_file(s.file("taken.img")), "mine");
        if (row.target) {
            EXPECT_FALSE(qtest::file_exists(s.file(row.target)));
        }
    }
}

}  // namespace

}  // namespace quivane
