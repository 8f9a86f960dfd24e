/*
 * Pins down how the mount state reads, normalises and rewrites hfs.cfg, and how records are added,
 * forgotten and selected. Each test runs in its own scratch HOME; most write a file there, load it
 * into state_, perhaps change records, then save and compare the text byte for byte. The expected
 * text is a line with the index of the current record, -1 for none, followed by one line of five
 * TAB-separated fields per record.
 */
#include "cli/mount_state.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "support/harness.h"

namespace quivane {

using namespace std::string_literals;

namespace {

// A scratch HOME for one test; the state is saved at the end.
class MountStateTest : public ::testing::Test {
   protected:
    // Must come before the first load or path lookup, since the location of hfs.cfg is taken from
    // HOME. Setting it for each test also undoes what an earlier test did to the variable.
    void SetUp() override { setenv("HOME", dir_.path().c_str(), 1); }
    // Runs while both members still exist; dir_, declared after state_, is destroyed first. The
    // result is dropped, so a failing last save does not fail the test.
    void TearDown() override {
        if (state_.is_open()) static_cast<void>(state_.save());
    }
    std::string cfg() const { return dir_.file("hfs.cfg"); }
    // A failed ASSERT returns only from this helper, not from the test that called it, which then
    // runs on.
    void load(const std::string& content) {
        qtest::write_file(cfg(), content);
        ASSERT_TRUE(state_.load().ok());
    }
    // Uses EXPECT because ASSERT needs a function returning void. After a failed save the text
    // returned is whatever the file then holds.
    std::string save() {
        EXPECT_TRUE(state_.save().ok());
        return qtest::read_file(cfg());
    }

    MountState state_;

   private:
    qtest::ScratchDir dir_;
};

// Without HOME (or with an empty one) the state file is in the account's
// home directory, not at the root of the file system.
TEST_F(MountStateTest, WithoutHomeTheAccountsHomeDirectory) {
    EXPECT_EQ(state_file_path(), cfg());
    // The entry points to storage that a later lookup may overwrite, so the path is copied into a
    // string before state_file_path() is called again.
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    std::string account = std::string(pw->pw_dir) + "/hfs.cfg";
    unsetenv("HOME");
    EXPECT_EQ(state_file_path(), account);
    setenv("HOME", "", 1);
    EXPECT_EQ(state_file_path(), account);
}

struct LoadCase {
    const char* what;
    std::string file;   // hfs.cfg before the run
    // Lower than the number of record lines when some are skipped or merged.
    int count;          // records loaded
    int current;        // current index after the load
    std::string saved;  // hfs.cfg after the save
};

// Takes the numbers as text, so that a row can hold malformed ones such as "12abc". A TAB inside
// dir adds a sixth field, as in ":D\tunicode".
std::string line(const std::string& name, const std::string& created, const std::string& path,
                 const std::string& partition, const std::string& dir) {
    return name + "\t" + created + "\t" + path + "\t" + partition + "\t" + dir + "\n";
}

// 2012 characters in all. It stands before load_cases because objects in one source file are
// initialised in order, and the table copies it.
const std::string long_path = "/images/" + std::string(2000, 'p') + ".img";

// Numbers follow C prefixes and stop at the first bad character: "0x10" gives 16, "010" gives 8,
// "12abc" gives 12. 99999999999 clamps to 2147483647, which as an index is out of range and
// becomes -1. With fields missing, the last one present is the directory, so "A\t5" has directory
// "5" and date 0. The row with embedded NULs needs the s suffix, as a plain literal would end at
// the first NUL.
const LoadCase load_cases[] = {
    {"empty file is left as it is", "", 0, -1, ""},
    {"one current record round-trips", "0\n" + line("Disk", "100", "/d.img", "0", ":Letters"), 1, 0,
     "0\n" + line("Disk", "100", "/d.img", "0", ":Letters")},
    {"out-of-range index becomes -1",
     "2\n" + line("A", "1", "/a", "0", ":") + line("B", "2", "/b", "0", ":X"), 2, -1,
     "-1\n" + line("A", "1", "/a", "0", ":") + line("B", "2", "/b", "0", ":X")},
    {"empty directory skips the line",
     "0\n" + line("A", "1", "/a", "0", "") + line("B", "2", "/b", "3", ":"), 1, 0,
     "0\n" + line("B", "2", "/b", "3", ":")},
    {"only skipped lines: nothing rewritten", "0\n" + line("A", "1", "/a", "0", ""), 0, -1,
     "0\n" + line("A", "1", "/a", "0", "")},
    {"numbers normalised to decimal",
     "0x0\n" + line("A", "0x10", "/a", "12abc", ":") + line("B", "010", "/b", "-2", ":"), 2, 0,
     "0\n" + line("A", "16", "/a", "12", ":") + line("B", "8", "/b", "-2", ":")},
    {"garbage numbers read as zero", "xyz\n" + line("A", "junk", "/a", "junk", ":"), 1, 0,
     "0\n" + line("A", "0", "/a", "0", ":")},
    {"huge index clamps out of range", "99999999999\n" + line("A", "1", "/a", "99999999999", ":"),
     1, -1, "-1\n" + line("A", "1", "/a", "2147483647", ":")},
    {"missing fields take empty values", "0\n:Dir\nA\t5\n", 2, 0,
     "0\n" + line("", "0", "", "0", ":Dir") + line("A", "0", "", "0", "5")},
    {"extra fields: the last consumed TAB decides", "0\nA\t1\t/a\t0\t:D\textra\n", 1, 0,
     "0\n" + line("A", "1", "/a", "0", ":D")},
    {"over-long volume name is cut to 27", "0\n" + line(std::string(40, 'N'), "1", "/a", "0", ":"),
     1, 0, "0\n" + line(std::string(27, 'N'), "1", "/a", "0", ":")},
    {"a volume whose names are Unicode keeps the word and a long name",
     "0\n" + line(std::string(40, 'N'), "1", "/a", "0", ":D\tunicode"), 1, 0,
     "0\n" + line(std::string(40, 'N'), "1", "/a", "0", ":D\tunicode")},
    {"long source path survives whole", "0\n" + line("A", "1", long_path, "0", ":"), 1, 0,
     "0\n" + line("A", "1", long_path, "0", ":")},
    {"CR LF lines read as LF lines", "0\r\nA\t1\t/a\t0\t:D\r\n", 1, 0,
     "0\n" + line("A", "1", "/a", "0", ":D")},
    {"last line without newline", "0\nA\t1\t/a\t0\t:D", 1, 0,
     "0\n" + line("A", "1", "/a", "0", ":D")},
    {"embedded NUL cuts a field", "0\nA\0B\t1\t/a\0q\t0\t:D\n"s, 1, 0,
     "0\n" + line("A", "1", "/a", "0", ":D")},
    {"high bytes kept", "0\n" + line("Caf\x8e", "1", "/\xff\xfe", "0", ":\xa5"), 1, 0,
     "0\n" + line("Caf\x8e", "1", "/\xff\xfe", "0", ":\xa5")},
    {"one medium as partitions 0 and 1: one record, the current one's",
     "2\n" + line("A", "1", "/a", "0", ":") + line("B", "2", "/b", "0", ":") +
         line("A", "1", "/a", "1", ":Sub"),
     2, 0, "0\n" + line("A", "1", "/a", "1", ":Sub") + line("B", "2", "/b", "0", ":")},
    {"one medium as partitions 1 and 0: the first stays",
     "1\n" + line("B", "2", "/b", "2", ":") + line("A", "1", "/a", "1", ":D") +
         line("A", "1", "/a", "0", ":") + line("B", "2", "/b", "1", ":"),
     3, 1,
     "1\n" + line("B", "2", "/b", "2", ":") + line("A", "1", "/a", "1", ":D") +
         line("B", "2", "/b", "1", ":")},
    {"line beyond a megabyte is dropped",
     "1\n" + line("A", "1", "/a", "0", ":") + std::string(1 << 21, 'z') + "\n" +
         line("B", "2", "/b", "0", ":"),
     2, 1, "1\n" + line("A", "1", "/a", "0", ":") + line("B", "2", "/b", "0", ":")},
};

}  // namespace

TEST_F(MountStateTest, LoadAndSaveNormalise) {
    for (const LoadCase& c : load_cases) {
        SCOPED_TRACE(c.what);
        load(c.file);
        EXPECT_EQ(state_.count(), c.count);
        // The index follows its record when lines are dropped or merged. With /a as partition 0,
        // /b, then /a as partition 1 and index 2, the third line takes the first one's place and
        // the index becomes 0.
        EXPECT_EQ(state_.current(), c.current);
        // When no record was loaded the file keeps its old text, so it can still say 0 while
        // current() is -1.
        EXPECT_EQ(save(), c.saved);
    }
}

TEST_F(MountStateTest, MissingFileIsCreatedEmpty) {
    ASSERT_TRUE(state_.load().ok());
    EXPECT_EQ(state_.get(-1), nullptr);
    EXPECT_EQ(save(), "");
    EXPECT_TRUE(qtest::file_exists(cfg()));
}

// The load reports the system's error for the missing directory, and a save after that failed load
// still succeeds.
TEST_F(MountStateTest, UnreadableHomeFailsTheLoad) {
    setenv("HOME", "/nonexistent/quivane-home", 1);
    EXPECT_EQ(state_.load().error(), ENOENT);
    EXPECT_TRUE(state_.save().ok());
}

// hfs.cfg might be a directory, or a link to an endless device: the one is
// refused, the other read to a bound and left alone.
TEST_F(MountStateTest, StateFilesThatAreNotPlainFiles) {
    ASSERT_EQ(mkdir(cfg().c_str(), 0755), 0);
    EXPECT_EQ(state_.load().error(), EISDIR);
    // Frees the name for the link below. Reading /dev/zero never reaches an end or a newline, so a
    // load without a bound would not return.
    ASSERT_EQ(rmdir(cfg().c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", cfg().c_str()), 0);
    ASSERT_TRUE(state_.load().ok());
    EXPECT_EQ(state_.count(), 0);
    EXPECT_EQ(state_.get(-1), nullptr);
    EXPECT_TRUE(state_.save().ok());
}

TEST_F(MountStateTest, RecordMountReusesTheSamePathAndPartition) {
    load("");
    ASSERT_TRUE(state_.record_mount("One", 10, "/x.img", 1).ok());
    ASSERT_TRUE(state_.record_mount("Two", 20, "/x.img", 2).ok());
    EXPECT_EQ(state_.current(), 1);
    // Gives the record a directory other than the root, so that the ":" saved below shows that
    // mounting again resets it. Name and date are replaced too, but the record keeps its place and
    // becomes current.
    ASSERT_TRUE(state_.set_directory(*state_.get(0), "One:A:B").ok());
    ASSERT_TRUE(state_.record_mount("Renamed", 30, "/x.img", 1).ok());
    EXPECT_EQ(state_.count(), 2);
    EXPECT_EQ(state_.current(), 0);
    EXPECT_EQ(save(), "0\n" + line("Renamed", "30", "/x.img", "1", ":") +
                          line("Two", "20", "/x.img", "2", ":"));
}

// A medium without a partition map mounts whole as partition 0 or 1: a
// record of either, as earlier versions wrote them, is the one the next
// mount or format of the medium takes over, and it is then kept as 1.
TEST_F(MountStateTest, RecordMountTakesPartitionZeroAsOne) {
    struct Case {
        const char* recorded;  // the partition in hfs.cfg
        int32_t mounted;       // the one recorded now
        const char* saved;     // the partition afterwards
    };
    // Whatever pair of 0 and 1 meets, one record is left and is saved as 1; a recorded -1 is taken
    // over in the same way.
    const Case cases[] = {{"0", 1, "1"}, {"1", 0, "1"}, {"0", 0, "1"}, {"-1", 1, "1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.recorded) + " then " + std::to_string(c.mounted));
        // The second record has the same path but partition 2, so it must come through unchanged.
        load("0\n" + line("Old", "1", "/x.img", c.recorded, ":Dir") +
             line("Two", "2", "/x.img", "2", ":"));
        ASSERT_TRUE(state_.record_mount("New", 3, "/x.img", c.mounted).ok());
        EXPECT_EQ(save(), "0\n" + line("New", "3", "/x.img", c.saved, ":") +
                              line("Two", "2", "/x.img", "2", ":"));
    }
    // With no earlier record to take over, a mount as partition 0 is still written as 1.
    load("");
    ASSERT_TRUE(state_.record_mount("Whole", 1, "/y.img", 0).ok());
    ASSERT_TRUE(state_.record_mount("Second", 2, "/y.img", 2).ok());
    EXPECT_EQ(save(), "1\n" + line("Whole", "1", "/y.img", "1", ":") +
                          line("Second", "2", "/y.img", "2", ":"));
}

TEST_F(MountStateTest, RecordMountComparesPathsExactly) {
    load("");
    ASSERT_TRUE(state_.record_mount("A", 1, "/x.img", 0).ok());
    ASSERT_TRUE(state_.record_mount("B", 2, "/X.img", 0).ok());
    EXPECT_EQ(state_.count(), 2);
}

TEST_F(MountStateTest, TextsThatCannotBeStoredAreRefused) {
    load("");
    // TAB separates fields and LF or CR ends a line, so any of them inside a text would break the
    // record apart when read back.
    for (const char* bad : {"a\tb", "a\nb", "a\rb"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(mount_text_storable(bad));
        EXPECT_EQ(state_.record_mount(bad, 1, "/ok", 0).error(), EINVAL);
        EXPECT_EQ(state_.record_mount("Ok", 1, bad, 0).error(), EINVAL);
    }
    // A refused mount leaves no partial record behind, and a refused directory below leaves the
    // old one in place.
    EXPECT_EQ(state_.count(), 0);
    ASSERT_TRUE(state_.record_mount("Ok", 1, "/ok", 0).ok());
    EXPECT_EQ(state_.set_directory(*state_.get(-1), "Ok:a\tb").error(), EINVAL);
    EXPECT_EQ(state_.get(-1)->directory, ":");
    EXPECT_TRUE(mount_text_storable("A: with spaces & colons:"));
}

TEST_F(MountStateTest, ForgetKeepsTheSameVolumeCurrent) {
    struct Case {
        const char* what;
        int current;  // before
        int forget;   // index given
        int result;
        int after;         // current afterwards
        const char* left;  // names left, in order
    };
    // Each round starts with A, B, C and D at indexes 0 to 3. Forgetting 1 while 2 is current
    // moves C down, so the index drops to 1 to stay on C. Forgetting the current record leaves -1
    // rather than choosing a neighbour, and a refused call changes nothing.
    const Case cases[] = {
        {"before the current one", 2, 1, 0, 1, "ACD"},
        {"the current one", 2, 2, 0, -1, "ABD"},
        {"negative means current", 1, -1, 0, -1, "ACD"},
        {"after the current one", 1, 3, 0, 1, "ABC"},
        {"out of range", 1, 4, -1, 1, "ABCD"},
        {"no current volume", -1, -1, -1, -1, "ABCD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        load(std::to_string(c.current) + "\n" + line("A", "1", "/a", "0", ":") +
             line("B", "1", "/b", "0", ":") + line("C", "1", "/c", "0", ":") +
             line("D", "1", "/d", "0", ":"));
        EXPECT_EQ(state_.forget(c.forget).ok() ? 0 : -1, c.result);
        EXPECT_EQ(state_.current(), c.after);
        std::string names;
        // The names are single letters, so joining them shows both which records are left and
        // their order.
        for (int i = 0; i < state_.count(); i++) names += state_.get(i)->volume_name;
        EXPECT_EQ(names, c.left);
        save();
    }
}

TEST_F(MountStateTest, ForgettingTheOnlyRecordLeavesMinusOne) {
    load("0\n" + line("A", "1", "/a", "0", ":"));
    ASSERT_TRUE(state_.forget(-1).ok());
    // A state emptied by forgetting is written as "-1", unlike one that was loaded without
    // records, whose file is left as it is.
    EXPECT_EQ(save(), "-1\n");
}

TEST_F(MountStateTest, SetMountDirectorySplitsAtTheFirstColon) {
    struct Case {
        const char* path;
        const char* name;
        const char* directory;
    };
    // The colon stays with the directory: "Disk:A:B" gives "Disk" and ":A:B". No colon, or nothing
    // after it, means the root ":". The last name is cut to its first 27 characters.
    const Case cases[] = {
        {"Disk", "Disk", ":"},
        {"Disk:A:B", "Disk", ":A:B"},
        {"Disk:", "Disk", ":"},
        {"A very long volume name indeed:X", "A very long volume name ind", ":X"},
    };
    load("0\n" + line("Old", "1", "/a", "0", ":Somewhere"));
    // The rows share one record without reloading, so each must replace what the row before it
    // left; "Disk:" has to clear ":A:B".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(state_.set_directory(*state_.get(-1), c.path).ok());
        EXPECT_EQ(state_.get(-1)->volume_name, c.name);
        EXPECT_EQ(state_.get(-1)->directory, c.directory);
    }
}

TEST_F(MountStateTest, CurrentChangesOnlyWithinRange) {
    load("0\n" + line("A", "1", "/a", "0", ":") + line("B", "1", "/b", "0", ":"));
    EXPECT_TRUE(state_.set_current(0).ok());
    EXPECT_EQ(state_.set_current(2).error(), EINVAL);
    // Although get() and forget() take -1 as the current record, set_current() refuses it, so it
    // cannot be used to select none.
    EXPECT_EQ(state_.set_current(-1).error(), EINVAL);
    EXPECT_TRUE(state_.set_current(1).ok());
    EXPECT_EQ(state_.get(-1)->volume_name, "B");
    EXPECT_EQ(state_.get(2), nullptr);
}

TEST_F(MountStateTest, GrowsBeyondEightRecords) {
    load("");
    // Each path differs, since a repeated path and partition would reuse a record instead of
    // adding one. The newest mount is current, hence 19, and record 13 must still hold its own
    // path after the growth.
    for (int i = 0; i < 20; i++)
        ASSERT_TRUE(
            state_
                .record_mount("V", static_cast<uint32_t>(i), ("/v" + std::to_string(i)).c_str(), 0)
                .ok());
    EXPECT_EQ(state_.count(), 20);
    EXPECT_EQ(state_.current(), 19);
    EXPECT_EQ(state_.get(13)->source_path, "/v13");
}

TEST_F(MountStateTest, FailedWriteFailsTheSave) {
    load("0\n" + line("A", "1", "/a", "0", ":"));
    // The long path makes the file far larger than the 100 bytes allowed below.
    ASSERT_TRUE(state_.record_mount("B", 1, std::string(4000, 'b').c_str(), 0).ok());
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. Once ignored, the
    // write fails with EFBIG instead, and save() can report it.
    auto previous = signal(SIGXFSZ, SIG_IGN);
    // Lowers only the soft limit; keeping the hard one lets an unprivileged process raise it
    // again.
    rlimit lim = {100, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    Status saved = state_.save();
    // The limit holds for the whole process, so it is lifted before the checks, which may write
    // output of their own, and before the save in TearDown.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, previous);
    EXPECT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), EFBIG);
}

}  // namespace quivane
