// End-to-end tests of the AppleSingle (-s) and AppleDouble (-d) conversions
// of single files: files built byte by byte from the format, including the
// layout macOS gives "._" files, are read into every field; what we write
// is read back by a reader that knows only the format; the automatic mode
// recognises both; damaged headers fail with one line and create nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cli/apple_fixtures.h"
#include "cli/tree_fixtures.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

using qtest::read_file;
using qtest::write_file;

struct Disk {
    qtest::Session s;
    std::string image = qtest::format_volume(s, "Test", "disk.img", 8192);
    qtest::RunResult qcopy(const std::vector<std::string>& args) const {
        return s.run("qcopy", args);
    }
    std::string path(const std::string& rel) const { return s.file(rel); }
};

// 2000-01-01 00:00 UTC as host time: File Dates Info counts from there.
constexpr time_t Y2K = 946684800;

const std::string data = copyfx::pattern(5000, 1), rsrc = copyfx::pattern(700, 2);
const std::string finder = applefx::finder_info("APPL", "quiv", 0x2100, -5, 77, 9, 1234);

void expect_file(const std::string& image, const std::string& path) {
    DirEntry e = qtest::hfs_stat(image, path);
    EXPECT_STREQ(e.type, "APPL") << path;
    EXPECT_STREQ(e.creator, "quiv") << path;
    EXPECT_EQ(e.fdflags, 0x2100) << path;  // taken whole: no bit is masked
    EXPECT_EQ(e.fdlocation.v, -5) << path;
    EXPECT_EQ(e.fdlocation.h, 77) << path;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.finder_info), 32), finder) << path;
    EXPECT_EQ(treefx::read_fork(image, path, 0), data) << path;
    EXPECT_EQ(treefx::read_fork(image, path, 1), rsrc) << path;
}

TEST(CopyApple, AppleSingleFromTheFormatIsReadWhole) {
    Disk v;
    write_file(v.path("report.as"),
               applefx::file(applefx::SINGLE, {{3, "Report/1"},
                                               {8, applefx::dates(1000, 2000, -3000)},
                                               {9, finder},
                                               {4, "a comment, passed over"},
                                               {2, rsrc},
                                               {1, data}}));
    // Recognised by its magic in the automatic mode, named by its Real Name.
    auto r = v.qcopy({"report.as", ":"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_file(v.image, ":Report/1");
    DirEntry e = qtest::hfs_stat(v.image, ":Report/1");
    EXPECT_EQ(e.crdate, Y2K + 1000);
    EXPECT_EQ(e.mddate, Y2K + 2000);
    EXPECT_EQ(e.bkdate, Y2K - 3000);

    // Without a name, a dates entry or Finder information: the host name,
    // the file's time and the codes of raw data.
    write_file(v.path("bare.as"), applefx::file(applefx::SINGLE, {{1, "only data"}}));
    ASSERT_EQ(v.qcopy({"-s", "bare.as", ":"}).status, 0);
    DirEntry bare = qtest::hfs_stat(v.image, ":bare");
    EXPECT_STREQ(bare.type, "????");
    EXPECT_EQ(treefx::read_fork(v.image, ":bare", 0), "only data");
    EXPECT_VOLUME_CONSISTENT(v.image);
}

TEST(CopyApple, MacOSDotUnderscoreFilesPairWithTheirData) {
    for (bool xattr : {false, true}) {
        SCOPED_TRACE(xattr ? "Finder Info entry with extended attributes"
                           : "Finder Info entry of 32 bytes");
        Disk v;
        write_file(v.path("Doc"), data);
        write_file(v.path("._Doc"), applefx::macos_double(finder, rsrc, xattr));
        struct timespec t[2] = {{Y2K + 5, 0}, {Y2K + 5, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, v.path("Doc").c_str(), t, 0), 0);
        // Both named: the header is consumed by its file.
        auto r = v.qcopy({"Doc", "._Doc", ":"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(qtest::hfs_list(v.image, ":"), (std::vector<std::string>{"Doc"}));
        expect_file(v.image, ":Doc");
        EXPECT_EQ(qtest::hfs_stat(v.image, ":Doc").mddate, Y2K + 5);  // the data file's time
        // Explicitly, and through its header.
        ASSERT_EQ(v.qcopy({"-d", "Doc", ":Again"}).status, 0);
        expect_file(v.image, ":Again");
        ASSERT_EQ(v.qcopy({"._Doc", ":Header"}).status, 0);
        EXPECT_EQ(qtest::hfs_stat(v.image, ":Header").rsize, rsrc.size());
        EXPECT_VOLUME_CONSISTENT(v.image);
    }
}

// What we write, read by a reader of the format alone, and read back by us
// into the same catalog fields.
TEST(CopyApple, RoundTripsKeepEveryField) {
    Disk v;
    write_file(v.path("in.as"), applefx::file(applefx::SINGLE, {{3, "Original"},
                                                                {8, applefx::dates(-100, 200, 0)},
                                                                {9, finder},
                                                                {10, applefx::be32(1)},
                                                                {2, rsrc},
                                                                {1, data}}));
    ASSERT_EQ(v.qcopy({"in.as", ":"}).status, 0);
    EXPECT_TRUE(qtest::hfs_stat(v.image, ":Original").flags & ENTRY_LOCKED);
    ASSERT_EQ(v.qcopy({"-s", ":Original", "."}).status, 0);
    ASSERT_EQ(v.qcopy({"-d", ":Original", "."}).status, 0);

    applefx::Parsed single = applefx::parse(read_file(v.path("Original.as")));
    ASSERT_TRUE(single.ok);
    EXPECT_EQ(single.magic, applefx::SINGLE);
    EXPECT_EQ(single.entry(3), "Original");
    EXPECT_EQ(single.entry(8), applefx::dates(-100, 200, 0));
    EXPECT_EQ(single.entry(9), finder);
    EXPECT_EQ(single.entry(10), applefx::be32(1));
    EXPECT_EQ(single.entry(2), rsrc);
    EXPECT_EQ(single.entry(1), data);

    applefx::Parsed dbl = applefx::parse(read_file(v.path("._Original")));
    ASSERT_TRUE(dbl.ok);
    EXPECT_EQ(dbl.magic, applefx::DOUBLE);
    EXPECT_EQ(applefx::copyfile_problem(read_file(v.path("._Original"))), "");
    EXPECT_EQ(dbl.entry(9).substr(0, 32), finder);
    EXPECT_EQ(dbl.entry(2), rsrc);
    EXPECT_FALSE(dbl.has(1));
    EXPECT_EQ(read_file(v.path("Original")), data);
    struct stat st;
    ASSERT_EQ(stat(v.path("Original").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, Y2K + 200);

    treefx::Catalog before = treefx::catalog(v.image, ":Original");
    ASSERT_EQ(v.s.run("qmkdir", {":S"}).status, 0);
    ASSERT_EQ(v.s.run("qmkdir", {":D"}).status, 0);
    ASSERT_EQ(v.qcopy({"Original.as", ":S"}).status, 0);
    ASSERT_EQ(v.qcopy({"Original", ":D"}).status, 0);
    EXPECT_EQ(treefx::diff(before, treefx::catalog(v.image, ":S:Original")), "");
    EXPECT_EQ(treefx::diff(before, treefx::catalog(v.image, ":D:Original")), "");
    EXPECT_VOLUME_CONSISTENT(v.image);
}

// A damaged header fails with one line, before anything is created.
TEST(CopyApple, DamagedHeadersCreateNothing) {
    Disk v;
    std::string good = applefx::file(applefx::SINGLE, {{9, finder}, {1, data}});
    std::string beyond = good;
    copyfx::put32(beyond, 26 + 12 + 8, 0x7FFFFFFF);
    std::string many = good.substr(0, 26);
    many[24] = '\xFF';
    many[25] = '\xFF';
    const struct {
        const char* mode;
        std::string file;
        const char* message;
    } rows[] = {
        {"-s", "", "not an AppleSingle file"},
        {"-s", applefx::file(applefx::DOUBLE, {{9, finder}}), "not an AppleSingle file"},
        {"-s", beyond, "invalid AppleSingle file (entry beyond the end of the file)"},
        {"-s", many, "invalid AppleSingle file (too many entries)"},
        {"-s", good.substr(0, 40), "invalid AppleSingle file (entry table cut short)"},
    };
    for (const auto& row : rows) {
        write_file(v.path("bad"), row.file);
        auto r = v.qcopy({row.mode, "bad", ":"});
        EXPECT_EQ(r.status, 1) << row.message;
        EXPECT_EQ(r.err, std::string("qcopy: \"bad\": ") + row.message + "\n");
    }
    write_file(v.path("Doc"), data);
    write_file(v.path("._Doc"), good);
    auto r = v.qcopy({"-d", "Doc", ":"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qcopy: \"Doc\": not an AppleDouble header file\n");
    EXPECT_TRUE(qtest::hfs_list(v.image, ":").empty());
    EXPECT_VOLUME_CONSISTENT(v.image);
}

}  // namespace

}  // namespace quivane
