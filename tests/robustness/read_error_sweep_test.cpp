// A read that fails, at every read of a copy in in turn (strace injects
// EIO, every one, not a sample): the run fails with a one-line message
// that names a read error, never takes the failure for corrupt input or
// for the end of the source, and leaves the volume holding what it held.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "robust_support.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

// A sanitizer build's leak checker refuses to run under a tracer and says
// so at the end of every run: off here, where the output is checked.
const std::vector<std::string> kQuiet = {"ASAN_OPTIONS=detect_leaks=0"};

struct ReadCase {
    const char* label;
    const char* mode;
    const char* source;
};

class ReadErrorSweep : public ::testing::TestWithParam<ReadCase> {};

// The source of each conversion, the MacBinary and BinHex ones as our own
// copy out writes them.
void make_sources(const qtest::Session& s) {
    qtest::format_volume(s, "Read", "disk.img", 1600);
    qtest::hfs_make_file(s.file("disk.img"), ":Doc", robust::pattern_bytes(150000, 3), "TEXT",
                         "ttxt");
    qtest::must_run(s, "qcopy", {"-m", ":Doc", "doc.bin"});
    qtest::must_run(s, "qcopy", {"-b", ":Doc", "doc.hqx"});
    qtest::must_run(s, "qcopy", {"-s", ":Doc", "doc.as"});
    qtest::write_file(s.file("doc.txt"), "line one\nline two\n");
    qtest::write_file(s.file("doc.dat"), robust::pattern_bytes(3000, 5));
    qtest::must_run(s, "qdel", {":Doc"});
}

TEST_P(ReadErrorSweep, EveryFailedReadIsReportedAsOne) {
    if (!robust::have_strace()) GTEST_SKIP() << "strace is not installed";
    const ReadCase& c = GetParam();
    qtest::Session s;
    make_sources(s);
    const std::string image = s.file("disk.img");
    const std::string before = qtest::read_file(image);
    const std::vector<std::string> listing = qtest::hfs_list(image);
    const std::vector<std::string> args{c.mode, c.source, ":New"};
    // Where the run cannot succeed under a tracer, its exit status tells nothing.
    const int untouched = robust::run_traced(s, {"-o", "/dev/null"}, "qcopy", args, kQuiet);
    const bool status_tells = untouched == 0;
    qtest::write_file(image, before);

    // The reads of the source only (strace follows its descriptors).
    const std::string source = s.file(c.source);
    int points = 0;
    for (const std::string syscall : {"read", "pread64"}) {
        int calls = robust::count_calls(s, syscall, "qcopy", args, kQuiet, {"-P", source});
        qtest::write_file(image, before);
        for (int n = 1; n <= calls; n++, points++) {
            SCOPED_TRACE(std::string(c.label) + ": " + syscall + " " + std::to_string(n) + " of " +
                         std::to_string(calls) + " failed");
            std::string inject = "inject=" + syscall + ":error=EIO:when=" + std::to_string(n);
            int status = robust::run_traced(
                s, {"-o", "/dev/null", "-e", "trace=" + syscall, "-P", source, "-e", inject},
                "qcopy", args, kQuiet);
            std::string out = qtest::read_file(s.file("traced.out"));
            if (status_tells) {
                EXPECT_NE(status, 0) << out;
            }
            EXPECT_NE(out.find("error reading"), std::string::npos) << out;
            EXPECT_TRUE(robust::one_line(out)) << out;
            for (const char* wrong : {"corrupt", "not found", "unexpected end", "CRC", "too short"})
                EXPECT_EQ(out.find(wrong), std::string::npos) << out;
            // Data may have gone to blocks the volume does not use; nothing
            // the volume holds changed.
            EXPECT_EQ(qtest::hfs_list(image), listing) << out;
            ASSERT_VOLUME_CONSISTENT(image);
        }
    }
    EXPECT_GT(points, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Conversions, ReadErrorSweep,
    ::testing::Values(ReadCase{"binhex", "-b", "doc.hqx"}, ReadCase{"macbinary", "-m", "doc.bin"},
                      ReadCase{"text", "-t", "doc.txt"}, ReadCase{"applesingle", "-s", "doc.as"},
                      ReadCase{"raw", "-r", "doc.dat"}),
    [](const ::testing::TestParamInfo<ReadCase>& p) { return std::string(p.param.label); });

// A medium that fails from some read on, at each of a command's reads of it
// in turn (a sector gone bad under a run): the run fails, says why, and the
// volume is unchanged and whole.
struct MediumCase {
    const char* label;
    std::vector<std::string> command;
};

class MediumReadErrorSweep : public ::testing::TestWithParam<MediumCase> {};

TEST_P(MediumReadErrorSweep, EveryReadFromAFailingOneOnIsReported) {
    if (!robust::have_strace()) GTEST_SKIP() << "strace is not installed";
    const MediumCase& c = GetParam();
    qtest::Session s;
    qtest::format_volume(s, "Read", "disk.img", 1600);
    const std::string image = s.file("disk.img");
    qtest::hfs_make_file(image, ":Doc", robust::pattern_bytes(150000, 3), "TEXT", "ttxt");
    qtest::hfs_make_dir(image, ":Dir");
    qtest::hfs_make_file(image, ":Dir:a", robust::pattern_bytes(3000, 4), "TEXT", "ttxt");
    qtest::write_file(s.file("doc.dat"), robust::pattern_bytes(3000, 5));
    const std::string before = qtest::read_file(image);
    const std::string name = c.command[0];
    const std::vector<std::string> args(c.command.begin() + 1, c.command.end());
    const bool status_tells = robust::run_traced(s, {"-o", "/dev/null"}, name, args, kQuiet) == 0;
    qtest::write_file(image, before);
    unlink(s.file("out.dat").c_str());

    int calls = robust::count_calls(s, "pread64", name, args, kQuiet, {"-P", image});
    qtest::write_file(image, before);
    unlink(s.file("out.dat").c_str());
    ASSERT_GT(calls, 0);
    for (int n = 1; n <= calls; n++) {
        SCOPED_TRACE(std::string(c.label) + ": reads " + std::to_string(n) + " to " +
                     std::to_string(calls) + " failed");
        std::string inject = "inject=pread64:error=EIO:when=" + std::to_string(n) + "+";
        int status = robust::run_traced(
            s, {"-o", "/dev/null", "-e", "trace=pread64", "-P", image, "-e", inject}, name, args,
            kQuiet);
        std::string out = qtest::read_file(s.file("traced.out"));
        if (status_tells) {
            EXPECT_NE(status, 0) << out;
        }
        EXPECT_NE(out.find("error reading from device"), std::string::npos) << out;
        EXPECT_TRUE(qtest::read_file(image) == before) << "the volume changed\n" << out;
        ASSERT_VOLUME_CONSISTENT(image);
        unlink(s.file("out.dat").c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, MediumReadErrorSweep,
    ::testing::Values(MediumCase{"list", {"qls", "-lR", ":"}},
                      MediumCase{"copy_out", {"qcopy", "-r", ":Doc", "out.dat"}},
                      MediumCase{"copy_in", {"qcopy", "-r", "doc.dat", ":New"}},
                      MediumCase{"delete", {"qdel", ":Doc"}},
                      MediumCase{"mkdir", {"qmkdir", ":Made"}},
                      MediumCase{"rename", {"qrename", ":Dir", ":Moved"}},
                      MediumCase{"attributes", {"qattrib", "-t", "ABCD", ":Doc"}},
                      MediumCase{"delete_in_folder", {"qdel", ":Dir:a"}}),
    [](const ::testing::TestParamInfo<MediumCase>& p) { return std::string(p.param.label); });

}  // namespace

}  // namespace quivane
