// qattrib, qcd, qpwd, qdel, qmkdir, qrmdir and qrename end to end on a
// formatted 1440 KB volume named Test, current at its root. Every test that
// changes the volume ends with the volume checker.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hfs/library.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/library_session.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

using qtest::RunResult;
using qtest::Session;
using Names = std::vector<std::string>;

// Runs the catalog commands through a Session, compares status, stdout and stderr with exact text,
// and then reads the disk image or the state file to see what really changed. Cases that need no
// volume list their runs as Row tables for expect_failures. The Catalog fixture formats an image
// and offers must and fails to run commands, list and pwd to look at the result. Within a test the
// steps build on each other: a directory made or entered by one command is the starting point of
// the next, so their order matters.
struct Row {
    const char* op;
    std::vector<std::string> args;
    // Borrowed, like op: the text must outlive the row. String literals do; a message put together
    // at run time needs storage that stays in place until the rows have run.
    const char* err;
};

// Each row run on a fresh session without any volume.
void expect_failures(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        Session s;
        RunResult r = s.run(row.op, row.args);
        // Non-fatal checks, so one wrong row does not hide the results of the rows behind it; op
        // in the output tells which command it was.
        EXPECT_EQ(r.status, 1) << row.op;
        EXPECT_EQ(r.out, "") << row.op;
        EXPECT_EQ(r.err, row.err) << row.op;
    }
}

TEST(CatalogCommands, WrongArgumentsPrintUsage) {
    // The qattrib rows cover no argument at all, an option without a path, -t without its value,
    // an unknown letter, a + before an option that takes only -, and a bare dash. The usage text
    // comes alone, without the command's name in front.
    expect_failures({
        {"qattrib", {}, "Usage: qattrib [-t TYPE] [-c CREA] [-|+i] [-|+l] hfs-path [...]\n"},
        {"qattrib", {"+i"}, "Usage: qattrib [-t TYPE] [-c CREA] [-|+i] [-|+l] hfs-path [...]\n"},
        {"qattrib", {"-t"}, "Usage: qattrib [-t TYPE] [-c CREA] [-|+i] [-|+l] hfs-path [...]\n"},
        {"qattrib",
         {"-x", "f"},
         "Usage: qattrib [-t TYPE] [-c CREA] [-|+i] [-|+l] hfs-path [...]\n"},
        {"qattrib",
         {"+t", "TEXT", "f"},
         "Usage: qattrib [-t TYPE] [-c CREA] [-|+i] [-|+l] hfs-path [...]\n"},
        {"qattrib",
         {"-", "f"},
         "Usage: qattrib [-t TYPE] [-c CREA] [-|+i] [-|+l] hfs-path [...]\n"},
        {"qcd", {"a", "b"}, "Usage: qcd [hfs-path]\n"},
        {"qpwd", {"a"}, "Usage: qpwd\n"},
        {"qdel", {}, "Usage: qdel hfs-path [...]\n"},
        {"qmkdir", {}, "Usage: qmkdir hfs-path [...]\n"},
        {"qrmdir", {}, "Usage: qrmdir hfs-path [...]\n"},
        {"qrename", {}, "Usage: qrename hfs-src-path [...] hfs-target-path\n"},
        {"qrename", {"a"}, "Usage: qrename hfs-src-path [...] hfs-target-path\n"},
    });
}

// Checked before any volume is needed.
TEST(CatalogCommands, AttributeOptionErrors) {
    // The "-tTEXT" row fails although TEXT has four characters: a value glued to the option does
    // not count as the type. TEXTS (5) and abc (3) miss the required length on either side.
    expect_failures({
        {"qattrib", {"f"}, "qattrib: no attributes specified\n"},
        {"qattrib", {"-tTEXT", "x", "f"}, "qattrib: file type must be 4 characters\n"},
        {"qattrib", {"-t", "TEXTS", "f"}, "qattrib: file type must be 4 characters\n"},
        {"qattrib", {"-c", "abc", "f"}, "qattrib: file creator must be 4 characters\n"},
        {"qattrib", {"-t", "TEXT", "-c", "", "f"}, "qattrib: file creator must be 4 characters\n"},
    });
}

TEST(CatalogCommands, NoCurrentVolume) {
    const std::string no_volume = ": No volume is current; use `qmount' or `qvol'\n";
    std::vector<std::string> storage;
    std::vector<Row> rows;
    const std::vector<std::pair<const char*, std::vector<std::string>>> runs = {
        {"qattrib", {"+i", "x"}}, {"qcd", {}},       {"qcd", {"x"}},          {"qdel", {"x"}},
        {"qmkdir", {"x"}},        {"qrmdir", {"x"}}, {"qrename", {"a", "b"}}, {"qpwd", {}},
    };
    // The rows keep c_str() pointers into these strings. Growing the vector would move the
    // strings, and a short string carries its characters inside the object, so pointers taken
    // earlier could dangle. Reserving room for all the runs first rules that out.
    storage.reserve(runs.size());
    for (const auto& [op, args] : runs) {
        storage.push_back(op + no_volume);
        rows.push_back({op, args, storage.back().c_str()});
    }
    // storage has to be alive up to here, as expect_failures reads the messages through the rows'
    // pointers.
    expect_failures(rows);
}

TEST(CatalogCommands, HelpShowsUsageAndPurposeOnStdout) {
    const std::pair<const char*, const char*> rows[] = {
        {"qattrib", "Usage: qattrib [-t TYPE] [-c CREA] [-|+i] [-|+l] hfs-path [...]\n"},
        {"qcd", "Usage: qcd [hfs-path]\n"},
        {"qpwd", "Usage: qpwd\n"},
        {"qdel", "Usage: qdel hfs-path [...]\n"},
        {"qmkdir", "Usage: qmkdir hfs-path [...]\n"},
        {"qrmdir", "Usage: qrmdir hfs-path [...]\n"},
        {"qrename", "Usage: qrename hfs-src-path [...] hfs-target-path\n"},
    };
    for (const auto& [op, usage] : rows) {
        Session s;
        RunResult r = s.run(op, {"--help"});
        EXPECT_EQ(r.status, 0) << op;
        EXPECT_EQ(r.err, "") << op;
        std::string u = usage;
        // Fatal, because the substr below starts at u.size() and throws when the output is shorter
        // than the usage line. Here a short output merely compares unequal.
        ASSERT_EQ(r.out.substr(0, u.size()), u) << op;
        // One line of description, then the options (when there are any)
        // one per line.
        std::string rest = r.out.substr(u.size());
        const size_t end = rest.find('\n');
        EXPECT_GT(end, 10u) << op;
        std::string options = rest.substr(end + 1);
        // rfind with position 0 can match only at the very start, so this is a prefix test: an
        // options block has to open with an empty line and its heading.
        EXPECT_TRUE(options.empty() || options.rfind("\nOptions:\n  ", 0) == 0)
            << op << ": " << options;
        // Asking for help must not leave a state file behind in the session's home directory.
        EXPECT_FALSE(qtest::file_exists(s.home() + "/hfs.cfg")) << op;
    }
}

// A session with the volume Test current at its root.
class Catalog : public ::testing::Test {
   protected:
    // Formatting also leaves the volume current in s, so the tests can start with relative paths
    // and need no mount of their own.
    void SetUp() override { img = qtest::format_volume(s, "Test"); }
    // GoogleTest calls this even when a fatal assertion ended the test body early, so the image is
    // checked after failed tests too.
    void TearDown() override { EXPECT_VOLUME_CONSISTENT(img); }

    RunResult run(const std::string& op, const std::vector<std::string>& args) {
        return s.run(op, args);
    }
    // Demands an empty stderr besides status 0, so a command that succeeds with a warning fails
    // here. The ASSERTs leave only this helper, not the calling test: the test goes on, and later
    // failures may just follow from the first one.
    void must(const std::string& op, const std::vector<std::string>& args) {
        RunResult r = run(op, args);
        ASSERT_EQ(r.status, 0) << op << ": " << r.err;
        ASSERT_EQ(r.err, "") << op;
    }
    // Runs a command expected to fail with exactly this standard error.
    void fails(const std::string& op, const std::vector<std::string>& args,
               const std::string& err) {
        // Status 1 does not mean that nothing happened: with several paths, the good ones may have
        // been carried out. Tests that care look at the volume afterwards.
        RunResult r = run(op, args);
        EXPECT_EQ(r.status, 1) << op;
        EXPECT_EQ(r.out, "") << op;
        EXPECT_EQ(r.err, err) << op;
    }
    // Keeps the trailing newline and ignores the status, so a failing qpwd shows up as a text that
    // does not match.
    std::string pwd() { return run("qpwd", {}).out; }
    // Reads the directory from the image with a test helper instead of running qls, so a fault in
    // that command cannot mask one in the command under test.
    Names list(const std::string& dir = ":") { return qtest::hfs_list(img, dir); }

    Session s;
    std::string img;
};

TEST_F(Catalog, MkdirCreatesEachPathAndReportsFailures) {
    // Covers a bare name, a path relative to the current directory and one that starts with the
    // volume name. A has to come before :A:Sub, which is created inside it.
    must("qmkdir", {"A", "b", ":A:Sub", "Test:C"});
    // Names come back in HFS order, which ignores case: b stands between A and C, where a plain
    // byte comparison would put it last.
    EXPECT_EQ(list(), (Names{"A", "b", "C"}));
    EXPECT_EQ(list(":A"), Names{"Sub"});
    fails("qmkdir", {"A", "D", ":Missing:x", "Test:"},
          "qmkdir: \"A\": file exists\n"
          "qmkdir: \":Missing:x\": no such file or directory\n"
          "qmkdir: \"Test:\": file exists\n");
    // D is there although the path before it and the two behind it failed.
    EXPECT_EQ(list(), (Names{"A", "b", "C", "D"}));
    // A wildcard in the volume position matches the mounted volume's name.
    must("qmkdir", {"T*:E", "*:A:F"});
    EXPECT_EQ(list(), (Names{"A", "b", "C", "D", "E"}));
    EXPECT_EQ(list(":A"), (Names{"F", "Sub"}));
}

// "Docs:" names a volume; where none has that name but the current
// directory has such a folder, the message says how to name the folder.
TEST_F(Catalog, FolderTypedAsAVolumeIsPointedOut) {
    must("qmkdir", {"Docs", ":Docs:f"});
    qtest::write_file(s.file("in"), "x");
    const std::string why =
        ": no volume named \"Docs\"; \":Docs:\" is the folder in the current directory\n";
    const std::vector<std::pair<std::string, Names>> rows = {{"qls", {"Docs:"}},
                                                             {"qcd", {"Docs:"}},
                                                             {"qmkdir", {"Docs:X"}},
                                                             {"qdel", {"Docs:f"}},
                                                             {"qcopy", {"in", "Docs:"}},
                                                             {"qcopy", {"in", "Docs:new"}},
                                                             {"qcopy", {"Docs:f", s.file("out")}},
                                                             {"qls", {"Docs:*"}},
                                                             {"qdel", {"Docs:?"}}};
    for (const auto& [op, args] : rows) {
        // The message quotes the path on the HFS side. For a copy from "in" that is the second
        // argument, so {"in", "Docs:new"} expects "Docs:new"; in the other rows it is the first,
        // as in {"Docs:f", out}.
        const std::string path = op == "qcopy" && args[0] == "in" ? args[1] : args[0];
        fails(op, args, op + ": \"" + path + "\"" + why);
    }
    // A folder that is not there, or a volume that is, keeps its own message.
    fails("qls", {"Nope:"}, "qls: \"Nope:\": no such file or directory\n");
    must("qls", {"Test:Docs"});
    // f is still the one entry, so neither the refused deletions nor the refused copies and qmkdir
    // touched the folder.
    EXPECT_EQ(list(":Docs"), Names{"f"});
}

TEST_F(Catalog, RmdirRemovesEmptyDirectoriesOnly) {
    // Has to run while the root is still empty: the same path gives "invalid argument" now, but
    // "directory not empty" below, once the root has entries.
    fails("qrmdir", {"Test:"}, "qrmdir: \"Test:\": invalid argument\n");
    must("qmkdir", {"A", ":A:Sub", "E1", "E2"});
    qtest::hfs_make_file(img, "f");
    fails("qrmdir", {"A", "f", "Test:", "nope"},
          "qrmdir: \"A\": directory not empty\n"
          "qrmdir: \"f\": not a directory\n"
          "qrmdir: \"Test:\": directory not empty\n"
          "qrmdir: \"nope\": no such file or directory\n");
    // E* stands for E1 and E2. Removing Sub empties A but does not remove it, so A remains beside
    // the file f.
    must("qrmdir", {"E*", ":A:Sub"});
    EXPECT_EQ(list(), (Names{"A", "f"}));
    EXPECT_EQ(list(":A"), Names{});
}

TEST_F(Catalog, DelDeletesFilesAndGoesOnPastFailures) {
    // 5000 bytes fill ten 512-byte sectors, so deleting this file has more than one sector to give
    // back.
    qtest::hfs_make_file(img, "one", std::string(5000, 'x'));
    qtest::hfs_make_file(img, "three", "3");
    must("qmkdir", {"Dir"});
    fails("qdel", {"one", "two", "three", "Dir"},
          "qdel: \"two\": no such file or directory\n"
          "qdel: \"Dir\": is a directory\n");
    EXPECT_EQ(list(), Names{"Dir"});

    for (const char* name : {"a.txt", "b.txt", "keep"})
        qtest::hfs_make_file(img, std::string(":Dir:") + name);
    // The upper-case pattern finds a.txt and b.txt, as wildcards ignore case like the names
    // themselves; keep has no such ending.
    must("qdel", {":Dir:*.TXT"});
    EXPECT_EQ(list(":Dir"), Names{"keep"});
}

TEST_F(Catalog, GlobbingErrorTouchesNothing) {
    qtest::hfs_make_file(img, "f");
    for (const char* op : {"qdel", "qmkdir", "qrmdir"}) {
        // All arguments are expanded before the first is acted on: f comes first and is valid, yet
        // the unclosed brace behind it keeps it from being deleted.
        fails(op, {"f", "a{b"}, std::string(op) + ": globbing error\n");
        // A wildcard below a missing directory is a globbing error, unlike a wildcard that finds
        // nothing in an existing one, which is reported as "no such file or directory". Had qmkdir
        // worked path by path, "new" would exist by now.
        fails(op, {"new", ":Missing:*"}, std::string(op) + ": globbing error\n");
    }
    fails("qattrib", {"+i", "f", "a{b"}, "qattrib: globbing error\n");
    fails("qrename", {"f", "x{", "g"}, "qrename: globbing error\n");
    fails("qcd", {"x{"}, "qcd: globbing error\n");
    EXPECT_EQ(list(), Names{"f"});
    // 0x4000 is the invisible bit of the Finder flags. It is still clear, so the failed qattrib
    // did not set it on f before meeting the bad pattern.
    EXPECT_EQ(qtest::hfs_stat(img, "f").fdflags & 0x4000, 0);
}

TEST_F(Catalog, AttribSetsTypeCreatorInvisibleAndLocked) {
    qtest::hfs_make_file(img, "f", "data", "BINA", "????");
    qtest::hfs_make_file(img, "g", "", "BINA", "????");
    must("qmkdir", {"D"});
    must("qattrib", {"-t", "TEXT", "-c", "ttxt", "+l", "f"});
    DirEntry e = qtest::hfs_stat(img, "f");
    EXPECT_STREQ(e.type, "TEXT");
    EXPECT_STREQ(e.creator, "ttxt");
    EXPECT_EQ(e.flags & ENTRY_LOCKED, ENTRY_LOCKED);
    // The four bytes of "data" are still there: setting attributes leaves the contents alone.
    EXPECT_EQ(e.dsize, 4u);
    // g was not named in the command and serves as the control: its type must not have changed.
    EXPECT_STREQ(qtest::hfs_stat(img, "g").type, "BINA");

    // Later options override earlier ones; a directory ignores type and creator.
    must("qattrib", {"+i", "-l", "-i", "+i", "-t", "APPL", "*"});
    // A DirEntry is a snapshot, so it has to be read again after each change.
    e = qtest::hfs_stat(img, "f");
    EXPECT_STREQ(e.type, "APPL");
    EXPECT_EQ(e.flags & ENTRY_LOCKED, 0);
    EXPECT_EQ(e.fdflags & 0x4000, 0x4000);
    EXPECT_EQ(qtest::hfs_stat(img, "g").fdflags & 0x4000, 0x4000);
    DirEntry d = qtest::hfs_stat(img, "D");
    EXPECT_EQ(d.flags & ENTRY_DIRECTORY, ENTRY_DIRECTORY);
    EXPECT_EQ(d.fdflags & 0x4000, 0x4000);

    // Invisible entries no longer match wildcards; named, they still work.
    fails("qattrib", {"-i", "*"}, "qattrib: \"*\": no such file or directory\n");
    // g is left out on purpose. It stays invisible, so the last command below can show that naming
    // it still reaches it, even behind a path that failed.
    must("qattrib", {"-i", "f", "D"});
    EXPECT_EQ(qtest::hfs_stat(img, "D").fdflags & 0x4000, 0);
    EXPECT_EQ(qtest::hfs_stat(img, "g").fdflags & 0x4000, 0x4000);
    fails("qattrib", {"+l", "nope", "g"}, "qattrib: \"nope\": no such file or directory\n");
    EXPECT_EQ(qtest::hfs_stat(img, "g").flags & ENTRY_LOCKED, ENTRY_LOCKED);
}

TEST_F(Catalog, CdAndPwdFollowTheCurrentDirectory) {
    EXPECT_EQ(pwd(), "Test:\n");
    must("qmkdir", {"A", ":A:Sub", "B"});
    qtest::hfs_make_file(img, "f");
    must("qcd", {"A"});
    EXPECT_EQ(pwd(), "Test:A:\n");
    must("qcd", {"Sub"});
    EXPECT_EQ(pwd(), "Test:A:Sub:\n");
    // The record holds the directory as a path from the root without the volume's name, between a
    // TAB and the end of the line: ":A:Sub" where qpwd prints "Test:A:Sub:".
    EXPECT_NE(qtest::state_file(s).find("\t:A:Sub\n"), std::string::npos) << qtest::state_file(s);
    // Relative paths start in the current directory from now on.
    must("qmkdir", {"Deep"});
    EXPECT_EQ(list(":A:Sub"), Names{"Deep"});
    must("qcd", {});
    EXPECT_EQ(pwd(), "Test:\n");
    // A wildcard will do as long as it fits one entry; here S* finds just Sub.
    must("qcd", {"Test:A:S*"});
    EXPECT_EQ(pwd(), "Test:A:Sub:\n");
    must("qcd", {"Test:"});

    // The root holds A, B and f, three names of one character, so ? cannot pick one of them.
    fails("qcd", {"?"}, "qcd: ?: ambiguous path\n");
    fails("qcd", {"f"}, "qcd: \"f\": not a directory\n");
    fails("qcd", {"nope"}, "qcd: \"nope\": no such file or directory\n");
    // The failed attempts left the current directory where it was.
    EXPECT_EQ(pwd(), "Test:\n");
}

// After another run removed the current directory, commands that change
// the volume refuse instead of acting on the root's entries of the same
// name; reading commands go on at the root.
TEST_F(Catalog, VanishedCurrentDirectoryRefusesChangesAndReadsTheRoot) {
    qtest::hfs_make_file(img, "notes", "keep me");
    must("qmkdir", {"Gone"});
    must("qcd", {"Gone"});
    must("qrmdir", {"Test:Gone"});
    // qpwd still prints the removed directory because it answers from the record and does not look
    // at the volume.
    EXPECT_EQ(pwd(), "Test:Gone:\n");
    const std::string vanished = ": Current HFS directory \"Test:Gone:\" no longer exists";
    qtest::write_file(s.file("host.txt"), "host");
    // notes exists in the root as well, so a command that fell back to the root would find it and
    // delete, rename, hide or overwrite it. The checks below look for it under its old name with
    // the 7 bytes of "keep me".
    const std::pair<const char*, std::vector<std::string>> changes[] = {
        {"qdel", {"notes"}},
        {"qmkdir", {"x"}},
        {"qrmdir", {"x"}},
        {"qrename", {"notes", "n2"}},
        {"qattrib", {"+i", "notes"}},
        {"qcopy", {s.file("host.txt"), ":notes"}},
    };
    for (const auto& [op, args] : changes)
        fails(op, args, op + vanished + "; nothing changed (use `qcd')\n");
    EXPECT_EQ(list(), (Names{"notes"}));
    EXPECT_EQ(qtest::hfs_stat(img, ":notes").dsize, 7u);
    // Reading falls back to the root with status 0 and puts the notice on stderr, so stdout stays
    // a clean listing.
    RunResult r = run("qls", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "notes\n");
    EXPECT_EQ(r.err, "qls" + vanished + "\n");
    // qcd gets out of it for good.
    r = run("qcd", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "qcd" + vanished + "\n");
    EXPECT_EQ(pwd(), "Test:\n");
    // must accepts no output on stderr, so this also shows that the notice is gone after qcd.
    must("qmkdir", {"y"});
}

TEST_F(Catalog, RenameInPlaceAndIntoDirectories) {
    qtest::hfs_make_file(img, "f", "text");
    must("qmkdir", {"A", "B"});
    must("qrename", {"f", "g"});
    EXPECT_EQ(list(), (Names{"A", "B", "g"}));
    // Names ignore case, so the target G already matches the source itself. That must count as a
    // new spelling, not as a name in use.
    must("qrename", {"g", "G"});
    EXPECT_EQ(list(), (Names{"A", "B", "G"}));
    // The same form as the first rename, but the target is now an existing directory: G moves into
    // A and keeps its name.
    must("qrename", {"G", "A"});
    EXPECT_EQ(list(":A"), Names{"G"});
    EXPECT_EQ(qtest::hfs_stat(img, ":A:G").dsize, 4u);
    // A target path whose last part does not exist moves and renames in one step.
    must("qrename", {":A:G", ":B:h"});
    EXPECT_EQ(list(":B"), Names{"h"});
    qtest::hfs_make_file(img, "x");
    qtest::hfs_make_file(img, "y");
    must("qrename", {"x", "y", "A"});
    EXPECT_EQ(list(":A"), (Names{"x", "y"}));
    must("qrename", {":A:*", "B"});
    EXPECT_EQ(list(":B"), (Names{"h", "x", "y"}));
    EXPECT_EQ(list(), (Names{"A", "B"}));
}

TEST_F(Catalog, RenameFailures) {
    qtest::hfs_make_file(img, "f");
    qtest::hfs_make_file(img, "g");
    must("qmkdir", {"A", ":A:Sub"});
    // Several sources need an existing directory: nothing moves otherwise.
    fails("qrename", {"f", "g", "f"}, "qrename: \"f\": not a directory\n");
    fails("qrename", {"f", "g", "missing"}, "qrename: \"missing\": not a directory\n");
    // One argument, but the wildcard expands to A, f and g, so the rule for several sources
    // applies.
    fails("qrename", {"*", "g"}, "qrename: \"g\": not a directory\n");
    EXPECT_EQ(list(), (Names{"A", "f", "g"}));

    fails("qrename", {"nope", "f", "A"}, "qrename: \"nope\": no such file or directory\n");
    // With a valid directory as target the sources are handled one by one: f moved although nope
    // failed. The next check relies on f being in A now.
    EXPECT_EQ(list(":A"), (Names{"f", "Sub"}));
    fails("qrename", {"g", ":A:f"}, "qrename: \"g\": can't use destination name (File exists)\n");
    fails("qrename", {"A", ":A:Sub:A"},
          "qrename: \"A\": can't move directory inside itself (Invalid argument)\n");
    fails("qrename", {"g", ":Missing:g"},
          "qrename: \"g\": bad destination path (No such file or directory)\n");
    // A target ending in ':' names a directory, never a new name.
    fails("qrename", {"g", ":NoDir:"}, "qrename: \":NoDir:\": not a directory\n");
    fails("qrename", {"g", "Test:NoDir:"}, "qrename: \"Test:NoDir:\": not a directory\n");
    // 28 characters, one more than the 27 that HFS allows in a volume name.
    fails("qrename", {"Test:", std::string(28, 'n') + ":"},
          "qrename: \"Test:\": file name too long\n");
    // The state file separates its fields with TABs and its records with newlines, so a name
    // containing either would break the record.
    fails("qrename", {"Test:", "Tab\tname:"},
          "qrename: \"Test:\": a volume name containing a TAB or newline cannot be recorded\n");
    EXPECT_EQ(pwd(), "Test:\n");
    EXPECT_EQ(list(), (Names{"A", "g"}));
}

// A new name for the root directory is a new volume name: the record
// follows it, so later commands still find the volume.
TEST_F(Catalog, RenamingTheRootRenamesTheVolume) {
    must("qmkdir", {"A"});
    must("qcd", {"A"});
    must("qrename", {"Test:", "Renamed:"});
    EXPECT_EQ(pwd(), "Renamed:A:\n");
    // The volume's name is the first field of its record, followed by a TAB.
    EXPECT_NE(qtest::state_file(s).find("Renamed\t"), std::string::npos);
    RunResult r = run("qvol", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Volume name is \"Renamed\"\n"), std::string::npos) << r.out;
    must("qmkdir", {"B"});
    // The relative path B landed in A, so the current directory survived the new volume name and
    // is not just printed correctly.
    EXPECT_EQ(list(":A"), Names{"B"});
    must("qrename", {"Renamed:", "Test:"});
    EXPECT_EQ(pwd(), "Test:A:\n");
    // The volume is called Test again; qvol finds it by a name in another case.
    must("qvol", {"test"});
}

// Only the case of the volume's name changes.
TEST_F(Catalog, RenamingTheVolumeToAnotherCase) {
    // The target "test:" also fits the volume's present name, since case does not count when a
    // volume is looked up, yet it has to be taken as the new name.
    must("qrename", {"Test:", "test:"});
    EXPECT_EQ(pwd(), "test:\n");
    RunResult r = run("qvol", {});
    EXPECT_NE(r.out.find("Volume name is \"test\"\n"), std::string::npos) << r.out;
    must("qmkdir", {"A"});
}

// A locked file is neither deleted, renamed nor replaced until it is
// unlocked; it may move into another directory under its name.
TEST_F(Catalog, LockedFilesAreProtectedUntilUnlocked) {
    qtest::hfs_make_file(img, "notes", "keep me");
    must("qmkdir", {"D"});
    must("qattrib", {"+l", "notes"});
    qtest::write_file(s.file("new.txt"), "new");
    // The last row changes nothing but the case of the name; the lock forbids that too.
    const std::pair<const char*, std::vector<std::string>> refused[] = {
        {"qdel", {"notes"}}, {"qrename", {"notes", "other"}}, {"qrename", {"notes", "NOTES"}}};
    for (const auto& [op, args] : refused)
        fails(op, args,
              std::string(op) + ": \"notes\": file is locked (Operation not permitted)\n");
    fails("qcopy", {"-r", s.file("new.txt"), ":notes"},
          "qcopy: \"" + s.file("new.txt") + "\": file is locked\n");
    EXPECT_EQ(list(), (Names{"D", "notes"}));
    EXPECT_EQ(qtest::hfs_stat(img, ":notes").dsize, 7u);
    // Allowed despite the lock because the file keeps its name.
    must("qrename", {"notes", "D"});
    EXPECT_EQ(list(":D"), Names{"notes"});
    must("qattrib", {"-l", ":D:notes"});
    must("qcopy", {"-r", s.file("new.txt"), ":D:notes"});
    // The copy refused above goes through once the lock is off: the 7 bytes of "keep me" have
    // given way to the 3 of "new".
    EXPECT_EQ(qtest::hfs_stat(img, ":D:notes").dsize, 3u);
    must("qrename", {":D:notes", ":D:other"});
    must("qdel", {":D:other"});
    EXPECT_EQ(list(":D"), Names{});
    // A name that would drive the terminal is shown escaped.
    qtest::hfs_make_file(img, "x\033]0;t\a\n");
    // The name holds an escape character, a bell and a newline. The wildcard reaches it without
    // spelling it out, while the message below must show them as \033, \007 and \n.
    must("qattrib", {"+l", "x*"});
    fails("qdel", {"x*"},
          "qdel: \"x\\033]0;t\\007\\n\": file is locked (Operation not permitted)\n");
    must("qattrib", {"-l", "x*"});
    must("qdel", {"x*"});
}

// Renaming or moving the current directory or one of its ancestors keeps
// the recorded directory in step.
TEST_F(Catalog, RenameKeepsTheCurrentDirectory) {
    must("qmkdir", {"A", ":A:Sub", "B"});
    must("qcd", {":A:Sub"});
    must("qrename", {"Test:A", "Test:Z"});
    EXPECT_EQ(pwd(), "Test:Z:Sub:\n");
    // B exists, so Z moves into it instead of taking its name, and the recorded path gains a
    // level: Z:Sub becomes B:Z:Sub.
    must("qrename", {"Test:Z", "Test:B"});
    EXPECT_EQ(pwd(), "Test:B:Z:Sub:\n");
    // One failing source does not keep the others from being followed.
    fails("qrename", {"Test:B:Z", "Test:nope", "Test:"},
          "qrename: \"Test:nope\": no such file or directory\n");
    EXPECT_EQ(pwd(), "Test:Z:Sub:\n");
    // A relative path proves that the recorded directory can really be used, not merely printed.
    must("qmkdir", {"here"});
    EXPECT_EQ(list(":Z:Sub"), Names{"here"});
}

TEST(CatalogCommandsMedium, PwdNeedsNoMedium) {
    Session s;
    std::string img = qtest::format_volume(s, "Test");
    qtest::must_run(s, "qmkdir", {"Letters", ":Letters:1997"});
    qtest::must_run(s, "qcd", {":Letters:1997"});
    // Deletes the image file, standing in for a medium that has been taken out. No volume check
    // can follow, as there is no volume left.
    ASSERT_EQ(remove(img.c_str()), 0);
    RunResult r = s.run("qpwd", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Test:Letters:1997:\n");
    r = s.run("qcd", {});
    // Without an argument qcd goes to the root, but unlike qpwd it has to open the volume for
    // that, so it fails here.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qcd: " + img + ": error opening device (No such file or directory)\n");
}

// A volume on a write-protected medium comes back read-only: every change
// is refused per path, nothing is written.
TEST(CatalogCommandsMedium, ReadOnlyMediumRefusesChanges) {
    Session s;
    std::string img = qtest::format_volume(s, "Test");
    qtest::must_run(s, "qmkdir", {"A"});
    // Comes after qmkdir, which still needs to write to the image.
    ASSERT_EQ(chmod(img.c_str(), 0444), 0);
    // Root writes anyway, so the commands then run as nobody, who must reach
    // the scratch directory and the state file.
    qtest::RunOptions opts;
    opts.as_nobody = true;
    for (const std::string& p : {s.dir(), s.home()}) ASSERT_EQ(chmod(p.c_str(), 0777), 0);
    ASSERT_EQ(chmod((s.home() + "/hfs.cfg").c_str(), 0666), 0);
    // Passes opts along with each command from here on. Calling s.run without them would run the
    // command as the test's own user, and if that is root the file mode would not stop it.
    auto run = [&](const std::string& name, const std::vector<std::string>& args) {
        return s.run(name, args, opts);
    };
    const std::string before = qtest::read_file(img);
    RunResult r = run("qmkdir", {"B"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qmkdir: \"B\": read-only file system\n");
    r = run("qrmdir", {"A"});
    EXPECT_EQ(r.err, "qrmdir: \"A\": read-only file system\n");
    r = run("qattrib", {"+i", "A"});
    EXPECT_EQ(r.err, "qattrib: \"A\": read-only file system\n");
    // A byte-for-byte comparison, so even a changed date or counter in the volume's header would
    // show.
    EXPECT_EQ(qtest::read_file(img), before);
    // Changing directory still works because it alters the state file, not the volume.
    EXPECT_EQ(run("qcd", {"A"}).status, 0);
    EXPECT_EQ(run("qpwd", {}).out, "Test:A:\n");
    EXPECT_VOLUME_CONSISTENT(img);
}

// A folder holding 65535 entries, the most its count holds, takes none
// more by any command; each says why, once, and the folder keeps its count.
TEST(CatalogCommandsLimits, AFullFolderTakesNoMoreEntries) {
    Session s;
    std::string img = qtest::format_volume(s, "Test", "disk.img", 81920);
    qtest::must_run(s, "qmkdir", {"Full", "Other"});
    qtest::hfs_make_file(img, ":Other:f");
    {
        // Fills the folder through the library under a single mount; running a command for each of
        // 65535 files would mount and unmount the volume every time.
        Result<Volume*> mounted =
            vl_mount(qtest::library_session(), img.c_str(), 0, MOUNT_READWRITE);
        ASSERT_TRUE(mounted.ok());
        VolumeHandle vol(*mounted);
        DirEntry full;
        // Creation below goes by the folder's catalog ID instead of a path, so the ID is looked up
        // once, before the loop.
        ASSERT_TRUE(vl_stat(vol.get(), ":Full", &full).ok());
        for (int i = 0; i < 65535; i++) {
            char name[32];
            // Five digits give distinct names from f00000 to f65534. None of them equals a name
            // used in the refused runs below, so a name conflict cannot be the cause of those
            // errors.
            std::snprintf(name, sizeof name, "f%05d", i);
            ASSERT_TRUE(vl_create_in(vol.get(), full.cnid, name, "TEXT", "ttxt").ok()) << name;
        }
        // release() hands the volume over to vl_umount so that its result can be checked. The
        // unmount has to come before the commands below open the same image.
        ASSERT_TRUE(vl_umount(vol.release()).ok());
    }
    qtest::write_file(s.file("new.txt"), "new\n");
    // An empty directory: creating its counterpart in the full folder is the one step that can
    // fail, so the message comes once.
    ASSERT_EQ(mkdir(s.file("tree").c_str(), 0755), 0);
    // The copies tell the message alone, as they tell every failure.
    const std::string why = "directory holds 65535 entries, the most HFS allows";
    struct Way {
        const char* op;
        std::vector<std::string> args;
        std::string err;
    };
    const Way ways[] = {
        {"qmkdir", {":Full:x"}, "qmkdir: \":Full:x\": " + why + " (Too many links)\n"},
        {"qrename",
         {":Other:f", ":Full:"},
         "qrename: \":Other:f\": " + why + " (Too many links)\n"},
        {"qcopy",
         {s.file("new.txt"), ":Full:"},
         "qcopy: \"" + s.file("new.txt") + "\": " + why + "\n"},
        {"qcopy",
         {"-R", s.file("tree"), ":Full:"},
         "qcopy: \"" + s.file("tree") + "\": " + why + "\n"},
    };
    for (const Way& way : ways) {
        RunResult r = s.run(way.op, way.args);
        EXPECT_EQ(r.status, 1) << way.op;
        EXPECT_EQ(r.err, way.err) << way.op;
    }
    // A copy that replaces a file there takes the old one's place.
    qtest::must_run(s, "qcopy", {"-r", s.file("new.txt"), ":Full:f00000"});
    // The 4 bytes of "new\n" show that the file was really replaced.
    EXPECT_EQ(qtest::hfs_stat(img, ":Full:f00000").dsize, 4u);
    EXPECT_EQ(qtest::hfs_stat(img, ":Full").valence, 65535u);
    // The refused move left f in its old directory.
    EXPECT_EQ(qtest::hfs_list(img, ":Other"), Names{"f"});
    EXPECT_VOLUME_CONSISTENT(img);
}

}  // namespace

}  // namespace quivane
