// qmount, qformat, qvol and qumount end to end, on image files in the
// session's directory, typed as relative paths the way a user would; the
// state file records them as absolute paths, shown here with the session's
// directory as DIR.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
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

// Runs a command that a test needs only as a step on its way and shows its error output if it
// fails. ASSERT_EQ needs a function returning void and leaves only this helper: the calling test
// is marked failed but carries on with its next statement.
void must(const Session& s, const std::string& op, const std::vector<std::string>& args) {
    RunResult r = run(s, op, args);
    ASSERT_EQ(r.status, 0) << op << " failed: " << r.err;
}

// The two date lines vary from run to run.
std::string undated(const std::string& text) {
    // The dot stops at a newline, so each match covers one line, and $1 keeps the text up to "on
    // ". "Volume was created on" plus whatever date follows becomes "Volume was created on DATE".
    static const std::regex dates("(Volume was (created|last modified) on ).*\n");
    return std::regex_replace(text, dates, "$1DATE\n");
}

// Builds the report expected for one volume, to be compared with output that has passed through
// undated(). The count is 64 bits wide, so volumes beyond 4 GiB can be expected too. With
// FLOPPY_FREE, 2830 * 512, the last line reads "Volume has 1448960 bytes free". The locked text
// goes directly after the closing quote.
std::string info(const std::string& name, unsigned long long free_bytes, const char* locked = "") {
    return "Volume name is \"" + name + "\"" + locked + "\nVolume was created on DATE\n" +
           "Volume was last modified on DATE\nVolume has " + std::to_string(free_bytes) +
           " bytes free\n";
}

// A fresh 1440 KB volume: 2874 allocation blocks less 22 for each B*-tree.
constexpr unsigned long FLOPPY_FREE = (2874 - 44) * 512UL;
// A fresh volume of 3200 blocks: 3194 allocation blocks less 24 per tree.
constexpr unsigned long PARTITION_FREE = (3194 - 48) * 512UL;

// text with the session's directory written as DIR.
std::string here(const Session& s, std::string text) {
    // Each search starts again from the front, which ends because the replacement "DIR" does not
    // contain the absolute path being looked for. The session's directory must not be empty: an
    // empty string is found at 0 every time.
    for (size_t at; (at = text.find(s.dir())) != std::string::npos;)
        text.replace(at, s.dir().size(), "DIR");
    return text;
}

// hfs.cfg with each record's creation date replaced by "D".
std::string state(const Session& s) {
    // The first line of the state is the index of the current record, counted from 0, or -1 when
    // none is current. Each line after it is a record of five fields separated by TABs: volume
    // name, creation date, path, partition and current folder.
    std::istringstream in(qtest::state_file(s));
    std::string line, out;
    bool first = true;
    while (std::getline(in, line)) {
        if (!first) {
            // The date lies between the first TAB (a) and the second (b). Both TABs are kept, so
            // "Test\t123\t/x/disk.img\t0\t:" becomes "Test\tD\t/x/disk.img\t0\t:". A line with
            // fewer than two TABs passes unchanged and so shows up in the comparison.
            size_t a = line.find('\t');
            size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
            if (b != std::string::npos) line = line.substr(0, a + 1) + "D" + line.substr(b);
        }
        // Cleared only after the first line has been handled, so that the index line is never
        // treated as a record.
        first = false;
        out += line + "\n";
    }
    // An empty state gives an empty string, which the tests use to tell "nothing was ever
    // recorded" from "-1\n", where records were made and none is current.
    return here(s, out);
}

// Makes an image without a volume on it. The default of 2880 blocks of 512 bytes is the 1440 KB
// medium that FLOPPY_FREE is worked out for, so a test that passes another size cannot expect that
// figure.
void blank(const Session& s, const std::string& name, uint32_t blocks = 2880) {
    qtest::make_blank_image(s.file(name), blocks);
}

// Driver partition, two HFS partitions of 3200 blocks with free space between.
void partitioned(const Session& s, const std::string& name) {
    // The commands number the Apple_HFS entries alone: 1 and 2 select the two volumes, and 3 is
    // refused although four entries are listed here. Changing the size of 3200 blocks means
    // changing PARTITION_FREE as well.
    qtest::make_partitioned_image(s.file(name), {{"Apple_Driver43", 64, "Macintosh"},
                                                 {"Apple_HFS", 3200, "First"},
                                                 {"Apple_Free", 16, "Extra"},
                                                 {"Apple_HFS", 3200, "Second"}});
}

// One command line and the usage text that follows the command's name. The help test leaves args
// empty, since it passes only --help.
struct UsageRow {
    const char* op;
    std::vector<std::string> args;
    const char* usage;
};

TEST(VolumeCommands, WrongArgumentsPrintUsage) {
    const UsageRow rows[] = {
        {"qmount", {}, "source-path [partition-no] | -l source-path ..."},
        {"qmount", {"a", "1", "x"}, "source-path [partition-no] | -l source-path ..."},
        {"qformat",
         {},
         "[-l label] [-s size] [-d | -p count [-D image]] device-path [partition-no]"},
        {"qformat",
         {"-l", "Name"},
         "[-l label] [-s size] [-d | -p count [-D image]] device-path [partition-no]"},
        {"qformat",
         {"-l", "Name", "a", "1", "x"},
         "[-l label] [-s size] [-d | -p count [-D image]] device-path [partition-no]"},
        {"qformat",
         {"a", "1", "x"},
         "[-l label] [-s size] [-d | -p count [-D image]] device-path [partition-no]"},
        {"qvol", {"a", "b"}, "[volume-name-or-path]"},
        {"qumount", {"a", "b"}, "[volume-name-or-path]"},
    };
    for (const auto& row : rows) {
        Session s;
        RunResult r = run(s, row.op, row.args);
        EXPECT_EQ(r.status, 1) << row.op;
        EXPECT_EQ(r.out, "") << row.op;
        EXPECT_EQ(r.err, std::string("Usage: ") + row.op + " " + row.usage + "\n") << row.op;
    }
}

TEST(VolumeCommands, HelpShowsUsageAndPurposeOnStdout) {
    const UsageRow rows[] = {
        {"qmount", {}, "source-path [partition-no] | -l source-path ..."},
        {"qformat",
         {},
         "[-l label] [-s size] [-d | -p count [-D image]] device-path [partition-no]"},
        {"qvol", {}, "[volume-name-or-path]"},
        {"qumount", {}, "[volume-name-or-path]"},
    };
    for (const auto& row : rows) {
        Session s;
        RunResult r = run(s, row.op, {"--help"});
        EXPECT_EQ(r.status, 0) << row.op;
        EXPECT_EQ(r.err, "") << row.op;
        std::string usage = std::string("Usage: ") + row.op + " " + row.usage + "\n";
        ASSERT_EQ(r.out.substr(0, usage.size()), usage) << row.op;
        // One line of description, then the options (when there are any)
        // one per line.
        std::string rest = r.out.substr(usage.size());
        const size_t end = rest.find('\n');
        EXPECT_GT(end, 10u) << row.op;
        std::string options = rest.substr(end + 1);
        EXPECT_TRUE(options.empty() || options.rfind("\nOptions:\n  ", 0) == 0)
            << row.op << ": " << options;
        EXPECT_FALSE(qtest::file_exists(s.home() + "/hfs.cfg")) << row.op;
    }
}

TEST(Qmount, MediumThatCannotBeMountedIsReported) {
    Session s;
    blank(s, "zero.img");
    // Five bytes, far less than the boot blocks and volume header of an HFS volume.
    qtest::write_file(s.file("tiny.img"), "short");
    struct Row {
        std::vector<std::string> args;
        const char* err;
    } rows[] = {
        {{"missing.img"},
         "qmount: missing.img: error opening device (No such file or directory)\n"},
        {{"zero.img"},
         "qmount: zero.img: holds only zeros: no volume has been written on it (Invalid "
         "argument)\n"},
        {{"zero.img", "2"},
         "qmount: zero.img: holds only zeros: no volume has been written on it (Invalid "
         "argument)\n"},
    };
    // The zero-filled image gives the same message with and without a partition number. Messages
    // show the path as it was typed, so they are compared without here().
    for (const auto& row : rows) {
        RunResult r = run(s, "qmount", row.args);
        EXPECT_EQ(r.status, 1) << row.args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.err);
    }
    RunResult r = run(s, "qmount", {"tiny.img"});
    EXPECT_EQ(r.status, 1);
    // Only the start of the message is fixed here: it must name the command and the medium, while
    // the reason is left open.
    EXPECT_EQ(r.err.rfind("qmount: tiny.img: ", 0), 0u) << r.err;
    // A failed mount writes no record and not even an index line.
    EXPECT_EQ(state(s), "");
}

// Damage found in a tree is reported with the tree and node it is in,
// carried up through every layer to the message.
TEST(Qmount, TreeDamageSaysWhichTreeAndNode) {
    Session s;
    blank(s, "disk.img");
    must(s, "qformat", {"disk.img"});
    std::string img = qtest::read_file(s.file("disk.img"));
    // Reads n bytes at offset at as a big-endian number, the byte order of HFS structures. The
    // cast matters where char is signed: 0x80 would otherwise be extended with ones and spoil the
    // bytes above it. The bytes 02 00 give 512.
    auto be = [&](size_t at, int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; i++) v = v << 8 | static_cast<uint8_t>(img[at + i]);
        return v;
    };
    // The catalog's node 0 starts its first extent (drAlBlSt, drAlBlkSiz, drCTExtRec).
    uint64_t header = be(1024 + 28, 2) * 512 + be(1024 + 150, 2) * be(1024 + 20, 4);
    // Byte 8 of a node descriptor is the node's type. Changing this one byte of a freshly
    // formatted volume leaves a single cause for the failure, so the expected message can name the
    // tree and node exactly.
    img[header + 8] = 0;  // the header node claims to be an index node
    qtest::write_file(s.file("disk.img"), img);
    RunResult r = run(s, "qmount", {"disk.img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "qmount: disk.img: malformed b*-tree header node (catalog tree, node 0) "
              "(Input/output error)\n");
}

TEST(Qformat, FormatsRecordsAndMakesCurrentAtRoot) {
    Session s;
    blank(s, "disk.img");
    RunResult r = run(s, "qformat", {"-l", "Test", "disk.img"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(undated(here(s, r.out)), info("Test", FLOPPY_FREE));
    // A medium without a partition map is recorded as partition 1, as qmount takes it.
    EXPECT_EQ(state(s), "0\nTest\tD\tDIR/disk.img\t1\t:\n");
    EXPECT_EQ(qtest::hfs_list(s.file("disk.img")), std::vector<std::string>{});
    EXPECT_VOLUME_CONSISTENT(s.file("disk.img"));

    r = run(s, "qvol", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(undated(here(s, r.out)),
              "Current volume is mounted from DIR/disk.img\n" + info("Test", FLOPPY_FREE));
}

// A medium of 8 GiB: the free bytes of its 65535 large allocation blocks do
// not fit in 32 bits and are shown whole (the MDB's drFreeBks x drAlBlkSiz).
TEST(Qformat, FreeBytesBeyondFourGiBAreShownWhole) {
    Session s;
    { std::ofstream(s.file("big.img")); }
    // Extending the empty file gives it its full size without writing 8 GiB, on hosts that support
    // sparse files. The LL suffix is needed because 8 << 30 does not fit in a 32-bit int.
    ASSERT_EQ(truncate(s.file("big.img").c_str(), 8LL << 30), 0);
    RunResult r = run(s, "qformat", {"-l", "Big", "big.img"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream img(s.file("big.img"), std::ios::binary);
    unsigned char mdb[64] = {};
    img.seekg(1024);
    img.read(reinterpret_cast<char*>(mdb), sizeof mdb);
    // The top byte is widened before its shift, since as an int a value of 0x80 or more would
    // reach the sign bit. The other three bytes stay below 2^24 and need no widening.
    const uint64_t al_blk_siz = uint64_t{mdb[20]} << 24 | mdb[21] << 16 | mdb[22] << 8 | mdb[23];
    const uint64_t free_bks = mdb[34] << 8 | mdb[35];
    // Guards the test itself: if the product fitted in 32 bits, a command that cut the number
    // short would pass as well.
    ASSERT_GT(free_bks * al_blk_siz, 0xFFFFFFFFull);
    EXPECT_EQ(undated(here(s, r.out)), info("Big", free_bks * al_blk_siz));
}

TEST(Qformat, DefaultLabelAndDashLAloneAsDevicePath) {
    Session s;
    blank(s, "disk.img");
    RunResult r = run(s, "qformat", {"disk.img"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(undated(here(s, r.out)), info("Untitled", FLOPPY_FREE));

    r = run(s, "qformat", {"-l"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qformat: -l: error opening device for writing (No such file or directory)\n");
    EXPECT_EQ(state(s), "0\nUntitled\tD\tDIR/disk.img\t1\t:\n");
}

TEST(Qformat, BadLabelsAndSmallMediaAreRefused) {
    Session s;
    blank(s, "disk.img");
    // One block short of the minimum: 800K is 1600 blocks of 512 bytes.
    blank(s, "small.img", 1599);
    struct Row {
        std::vector<std::string> args;
        const char* err;
    } rows[] = {
        {{"-l", "a:b", "disk.img"},
         "qformat: disk.img: volume name may not contain colons (Invalid argument)\n"},
        {{"-l", "", "disk.img"},
         "qformat: disk.img: volume name must be 1-27 chars (Invalid argument)\n"},
        {{"-l", std::string(28, 'n'), "disk.img"},
         "qformat: disk.img: volume name must be 1-27 chars (Invalid argument)\n"},
        {{"small.img"}, "qformat: small.img: volume size must be >= 800K (Invalid argument)\n"},
    };
    for (const auto& row : rows) {
        RunResult r = run(s, "qformat", row.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.err);
    }
    // Checked before the successful format below, which adds a record.
    EXPECT_EQ(state(s), "");
    // The longest label allowed: 27 characters pass where 28 were refused above.
    must(s, "qformat", {"-l", std::string(27, 'n'), "disk.img"});
    EXPECT_VOLUME_CONSISTENT(s.file("disk.img"));
}

// A TAB or newline would break the state file's lines: nothing is written,
// neither to the medium nor to the state.
TEST(Qformat, NamesThatCannotBeRecordedAreRefusedBeforeWriting) {
    Session s;
    blank(s, "disk.img");
    must(s, "qformat", {"-l", "Keep", "disk.img"});
    const std::string before_image = qtest::read_file(s.file("disk.img"));
    const std::string before_state = qtest::state_file(s);
    struct Row {
        const char* op;
        std::vector<std::string> args;
        const char* err;
    } rows[] = {
        {"qformat",
         {"-l", "Tab\there", "disk.img"},
         "qformat: disk.img: a volume name containing a TAB or newline cannot be recorded\n"},
        {"qformat",
         {"-l", "New\nline", "disk.img"},
         "qformat: disk.img: a volume name containing a TAB or newline cannot be recorded\n"},
        {"qformat",
         {"disk\t.img"},
         "qformat: a source path containing a TAB or newline cannot be recorded\n"},
        {"qmount",
         {"disk\n.img"},
         "qmount: a source path containing a TAB or newline cannot be recorded\n"},
    };
    for (const auto& row : rows) {
        RunResult r = run(s, row.op, row.args);
        EXPECT_EQ(r.status, 1) << row.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.err);
    }
    EXPECT_EQ(qtest::read_file(s.file("disk.img")), before_image);
    // The failed qmount left no volume current; the record stays.
    EXPECT_EQ(qtest::state_file(s), "-1" + before_state.substr(before_state.find('\n')));
}

// A damaged or hostile image can carry such a name in its MDB.
TEST(Qmount, VolumeNameWithTabIsNotRecorded) {
    Session s;
    blank(s, "disk.img");
    // qformat refuses a label with a TAB, so the volume gets an underscore as a placeholder, to be
    // overwritten in the image. One byte replaces another, and the stored name length stays right.
    must(s, "qformat", {"-l", "Tab_name", "disk.img"});
    must(s, "qumount", {});
    std::string image = qtest::read_file(s.file("disk.img"));
    // drVN: a length byte at offset 36 of the MDB in block 2, then the name.
    ASSERT_EQ(image.substr(1024 + 37, 8), "Tab_name");
    // The name starts at 1024 + 37, and its character 3 is the underscore of "Tab_name".
    image[1024 + 37 + 3] = '\t';
    qtest::write_file(s.file("disk.img"), image);
    RunResult r = run(s, "qmount", {"disk.img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "qmount: disk.img: a volume name containing a TAB or newline cannot be recorded\n");
    // The -1 comes from the qumount above; the refused mount has added no record.
    EXPECT_EQ(state(s), "-1\n");
}

TEST(Qmount, SameImageTwiceKeepsOneRecord) {
    Session s;
    blank(s, "a.img");
    blank(s, "b.img");
    must(s, "qformat", {"-l", "Alpha", "a.img"});
    must(s, "qformat", {"-l", "Beta", "b.img"});
    RunResult r = run(s, "qmount", {"a.img"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(undated(here(s, r.out)), info("Alpha", FLOPPY_FREE));
    // The format and the mount record the medium as the same partition.
    const std::string one_each = "0\nAlpha\tD\tDIR/a.img\t1\t:\nBeta\tD\tDIR/b.img\t1\t:\n";
    EXPECT_EQ(state(s), one_each);
    r = run(s, "qvol", {});
    EXPECT_EQ(undated(here(s, r.out)), "Current volume is mounted from DIR/a.img\n" +
                                           info("Alpha", FLOPPY_FREE) +
                                           "\nOther known volumes:\n  DIR/b.img  Beta\n");
    must(s, "qmkdir", {"Sub"});
    must(s, "qcd", {"Sub"});
    must(s, "qmount", {"a.img"});
    EXPECT_EQ(state(s), one_each);
    // Other spellings of the same path are the same record, and so is
    // partition 0 of a medium without a partition map.
    const std::string dir_name = s.dir().substr(s.dir().rfind('/') + 1);
    for (const std::string& spelling :
         std::vector<std::string>{s.file("a.img"), "./a.img", "../" + dir_name + "//a.img"}) {
        must(s, "qmount", {spelling});
        EXPECT_EQ(state(s), one_each) << spelling;
    }
    must(s, "qmount", {"a.img", "0"});
    EXPECT_EQ(state(s), one_each);
    must(s, "qformat", {"-l", "Alpha", "a.img"});
    EXPECT_EQ(state(s), one_each);
    // The record works from any working directory.
    qtest::RunOptions elsewhere;
    elsewhere.cwd = "/";
    EXPECT_EQ(s.run("qls", {}, elsewhere).status, 0);
    EXPECT_VOLUME_CONSISTENT(s.file("a.img"));
}

TEST(Qformat, PartitionedImageHoldsTwoVolumesListedByQvol) {
    Session s;
    partitioned(s, "hd.img");
    const std::string map_before = qtest::read_file(s.file("hd.img")).substr(0, 64 * 512);
    RunResult r = run(s, "qformat", {"-l", "One", "hd.img", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(undated(here(s, r.out)), info("One", PARTITION_FREE));
    r = run(s, "qformat", {"-l", "Two", "hd.img", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qtest::read_file(s.file("hd.img")).substr(0, 64 * 512), map_before);

    r = run(s, "qvol", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(undated(here(s, r.out)), "Current volume is mounted from DIR/hd.img, partition 2\n" +
                                           info("Two", PARTITION_FREE) +
                                           "\nOther known volumes:\n  DIR/hd.img  One\n");
    must(s, "qvol", {"one"});
    r = run(s, "qvol", {});
    EXPECT_EQ(undated(here(s, r.out)), "Current volume is mounted from DIR/hd.img, partition 1\n" +
                                           info("One", PARTITION_FREE) +
                                           "\nOther known volumes:\n  DIR/hd.img    2  Two\n");
    EXPECT_EQ(state(s), "0\nOne\tD\tDIR/hd.img\t1\t:\nTwo\tD\tDIR/hd.img\t2\t:\n");

    // Each partition keeps its own catalog.
    must(s, "qmkdir", {"OnlyInOne"});
    EXPECT_EQ(qtest::hfs_list(s.file("hd.img"), ":", 1), std::vector<std::string>{"OnlyInOne"});
    EXPECT_EQ(qtest::hfs_list(s.file("hd.img"), ":", 2), std::vector<std::string>{});

    for (const char* part : {"3", "0"}) {
        r = run(s, "qmount", {"hd.img", part});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "qmount: hd.img: can't find HFS partition (Invalid argument)\n");
    }
    r = run(s, "qmount", {"hd.img", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(state(s), "1\nOne\tD\tDIR/hd.img\t1\t:\nTwo\tD\tDIR/hd.img\t2\t:\n");
    // Without a number qmount takes the first HFS partition.
    r = run(s, "qmount", {"hd.img"});
    EXPECT_EQ(undated(here(s, r.out)), info("One", PARTITION_FREE));
    EXPECT_EQ(state(s), "0\nOne\tD\tDIR/hd.img\t1\t:\nTwo\tD\tDIR/hd.img\t2\t:\n");
    EXPECT_VOLUME_CONSISTENT(s.file("hd.img"), 1);
    EXPECT_VOLUME_CONSISTENT(s.file("hd.img"), 2);
}

TEST(Qvol, WithoutRecordsSaysSo) {
    Session s;
    RunResult r = run(s, "qvol", {});
    // Having no volumes is an answer and not an error: status 0, with the hint on stdout.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "No known volumes; use `qmount' to introduce new volumes\n");
    EXPECT_EQ(r.err, "");
}

TEST(Qvol, ListsKnownVolumesWhenNoneIsCurrent) {
    Session s;
    blank(s, "a.img");
    blank(s, "b.img");
    must(s, "qformat", {"-l", "Alpha", "a.img"});
    must(s, "qformat", {"-l", "Beta", "b.img"});
    must(s, "qumount", {});
    RunResult r = run(s, "qvol", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(here(s, r.out), "Known volumes:\n  DIR/a.img  Alpha\n");
}

TEST(Qvol, SwitchMatchesNameInAnyCaseAndPathExactly) {
    Session s;
    blank(s, "a.img");
    blank(s, "b.img");
    must(s, "qformat", {"a.img"});
    must(s, "qformat", {"-l", "Beta", "b.img"});

    RunResult r = run(s, "qvol", {"untitled"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(undated(here(s, r.out)),
              "Current volume is mounted from DIR/a.img\n" + info("Untitled", FLOPPY_FREE));
    EXPECT_EQ(state(s), "0\nUntitled\tD\tDIR/a.img\t1\t:\nBeta\tD\tDIR/b.img\t1\t:\n");

    r = run(s, "qvol", {"b.img"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(state(s).substr(0, 2), "1\n");

    // A name that matches no volume leaves none current.
    for (const char* unknown : {"B.IMG", "Gamma", "a.img/"}) {
        r = run(s, "qvol", {unknown});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("qvol: Unknown volume \"") + unknown + "\"\n");
        EXPECT_EQ(state(s), "-1\nUntitled\tD\tDIR/a.img\t1\t:\nBeta\tD\tDIR/b.img\t1\t:\n");
        must(s, "qvol", {"b.img"});
    }
    // Another spelling of a recorded path names the same record.
    must(s, "qvol", {"./a.img"});
    EXPECT_EQ(state(s).substr(0, 2), "0\n");
}

// The medium in a.img was exchanged for another volume since it was recorded.
TEST(Qvol, ExchangedMediumIsReportedAndNothingActsOnIt) {
    Session s;
    blank(s, "a.img");
    blank(s, "b.img");
    must(s, "qformat", {"-l", "One", "a.img"});
    must(s, "qformat", {"-l", "Two", "b.img"});
    must(s, "qvol", {"One"});
    const std::string other = qtest::read_file(s.file("b.img"));
    qtest::write_file(s.file("a.img"), other);
    const std::string mismatch =
        "Expected volume \"One\" not found\nOP: Replace media on DIR/a.img or use `qmount'\n";
    auto said = [&](const std::string& op) {
        std::string text = op + ": " + mismatch;
        return text.replace(text.find("OP"), 2, op);
    };

    // The report goes on past the mismatch and succeeds.
    RunResult r = run(s, "qvol", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        here(s, r.out),
        "Current volume is mounted from DIR/a.img\n\nOther known volumes:\n  DIR/b.img  Two\n");
    EXPECT_EQ(here(s, r.err), said("qvol"));

    // Commands that need the volume refuse to touch the other medium.
    r = run(s, "qmkdir", {"x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(here(s, r.err), said("qmkdir"));
    EXPECT_EQ(qtest::read_file(s.file("a.img")), other);

    // Switching to it fails, and leaves no volume current.
    r = run(s, "qvol", {"a.img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(here(s, r.out), "Current volume is mounted from DIR/a.img\n");
    EXPECT_EQ(here(s, r.err), said("qvol"));
    EXPECT_EQ(state(s), "-1\nOne\tD\tDIR/a.img\t1\t:\nTwo\tD\tDIR/b.img\t1\t:\n");
    EXPECT_EQ(qtest::read_file(s.file("a.img")), other);
}

// A qmount or qvol that fails leaves no volume current: the next command
// says so rather than change the volume that was current before, and the
// known volumes stay known.
TEST(Qmount, FailureLeavesNoVolumeCurrent) {
    Session s;
    blank(s, "a.img");
    blank(s, "zero.img");
    must(s, "qformat", {"-l", "Alpha", "a.img"});
    const std::string before = qtest::read_file(s.file("a.img"));
    const std::vector<std::vector<std::string>> failing = {
        {"qmount", "zero.img"}, {"qmount", "missing.img"}, {"qmount"}, {"qvol", "Gamma"}};
    for (const std::vector<std::string>& command : failing) {
        SCOPED_TRACE(command.back());
        must(s, "qvol", {"Alpha"});
        RunResult r = run(s, command[0], {command.begin() + 1, command.end()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(state(s), "-1\nAlpha\tD\tDIR/a.img\t1\t:\n");
        r = run(s, "qmkdir", {"X"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "qmkdir: No volume is current; use `qmount' or `qvol'\n");
        EXPECT_EQ(here(s, run(s, "qvol", {}).out), "Known volumes:\n  DIR/a.img  Alpha\n");
    }
    EXPECT_EQ(qtest::read_file(s.file("a.img")), before);
}

// Two known volumes of one name, or two partitions of one medium, are
// named rather than one of them picked; each path names its own.
TEST(Qvol, NameOfSeveralVolumesIsRefusedNamingTheirMedia) {
    Session s;
    blank(s, "a.img");
    blank(s, "b.img");
    must(s, "qformat", {"-l", "Vol A", "a.img"});
    must(s, "qformat", {"-l", "Vol A", "b.img"});
    must(s, "qformat", {"-s", "4M", "-p", "2", "hd.img"});
    must(s, "qmount", {"hd.img", "2"});
    for (const char* op : {"qvol", "qumount"}) {
        RunResult r = run(s, op, {"vol a"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(here(s, r.err), std::string(op) +
                                      ": \"vol a\" names 2 known volumes: \"Vol A\" on DIR/a.img, "
                                      "\"Vol A\" on DIR/b.img; name the medium, or qmount it with "
                                      "its partition\n");
        r = run(s, op, {"hd.img"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(here(s, r.err), std::string(op) +
                                      ": \"hd.img\" names 2 known volumes: \"Untitled\" on "
                                      "DIR/hd.img, \"Untitled\" on DIR/hd.img partition 2; name "
                                      "the medium, or qmount it with its partition\n");
    }
    EXPECT_EQ(state(s).substr(0, 3), "-1\n");
    RunResult r = run(s, "qvol", {"b.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(state(s).substr(0, 2), "1\n");
}

// The columns of the other known volumes line up whatever the lengths of
// their paths.
TEST(Qvol, OtherKnownVolumesLineUp) {
    Session s;
    ASSERT_EQ(mkdir(s.file("a much longer directory name").c_str(), 0755), 0);
    blank(s, "a much longer directory name/long.img");
    must(s, "qformat", {"-l", "Long", "a much longer directory name/long.img"});
    // Two characters of two bytes each: the column counts characters.
    blank(s, "\xC3\xA9t\xC3\xA9.img");
    must(s, "qformat", {"-l", "Summer", "\xC3\xA9t\xC3\xA9.img"});
    must(s, "qformat", {"-s", "4M", "-p", "2", "hd.img", "2"});
    blank(s, "c.img");
    must(s, "qformat", {"-l", "Current", "c.img"});
    RunResult r = run(s, "qvol", {});
    EXPECT_EQ(undated(here(s, r.out)),
              "Current volume is mounted from DIR/c.img\n" + info("Current", FLOPPY_FREE) +
                  "\nOther known volumes:\n"
                  "  DIR/a much longer directory name/long.img       Long\n"
                  "  DIR/\xC3\xA9t\xC3\xA9.img                                     Summer\n"
                  "  DIR/hd.img                                   2  Untitled\n");
}

TEST(Qumount, ForgetsRecordsAndKeepsTheCurrentOne) {
    Session s;
    for (const char* f : {"a.img", "b.img", "c.img"}) blank(s, f);
    must(s, "qformat", {"-l", "A", "a.img"});
    must(s, "qformat", {"-l", "B", "b.img"});
    must(s, "qformat", {"-l", "C", "c.img"});
    must(s, "qvol", {"B"});

    // Forgetting a record before the current one keeps the same volume current.
    must(s, "qumount", {"a"});
    EXPECT_EQ(state(s), "0\nB\tD\tDIR/b.img\t1\t:\nC\tD\tDIR/c.img\t1\t:\n");
    must(s, "qumount", {"c.img"});
    EXPECT_EQ(state(s), "0\nB\tD\tDIR/b.img\t1\t:\n");

    RunResult r = run(s, "qumount", {"a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qumount: Unknown volume \"a\"\n");

    // A relative path names the medium from another directory, or once
    // the medium is gone, as it was typed where it was recorded.
    ASSERT_EQ(mkdir(s.file("sub").c_str(), 0755), 0);
    blank(s, "sub/a-copy.img");
    must(s, "qformat", {"sub/a-copy.img"});
    qtest::RunOptions inside, elsewhere;
    inside.cwd = s.file("sub");
    elsewhere.cwd = "/";
    const std::string only_b = "-1\nB\tD\tDIR/b.img\t1\t:\n";
    EXPECT_EQ(s.run("qumount", {"a-copy.img"}, inside).status, 0);
    EXPECT_EQ(state(s), only_b);
    must(s, "qmount", {"sub/a-copy.img"});
    EXPECT_EQ(s.run("qumount", {"a-copy.img"}, elsewhere).status, 0);
    EXPECT_EQ(state(s), only_b);
    must(s, "qmount", {"sub/a-copy.img"});
    ASSERT_EQ(remove(s.file("sub/a-copy.img").c_str()), 0);
    EXPECT_EQ(s.run("qumount", {"./a-copy.img"}, inside).status, 0);
    EXPECT_EQ(state(s), only_b);
    must(s, "qvol", {"B"});

    // qumount never touches the medium: it goes even when the image is gone.
    ASSERT_EQ(remove(s.file("b.img").c_str()), 0);
    must(s, "qumount", {});
    EXPECT_EQ(state(s), "-1\n");
    r = run(s, "qumount", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qumount: No volume is current\n");
}

}  // namespace

}  // namespace quivane
