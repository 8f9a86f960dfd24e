// DiskCopy 4.2 images end to end: mounted, listed and changed through the
// commands like any image, header and tags kept, the data checksum
// recomputed here independently; damaged headers refused or read-only.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

using qtest::RunResult;
using qtest::Session;

// Every offset into an image below counts from the file's start: name length at 0, data size at
// 64, tag size at 68, data checksum at 72. The data begins at 84 and the tags follow it directly.
constexpr size_t HEADER = 84;

// Overwrites four bytes in place, high byte first, so 819200 (0x000C8000) becomes 00 0C 80 00. The
// string must already reach at + 4, since nothing here makes it grow.
void put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
uint32_t get32(const std::string& s, size_t at) {
    uint32_t v = 0;
    // The cast to uint8_t matters: where char is signed, a byte of 0x80 or more would sign-extend
    // and set all the bits above it.
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}

// DiskCopy 4.2's data checksum: add each big-endian word, rotate right by one.
uint32_t checksum(const std::string& data) {
    uint32_t sum = 0;
    // Takes whole words only: an odd last byte would be left out, and empty data sums to 0.
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        sum += static_cast<uint32_t>(static_cast<uint8_t>(data[i]) << 8 |
                                     static_cast<uint8_t>(data[i + 1]));
        // The low bit comes back in at the top. For the words 1 and 2: 1 rotates to 0x80000000,
        // adding 2 gives 0x80000002, and that rotates to 0x40000001. The order of the words
        // therefore counts, unlike in a plain sum.
        sum = sum >> 1 | sum << 31;
    }
    return sum;
}

// An image around data, with its name, tags and a right checksum.
std::string diskcopy(const std::string& data, const std::string& tags,
                     const std::string& name = "Floppy") {
    std::string h(HEADER, '\0');
    // A length byte, then the characters: "Floppy" gives 6 and fills bytes 1 to 6, with zeros
    // after it. A name longer than 63 bytes would run into the size fields at 64.
    h[0] = static_cast<char>(name.size());
    h.replace(1, name.size(), name);
    put32(h, 64, static_cast<uint32_t>(data.size()));
    put32(h, 68, static_cast<uint32_t>(tags.size()));
    // The sum covers the data alone; the tags have no part in it.
    put32(h, 72, checksum(data));
    put32(h, 76, 0x5A5A1234);  // kept as found, whatever it says
    h[80] = 1;
    h[81] = 0x22;
    h[82] = 1;
    return h + data + tags;
}

// Twelve bytes for each block, so 1600 blocks give 19200. The pattern repeats only after 256
// bytes, so tags that were zeroed or moved by a few bytes would not compare equal.
std::string tag_bytes(size_t blocks) {
    std::string tags(blocks * 12, '\0');
    for (size_t i = 0; i < tags.size(); ++i) tags[i] = static_cast<char>(i * 7 + 3);
    return tags;
}

using qtest::run;

// A formatted 800K volume's bytes, with one file on it.
std::string floppy_data(const Session& s) {
    // 1600 blocks of 512 bytes make the 819200 bytes of an 800K disk.
    std::string raw = qtest::format_volume(s, "Floppy", "raw.img", 1600);
    qtest::hfs_make_file(raw, ":ReadMe", "first file");
    return qtest::read_file(raw);
}

TEST(DiskCopy, ChangedImageKeepsHeaderTagsAndAValidChecksum) {
    for (bool with_tags : {false, true}) {
        SCOPED_TRACE(with_tags ? "with tags" : "without tags");
        Session s;
        std::string data = floppy_data(s);
        std::string tags = with_tags ? tag_bytes(1600) : "";
        std::string image = s.file("System Tools.image");
        qtest::write_file(image, diskcopy(data, tags));

        RunResult m = run(s, "qmount", {"System Tools.image"});
        ASSERT_EQ(m.status, 0) << m.err;
        EXPECT_EQ(m.err, "");
        qtest::write_file(s.file("note.txt"), std::string(5000, 'x'));
        RunResult c = run(s, "qcopy", {"-r", "note.txt", ":Note"});
        ASSERT_EQ(c.status, 0) << c.err;
        RunResult l = run(s, "qls", {});
        EXPECT_EQ(l.out, "Note\nReadMe\n");

        std::string after = qtest::read_file(image);
        ASSERT_EQ(after.size(), HEADER + data.size() + tags.size());
        std::string new_data = after.substr(HEADER, data.size());
        // Shows that the copy really altered the data; otherwise the old checksum would pass the
        // next check without having been recomputed.
        EXPECT_NE(new_data, data);
        EXPECT_EQ(get32(after, 72), checksum(new_data));
        // The header is compared in two parts, 0 to 71 and 76 to 83, leaving out the four checksum
        // bytes that have to change.
        EXPECT_EQ(after.substr(0, 72), diskcopy(data, tags).substr(0, 72));
        EXPECT_EQ(after.substr(76, 8), diskcopy(data, tags).substr(76, 8));
        EXPECT_EQ(after.substr(HEADER + data.size()), tags);

        // The data without its header is a raw image, so the volume is checked both on its own and
        // inside the DiskCopy file.
        std::string cut = s.file("cut.img");
        qtest::write_file(cut, new_data);
        EXPECT_VOLUME_CONSISTENT(cut);
        EXPECT_VOLUME_CONSISTENT(image);
        EXPECT_EQ(qtest::hfs_list(cut), (std::vector<std::string>{"Note", "ReadMe"}));
    }
}

// An emulator that writes into the image without updating the checksum
// leaves it stale: the image opens for writing all the same, qmount and qvol
// say so in one line, and the next change puts the checksum right.
TEST(DiskCopy, StaleChecksumOpensForWritingAndIsWrittenAnew) {
    Session s;
    std::string data = floppy_data(s);
    std::string image = diskcopy(data, tag_bytes(1600));
    // Flipping one bit guarantees a wrong sum whatever the data holds.
    put32(image, 72, checksum(data) ^ 0x10);
    qtest::write_file(s.file("mini.image"), image);
    const std::string note =
        "DiskCopy 4.2 data checksum is stale (the image was written without updating it); it is "
        "written anew when the volume next changes\n";

    RunResult m = run(s, "qmount", {"mini.image"});
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(m.err, "qmount: mini.image: " + note);
    EXPECT_EQ(qtest::read_file(s.file("mini.image")), image) << "introducing it changes nothing";
    RunResult v = run(s, "qvol", {});
    EXPECT_EQ(v.status, 0);
    // qvol names the image by its full path, where qmount repeats the name it was given.
    EXPECT_EQ(v.err, "qvol: " + s.file("mini.image") + ": " + note);

    RunResult w = run(s, "qmkdir", {"New"});
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.err, "");
    std::string after = qtest::read_file(s.file("mini.image"));
    ASSERT_EQ(after.size(), image.size());
    EXPECT_EQ(get32(after, 72), checksum(after.substr(HEADER, data.size())));
    EXPECT_EQ(after.substr(HEADER + data.size()), tag_bytes(1600));
    // The note is gone once the change has put the right sum in the header.
    EXPECT_EQ(run(s, "qvol", {}).err, "");
    EXPECT_EQ(run(s, "qls", {}).out, "New\nReadMe\n");
    EXPECT_VOLUME_CONSISTENT(s.file("mini.image"));
}

TEST(DiskCopy, DamagedHeadersAreNamedAndWholeDataStaysReadable) {
    struct Row {
        const char* name;
        // A plain function pointer, so the lambdas in the rows can capture nothing and work only
        // on the image passed in.
        void (*damage)(std::string& image);
        int status;
        const char* mount_err;  // after "qmount: disk.image: "
        bool readable;
    };
    const Row rows[] = {
        {"tag size beyond the file", [](std::string& i) { put32(i, 68, 12 * 1600); }, 0,
         "DiskCopy 4.2 header sizes do not match the file; the image is read-only (qimage convert "
         "makes a copy that can be changed)\n",
         true},
        {"tag size beyond the file, checksum stale",
         [](std::string& i) {
             // The image is built without tags, so a claim of 19200 tag bytes runs past its end
             // while the data is still whole. Byte 75 is the low byte of the checksum; with both
             // faults present, only the size mismatch is reported.
             put32(i, 68, 12 * 1600);
             i[75] = static_cast<char>(i[75] ^ 1);
         },
         0,
         "DiskCopy 4.2 header sizes do not match the file; the image is read-only (qimage convert "
         "makes a copy that can be changed)\n",
         true},
        {"data cut short", [](std::string& i) { i.resize(i.size() - 512); }, 1,
         "DiskCopy 4.2 image is truncated: its data ends before the size its header gives "
         "(Input/output error)\n",
         false},
        {"data size not whole blocks", [](std::string& i) { put32(i, 64, 1600 * 512 - 2); }, 1,
         "DiskCopy 4.2 header gives a data size that is not a whole number of blocks (Invalid "
         "argument)\n",
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Session s;
        std::string image = diskcopy(floppy_data(s), "");
        row.damage(image);
        qtest::write_file(s.file("disk.image"), image);
        RunResult m = run(s, "qmount", {"disk.image"});
        EXPECT_EQ(m.status, row.status);
        EXPECT_EQ(m.err, std::string("qmount: disk.image: ") + row.mount_err);
        if (!row.readable) continue;
        EXPECT_EQ(run(s, "qls", {}).out, "ReadMe\n");
        RunResult w = run(s, "qmkdir", {"New"});
        EXPECT_EQ(w.status, 1);
        // Drops the newline that ends mount_err, because qmkdir gives the same reason in the
        // middle of its own line.
        std::string reason(row.mount_err, std::strlen(row.mount_err) - 1);
        EXPECT_EQ(w.err, "qmkdir: \"New\": " + reason + " (Read-only file system)\n");
        // The refused change leaves every byte alone, the wrong header fields included.
        EXPECT_EQ(qtest::read_file(s.file("disk.image")), image);
    }
}

}  // namespace

}  // namespace quivane
