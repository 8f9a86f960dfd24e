// `cmake --install` into a prefix chosen at install time, with and without
// DESTDIR: the program, every name of its operation table, the manual
// pages, the completion files, the library, its headers and its pkg-config
// file land below it, the installed names run, and a program built against
// the installed library alone (probe.cpp) works a volume through it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/program.h"
#include "support/apple_checker.h"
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

// readlink writes no terminator, so the length comes from n, and the n > 0 test turns away a
// missing path or a plain file before the cast to size_t. The target must be exactly "quivane": a
// link holding an absolute path fails, since it would point out of a staged tree.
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
    for (const char* doc : {"README.md", "LICENSE"})
        EXPECT_EQ(qtest::read_file(root + "/share/doc/quivane/" + doc),
                  qtest::read_file(qtest::source_dir() + "/" + doc))
            << doc;
    EXPECT_EQ(qtest::read_file(root + "/share/zsh/site-functions/_quivane"),
              qtest::read_file(qtest::build_dir() + "/completion/_quivane"));

    const std::string lib = root + "/" QUIVANE_INSTALL_LIBDIR;
    EXPECT_TRUE(qtest::file_exists(lib + "/libquivane.so.0"));
    EXPECT_TRUE(qtest::file_exists(lib + "/libquivane.so"));
    EXPECT_TRUE(qtest::file_exists(lib + "/pkgconfig/quivane.pc"));
    // The C++ interface and the outcome type it returns; neither the lower
    // interface behind it nor the interface's own private headers.
    for (const char* header : {"api/quivane.h", "api/entry.h", "api/file.h", "api/listing.h",
                               "api/operation.h", "api/session.h", "api/volume.h", "util/result.h"})
        EXPECT_TRUE(qtest::file_exists(root + "/include/quivane/" + header)) << header;
    for (const char* header : {"hfs/library.h", "api/hfs_driver.h", "api/c_text.h"})
        EXPECT_FALSE(qtest::file_exists(root + "/include/quivane/" + header)) << header;
}

// The line of the pkg-config file that starts with key ("prefix="), or "".
std::string pc_line(const std::string& pc, const std::string& key) {
    const std::string text = qtest::read_file(pc);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, key.size(), key) == 0) return text.substr(at, end - at);
        at = end + 1;
    }
    return "";
}

// The tools a program outside the tree is built with that are missing, or "".
std::string missing_build_tools() {
    std::string missing;
    for (const char* tool : {"g++", "pkg-config", "readelf"}) {
        std::string probe = std::string("command -v ") + tool + " >/dev/null 2>&1";
        if (std::system(probe.c_str()) != 0)
            missing += std::string(missing.empty() ? "" : ", ") + tool;
    }
    return missing;
}

qtest::RunResult shell(const qtest::Session& s, const std::string& command,
                       const qtest::RunOptions& opts = {}) {
    return s.run("/bin/sh", {"-c", command}, opts);
}

TEST(Install, PrefixGivenAtInstallTimeHoldsEverythingAndRuns) {
    qtest::Session s;
    const std::string prefix = s.file("prefix");
    qtest::RunResult r = install(prefix);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_installed(prefix);

    qtest::make_blank_image(s.file("disk.img"), 2880);
    // qmkdir and qls below name no image, so they depend on the volume that qformat leaves current
    // in this session. Keep the order of the three calls.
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
    // The pkg-config file names where the files are used, not where staged.
    EXPECT_EQ(pc_line(stage + "/opt/quivane-test/" QUIVANE_INSTALL_LIBDIR "/pkgconfig/quivane.pc",
                      "prefix="),
              "prefix=/opt/quivane-test");
}

// A program of someone else's, built with g++ and pkg-config from the
// installed headers and library alone, works a volume through the C++
// interface in libquivane.so: formats and mounts it, copies a host file in
// (its data fork, and a resource fork besides), lists the root and copies
// the file back out; the volume is then whole to both checkers, and the
// installed qcopy reads the same bytes.
TEST(Install, ProgramBuiltAgainstTheInstalledLibraryWorksAVolume) {
    if (std::string missing = missing_build_tools(); !missing.empty())
        GTEST_SKIP() << "not installed: " << missing << "; no program is built against the library";
    qtest::Session s;
    const std::string prefix = s.file("prefix");
    qtest::RunResult r = install(prefix);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string lib = prefix + "/" QUIVANE_INSTALL_LIBDIR;

    r = shell(s, "readelf -d " + lib + "/libquivane.so");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Library soname: [libquivane.so.0]"), std::string::npos) << r.out;

    qtest::RunOptions build;
    build.env.push_back({"PKG_CONFIG_PATH", lib + "/pkgconfig"});
    const std::string probe = s.file("probe");
    r = shell(s,
              "g++ -std=c++20 -Wall -Wextra -Werror " QUIVANE_PROBE_FLAGS " -o " + probe + " '" +
                  qtest::source_dir() +
                  "/tests/install/probe.cpp' $(pkg-config --cflags --libs quivane)",
              build);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = shell(s, "readelf -d " + probe);
    EXPECT_NE(r.out.find("Shared library: [libquivane.so.0]"), std::string::npos) << r.out;

    // More than the probe's pieces, ending inside a block of the medium.
    std::string data;
    for (int i = 0; data.size() < 70001; i++) data += "line " + std::to_string(i) + "\n";
    data.resize(70001);
    qtest::write_file(s.file("source"), data);
    const std::string image = s.file("disk.img");
    qtest::make_blank_image(image, 1600);
    qtest::RunOptions run;
    run.env.push_back({"LD_LIBRARY_PATH", lib});
    r = s.run(probe, {image, s.file("source"), s.file("copied")}, run);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "format ok\n"
              "copied in: 70001 bytes\n"
              "root:\n"
              "Folder: folder of 0\n"
              "Hello: TEXT ttxt, 70001 + 43 bytes\n"
              "copied out: 70001 bytes\n"
              "resource: resource fork written through libquivane.so\n"
              "unmount ok\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(qtest::read_file(s.file("copied")), data);
    EXPECT_VOLUME_CONSISTENT(image);
    EXPECT_TRUE(qtest::apple_fsck_clean(image));

    r = s.run(prefix + "/bin/qmount", {image});
    ASSERT_EQ(r.status, 0) << r.err;
    r = s.run(prefix + "/bin/qcopy", {"-r", ":Hello", s.file("hello.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qtest::read_file(s.file("hello.txt")), data);
}

}  // namespace

}  // namespace quivane
