// The entry point end to end: informational switches, program names, the
// dispatcher form and the mount-state file around an operation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "support/command_fixtures.h"
#include "support/harness.h"

namespace quivane {

namespace {

// The names of the operations' list the build makes the program from, one
// per line that is not a comment, in its order.
std::vector<std::string> listed_operations() {
    std::vector<std::string> names;
    std::istringstream list(qtest::read_file(qtest::source_dir() + "/src/cli/operations.txt"));
    for (std::string line; std::getline(list, line);) {
        std::istringstream words(line);
        std::string name;
        if (words >> name && name[0] != '#') names.push_back(name);
    }
    return names;
}

// Changes A to Z alone, whatever the locale: Q, 81, becomes q, 113, and bytes above 127 stay as
// they are.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    return s;
}

// A link to the program named name inside the session's directory.
std::string link_program(const qtest::Session& s, const std::string& name) {
    std::string path = s.file(name);
    EXPECT_EQ(symlink((qtest::build_dir() + "/quivane").c_str(), path.c_str()), 0);
    return path;
}

std::string cfg(const qtest::Session& s) {
    return s.home() + "/hfs.cfg";
}

}  // namespace

TEST(Program, VersionAndLicenseUnderAnyName) {
    qtest::Session s;
    std::string foo = link_program(s, "foo");
    // foo is no operation, yet it must answer too: the switches are handled before the name is
    // looked up.
    for (const std::string& name : {std::string("qls"), std::string("quivane"), foo}) {
        SCOPED_TRACE(name);
        auto v = s.run(name, {"--version"});
        EXPECT_EQ(v.status, 0);
        EXPECT_EQ(v.err, "");
        ASSERT_EQ(std::count(v.out.begin(), v.out.end(), '\n'), 2) << v.out;
        EXPECT_EQ(v.out.substr(0, v.out.find('\n')), "quivane 0.1.0");
        EXPECT_NE(v.out.find("MIT"), std::string::npos);
        auto l = s.run(name, {"--license"});
        EXPECT_EQ(l.status, 0);
        EXPECT_EQ(l.out, qtest::read_file(qtest::source_dir() + "/LICENSE"));
    }
    // Answering a switch must not create the state file, which an operation's run does even in an
    // empty home.
    EXPECT_FALSE(qtest::file_exists(cfg(s)));
}

TEST(Program, SwitchesCountOnlyAsTheSingleArgument) {
    qtest::Session s;
    // With a second argument, or in capitals, --version reaches the operation.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version", "x"}, std::vector<std::string>{"--VERSION"}}) {
        auto r = s.run("qls", args);
        EXPECT_EQ(r.out.find("quivane 0.1.0"), std::string::npos) << r.out;
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_TRUE(qtest::file_exists(cfg(s)));
}

TEST(Program, UnknownNameIsRefusedWithoutTouchingTheState) {
    qtest::Session s;
    struct Case {
        std::string link;
        std::string operation;
    };
    const Case cases[] = {
        {"foo", "foo"}, {"FOO.EXE", "foo"}, {"qls.old.exe", "qls.old"}, {"QLS~", "qls~"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        std::string path = link_program(s, c.link);
        auto r = s.run(path, {"-l"});
        std::string prog = path.substr(0, path.size() - c.link.size()) + c.operation;
        EXPECT_EQ(r.err, prog + ": Unknown operation `" + c.operation + "'\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_FALSE(qtest::file_exists(cfg(s)));
}

// Only the name is: the directories before it are printed as typed.
TEST(Program, NameIsLowerCasedAndCutOfItsExtension) {
    qtest::Session s;
    ASSERT_EQ(mkdir(s.file("Tools Dir").c_str(), 0755), 0);
    for (std::string link : {"QDIR.EXE", "Tools Dir/QLS.exe"}) {
        SCOPED_TRACE(link);
        std::string path = link_program(s, link);
        auto r = s.run(path, {});
        size_t slash = path.rfind('/') + 1;
        std::string prog =
            path.substr(0, slash) + lower(path.substr(slash, path.rfind('.') - slash));
        EXPECT_EQ(r.err.substr(0, prog.size() + 2), prog + ": ") << r.err;
        EXPECT_EQ(r.status, 1);
    }
}

TEST(Program, DotFileNameKeepsItsOnlyDot) {
    qtest::Session s;
    std::string path = link_program(s, ".qls");
    auto r = s.run(path, {});
    EXPECT_EQ(r.err, s.dir() + "/.qls: Unknown operation `.qls'\n");
}

// What the list says each operation does, in its order.
std::vector<std::string> listed_descriptions() {
    std::vector<std::string> says;
    std::istringstream list(qtest::read_file(qtest::source_dir() + "/src/cli/operations.txt"));
    for (std::string line; std::getline(list, line);) {
        const size_t dashes = line.find(" -- ");
        if (!line.empty() && line[0] != '#' && dashes != std::string::npos)
            says.push_back(line.substr(dashes + 4));
    }
    return says;
}

// Exactly the operations of the list, in its order, each with what it does
// in a column of its own, each of which the program answers to under its
// own name.
TEST(Program, DispatcherListsOperations) {
    qtest::Session s;
    const std::vector<std::string> listed = listed_operations();
    const std::vector<std::string> says = listed_descriptions();
    ASSERT_FALSE(listed.empty());
    ASSERT_EQ(says.size(), listed.size());
    size_t width = 0;
    for (const std::string& op : listed) width = std::max(width, op.size());
    std::string expected = "Operations:\n";
    for (size_t i = 0; i < listed.size(); i++)
        expected +=
            "  " + listed[i] + std::string(width - listed[i].size() + 2, ' ') + says[i] + "\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--help"}}) {
        auto r = s.run("quivane", args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const size_t at = r.out.find("Operations:\n");
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(at, expected.size()), expected);
        EXPECT_NE(r.out.compare(at + expected.size(), 2, "  "), 0) << "more operations:\n" << r.out;
    }
    for (const std::string& op : listed) {
        auto r = s.run(op, {"--help"});
        EXPECT_EQ(r.status, 0) << op << r.err;
        EXPECT_EQ(r.out.substr(0, 7 + op.size()), "Usage: " + op) << op;
    }
    EXPECT_FALSE(qtest::file_exists(cfg(s)));
}

TEST(Program, DispatcherRunsTheNamedOperation) {
    qtest::Session s;
    auto direct = s.run("qpwd", {});
    auto via = s.run("quivane", {"qpwd"});
    EXPECT_EQ(via.status, direct.status);
    EXPECT_EQ(via.out, direct.out);
    EXPECT_EQ(via.err, direct.err);
    // Once the operation's name is taken off, --version is the single argument, so it counts as
    // the switch.
    auto version = s.run("quivane", {"qls", "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.substr(0, 14), "quivane 0.1.0\n");
}

TEST(Program, DispatcherRefusesUnknownOperations) {
    qtest::Session s;
    // A name given as an argument is matched as it stands: the lower-casing and cutting of the
    // extension apply to the program's own name.
    for (std::string op : {"QLS", "qls.exe", "quivane", "--bogus"}) {
        auto r = s.run("quivane", {op, "x"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "quivane: Unknown operation `" + op + "'\n");
    }
    EXPECT_FALSE(qtest::file_exists(cfg(s)));
}

TEST(Program, FirstRunLeavesAnEmptyStateFile) {
    qtest::Session s;
    s.run("qls", {});
    EXPECT_TRUE(qtest::file_exists(cfg(s)));
    EXPECT_EQ(qtest::read_file(cfg(s)), "");
}

TEST(Program, StateFileIsNormalisedByAnyRun) {
    qtest::Session s;
    // B goes because its directory is empty. The index is not adjusted for that: 2 meant C in the
    // file, but with two records left it is out of range and becomes -1.
    qtest::write_file(cfg(s), "2\nA\t0x10\t/a.img\t0\t:\nB\t5\t/b.img\t1\t\nC\t7\t/c.img\t2\t:X\n");
    s.run("qpwd", {});
    EXPECT_EQ(qtest::read_file(cfg(s)), "-1\nA\t16\t/a.img\t0\t:\nC\t7\t/c.img\t2\t:X\n");
}

// A file already in its normal form is not rewritten by a run that changes
// nothing, so a run beside it (both ends of a pipeline) never finds it empty.
TEST(Program, StateFileInNormalFormIsLeftUntouched) {
    struct Row {
        const char* what;
        std::string before, after;
        bool rewritten;
    };
    const std::string rec = "A\t16\t/a.img\t0\t:\n";
    const Row rows[] = {
        {"normal form", "0\n" + rec, "0\n" + rec, false},
        {"index written 00", "00\n" + rec, "0\n" + rec, true},
        {"date in hexadecimal", "0\nA\t0x10\t/a.img\t0\t:\n", "0\n" + rec, true},
        {"extra text at the end", "0\n" + rec + "\n", "0\n" + rec, true},
    };
    for (const Row& row : rows) {
        qtest::Session s;
        qtest::write_file(cfg(s), row.before);
        // An old modification time makes a write visible, which the text cannot do when it is the
        // same before and after: a rewrite would move it from 1000 to the present.
        const timespec old_times[2] = {{1000, 0}, {1000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, cfg(s).c_str(), old_times, 0), 0);
        auto r = s.run("qpwd", {});
        EXPECT_EQ(r.status, 0) << row.what << ": " << r.err;
        EXPECT_EQ(qtest::read_file(cfg(s)), row.after) << row.what;
        struct stat st {};
        ASSERT_EQ(stat(cfg(s).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec != 1000, row.rewritten) << row.what;
    }
}

TEST(Program, UnusableStateFileStopsTheOperation) {
    qtest::Session s;
    qtest::RunOptions o;
    // Neither missing nor dir is created, so the state file cannot be either, and the operation
    // must stop before it prints anything.
    o.home = s.file("missing/dir");
    auto r = s.run("qls", {}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to initialize HFS working directories: No such file or directory\n");
    EXPECT_EQ(r.out, "");
}

TEST(Program, FailedSaveMakesTheRunFail) {
    qtest::Session s;
    std::string big(3000, 'p');
    // "00": the run must write the index back as "0".
    qtest::write_file(cfg(s), "00\nV\t1\t/" + big + "\t0\t:\n");
    qtest::RunOptions o;
    // The record alone is over 3000 bytes, so writing it back fails partway at 1000.
    o.file_size_limit = 1000;
    auto r = s.run("qpwd", {}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed to save working directory state: File too large\n"),
              std::string::npos)
        << r.err;
}

TEST(Program, FailedSaveTurnsSuccessIntoFailureAfterTheOutput) {
    qtest::Session s;
    qtest::format_volume(s, "Saved");
    auto ok = s.run("qpwd", {});
    ASSERT_EQ(ok.status, 0) << ok.err;
    qtest::write_file(cfg(s), "0" + qtest::read_file(cfg(s)));  // "00": to be rewritten
    qtest::RunOptions o;
    // The index line, the name Saved and a TAB already fill 8 bytes, so the rest of the record
    // cannot be written.
    o.file_size_limit = 8;
    auto r = s.run("qpwd", {}, o);
    EXPECT_EQ(r.out, ok.out);
    EXPECT_EQ(r.err, "Failed to save working directory state: File too large\n");
    EXPECT_EQ(r.status, 1);
}

namespace {

// Runs the operation through the shell with the redirections given.
qtest::RunResult run_redirected(const qtest::Session& s, const std::string& op,
                                const std::string& args, const std::string& redirections) {
    // The shell takes the program's path as $0, and the quotes keep it one word; args and
    // redirections are parsed by the shell as they stand. exec replaces the shell, so the status
    // is the operation's own.
    return s.run("/bin/sh",
                 {"-c", "exec \"$0\" " + args + " " + redirections, qtest::build_dir() + "/" + op});
}

}  // namespace

// Output that cannot be written makes the run fail, with a message.
TEST(Program, LostStandardOutputFailsTheRun) {
    qtest::Session s;
    qtest::format_volume(s, "Disk");
    // Diagnostics begin with argv[0], the build directory's path as it is
    // spelt (a mktemp directory holds capitals).
    const std::string prog = qtest::build_dir() + "/qvol";
    struct Row {
        std::string redirection;
        std::string err;
    };
    // Writing to /dev/full fails with ENOSPC; >&- closes descriptor 1, so writing to it fails with
    // EBADF.
    const Row rows[] = {
        {">/dev/full", prog + ": error writing standard output: No space left on device\n"},
        {">&-", prog + ": error writing standard output: Bad file descriptor\n"},
    };
    for (const Row& row : rows) {
        if (row.redirection == ">/dev/full" && !qtest::file_exists("/dev/full")) continue;
        auto r = run_redirected(s, "qvol", "", row.redirection);
        EXPECT_EQ(r.status, 1) << row.redirection;
        EXPECT_EQ(r.err, row.err) << row.redirection;
    }
}

// With standard output and error closed, the files the program opens do not
// take their descriptors: a message is not written into the medium.
TEST(Program, ClosedStandardDescriptorsDoNotReachTheMedium) {
    qtest::Session s;
    std::string image = qtest::format_volume(s, "Disk");
    // D is made first so that making it again fails and has a message to print.
    qtest::must_run(s, "qmkdir", {"D"});
    std::string before = qtest::read_file(image);
    std::string state = qtest::read_file(cfg(s));
    // open() returns the lowest free descriptor. With 1 and 2 closed, the image or the state file
    // could get one of them, and a message meant for standard error would land inside it.
    auto r = run_redirected(s, "qmkdir", "D", ">&- 2>&-");
    EXPECT_EQ(r.status, 1);
    // Compared outside EXPECT_EQ so that a failure does not print the whole binary image.
    EXPECT_TRUE(qtest::read_file(image) == before) << "the image changed";
    EXPECT_EQ(qtest::read_file(cfg(s)), state);
}

}  // namespace quivane
