// qcheck end to end: its operands and options, the current volume as the
// default, and the exit statuses of a check that cannot run. What it finds
// and repairs is the corpus's business (tests/hfs/check).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

using qtest::RunResult;

constexpr const char* CLEAN =
    "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 0 files, 0 folders), bitmap "
    "(2874 allocation blocks): no problems found\n";
constexpr const char* USAGE = "Usage: qcheck [-n | -y] [-v] [device-path [partition-no]]\n";

TEST(Qcheck, ChecksTheCurrentVolumeOrTheNamedOne) {
    qtest::Session s;
    qtest::format_volume(s, "Clean");
    struct Row {
        std::vector<std::string> args;
        std::string out;
    } rows[] = {
        {{}, CLEAN},
        {{"disk.img"}, CLEAN},
        {{"-n", "disk.img", "0"}, CLEAN},
        {{"-y", "disk.img"}, CLEAN},
        {{"-v"},
         std::string("checking the MDB\nchecking the extents tree\nchecking the catalog tree\n"
                     "checking the catalog records\nchecking the bitmap\n") +
             CLEAN},
    };
    for (const Row& row : rows) {
        RunResult r = qtest::run(s, "qcheck", row.args);
        EXPECT_EQ(r.out, row.out) << testing::PrintToString(row.args);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
    EXPECT_FALSE(qtest::file_exists(s.file("disk.img-journal")));
    EXPECT_VOLUME_CONSISTENT(s.file("disk.img"));
}

// A check that only reads leaves a journal alone and names it; a repair
// deals with it first, as a mount does.
TEST(Qcheck, NamesAJournalItLeavesToTheRepair) {
    qtest::Session s;
    qtest::format_volume(s, "Clean");
    qtest::write_file(s.file("disk.img-journal"), "not a journal");
    RunResult n = qtest::run(s, "qcheck", {"-n", "disk.img"});
    EXPECT_EQ(n.out.substr(0, n.out.find('\n') + 1),
              std::string("journal disk.img-journal") +
                  ": a write-out a killed run left; qcheck -y or the next mount finishes or drops "
                  "it\n");
    EXPECT_EQ(n.status, 4);
    EXPECT_EQ(qtest::read_file(s.file("disk.img-journal")), "not a journal");
    RunResult y = qtest::run(s, "qcheck", {"-y", "disk.img"});
    EXPECT_EQ(y.out, CLEAN);
    EXPECT_EQ(y.status, 0);
    EXPECT_FALSE(qtest::file_exists(s.file("disk.img-journal")));
}

// qcopy -R out of a damaged volume reads a repair of it made in memory:
// a folder whose record is unreadable (its thread still there) comes out
// whole, and the medium stays byte for byte as it was.
TEST(Qcheck, TreeCopyOutOfADamagedVolumeReadsARepairInMemory) {
    qtest::Session s;
    std::string image = qtest::format_volume(s, "Salvage");
    qtest::must_run(s, "qmkdir", {"Letters"});
    qtest::write_file(s.file("one"), "first letter\n");
    qtest::write_file(s.file("two"), "second letter\n");
    qtest::must_run(s, "qcopy", {"-r", s.file("one"), s.file("two"), ":Letters:"});
    // The folder record's key: length, reserved, parent 2, the name; its
    // data (type 1) from the next even offset.
    std::string img = qtest::read_file(image);
    const std::string key = std::string("\0\0\0\2\7Letters", 12);
    size_t at = img.find(key);
    ASSERT_NE(at, std::string::npos);
    size_t data = (at - 2) + ((static_cast<unsigned char>(img[at - 2]) + 2u) & ~1u);
    ASSERT_EQ(img[data], 1);
    img[data] = 9;
    qtest::write_file(image, img);

    RunResult r = qtest::run(s, "qcopy", {"-R", ":", s.file("out")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("damaged; copying from a repair of it made in memory"), std::string::npos)
        << r.err;
    EXPECT_EQ(qtest::read_file(s.file("out/Letters/one")), "first letter\n");
    EXPECT_EQ(qtest::read_file(s.file("out/Letters/two")), "second letter\n");
    EXPECT_EQ(qtest::read_file(image), img);
}

TEST(Qcheck, ExitStatusesOfACheckThatCannotRun) {
    qtest::Session s;
    qtest::write_file(s.file("zeros.img"), std::string(800 * 1024, '\0'));
    qtest::write_file(s.file("empty.img"), "");
    struct Row {
        std::vector<std::string> args;
        std::string err;
        int status;
    } rows[] = {
        {{}, "qcheck: No volume is current: name the medium to check\n", 8},
        {{"missing.img"},
         "qcheck: missing.img: error opening device (No such file or directory)\n",
         8},
        {{"zeros.img"},
         "qcheck: zeros.img: holds only zeros: no volume has been written on it (Invalid "
         "argument)\n",
         8},
        {{"empty.img"},
         "qcheck: empty.img: is an empty image: no volume has been written on it (Invalid "
         "argument)\n",
         8},
        {{"-n", "-y", "zeros.img"}, USAGE, 16},
        {{"-x", "zeros.img"}, std::string("qcheck: unknown option -x\n") + USAGE, 16},
        {{"a", "1", "b"}, USAGE, 16},
    };
    for (const Row& row : rows) {
        RunResult r = qtest::run(s, "qcheck", row.args);
        EXPECT_EQ(r.err, row.err) << testing::PrintToString(row.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, row.status) << testing::PrintToString(row.args);
    }
    EXPECT_EQ(qtest::read_file(s.file("zeros.img")), std::string(800 * 1024, '\0'));
}

}  // namespace

}  // namespace quivane
