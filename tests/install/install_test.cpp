// `cmake --install` into a prefix chosen at install time, with and without
// DESTDIR: the program, every name of its operation table, the manual pages
// and the completion files land below it, and the installed names run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/program.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

qtest::RunResult install(const std::string& prefix, const std::string& destdir = "") {
    qtest::RunOptions opts;
    if (!destdir.empty()) opts.env.push_back({"DESTDIR", destdir});
    return qtest::run(QUIVANE_CMAKE_COMMAND, {"--install", qtest::build_dir(), "--prefix", prefix},
                      opts);
}

bool is_link_to_quivane(const std::string& path) {
    char target[256] = {};
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 && std::string(target, static_cast<size_t>(n)) == "quivane";
}

// Everything that belongs below root (the prefix, or DESTDIR + prefix).
void expect_installed(const std::string& root) {
    EXPECT_TRUE(qtest::file_exists(root + "/bin/quivane"));
    const bool pages = qtest::file_exists(qtest::build_dir() + "/man/man1/quivane.1");
    for (const Operation* row = operation_table; row->name; row++) {
        const std::string op = row->name;
        EXPECT_TRUE(is_link_to_quivane(root + "/bin/" + op)) << op;
        EXPECT_TRUE(is_link_to_quivane(root + "/share/bash-completion/completions/" + op)) << op;
        if (pages) {
            EXPECT_TRUE(qtest::file_exists(root + "/share/man/man1/" + op + ".1")) << op;
        }
    }
    if (pages) {
        EXPECT_TRUE(qtest::file_exists(root + "/share/man/man1/quivane.1"));
    }
    // The scripts as the build made them from their templates.
    EXPECT_EQ(qtest::read_file(root + "/share/bash-completion/completions/quivane"),
              qtest::read_file(qtest::build_dir() + "/completion/quivane.bash"));
    EXPECT_EQ(qtest::read_file(root + "/share/zsh/site-functions/_quivane"),
              qtest::read_file(qtest::build_dir() + "/completion/_quivane"));
}

TEST(Install, PrefixGivenAtInstallTimeHoldsEverythingAndRuns) {
    qtest::Session s;
    const std::string prefix = s.file("prefix");
    qtest::RunResult r = install(prefix);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_installed(prefix);

    qtest::make_blank_image(s.file("disk.img"), 2880);
    r = s.run(prefix + "/bin/qformat", {"-l", "Installed", s.file("disk.img")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = s.run(prefix + "/bin/qmkdir", {"Made"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = s.run(prefix + "/bin/qls", {});
    EXPECT_EQ(r.out, "Made\n");
    EXPECT_VOLUME_CONSISTENT(s.file("disk.img"));
}

TEST(Install, DestdirStagesBelowItself) {
    qtest::Session s;
    const std::string stage = s.file("stage");
    qtest::RunResult r = install("/opt/quivane-test", stage);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_installed(stage + "/opt/quivane-test");
    struct stat st;
    EXPECT_NE(lstat("/opt/quivane-test", &st), 0) << "installed outside DESTDIR";
    r = s.run(stage + "/opt/quivane-test/bin/qvol", {});
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace

}  // namespace quivane
