// End-to-end tests of qcopy -R: generated trees out and back in compared
// field by field, every conversion on a small tree, and what a user of
// cp -R expects on the host side (merging, links and special files,
// failures that do not stop the rest, names, depth, macOS's "._" and
// ".DS_Store" files, nothing written outside the destination).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/apple_fixtures.h"
#include "cli/copy_progress.h"
#include "cli/tree_fixtures.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/library_session.h"
#include "support/outcome.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

using qtest::read_file;
using qtest::write_file;

// A volume with its session for one test; the session comes first because building the image path
// uses it. The paths from path() and mkdir() are the full ones that qcopy repeats in its messages.
struct Disk {
    qtest::Session s;
    std::string image;
    explicit Disk(uint32_t blocks = 8192)
        : image(qtest::format_volume(s, "Test", "disk.img", blocks)) {}
    qtest::RunResult qcopy(const std::vector<std::string>& args) const {
        return s.run("qcopy", args);
    }
    std::string path(const std::string& rel) const { return s.file(rel); }
    std::string mkdir(const std::string& rel) const {
        // The system call below needs its leading "::", since inside this struct a plain mkdir
        // means this method.
        std::string p = s.file(rel);
        ::mkdir(p.c_str(), 0755);
        return p;
    }
};

// Copies a generated tree from volume a to the host, from there to volume b, and out again, once
// for each of two modes. Catalogs are compared with catalogs and host trees with host trees, so a
// loss in either direction is seen.
TEST(CopyTree, GeneratedTreesGoOutAndBackExactly) {
    for (const char* mode : {"-d", "-s"}) {
        SCOPED_TRACE(mode);
        Disk a(40960), b(40960);
        treefx::generate(a.image, ":Top", {});
        // Taken before any copy, as the reference for the tree that arrives on b.
        treefx::Catalog original = treefx::catalog(a.image, ":Top");
        // An empty or tiny tree would make the comparisons below pass while proving little.
        ASSERT_GE(original.size(), 2000u);

        // out1 does not exist yet, so it becomes the copy of :Top itself; an existing directory
        // would get a Top inside it. The same holds for :Top on b.
        auto out = a.qcopy({mode, "-R", ":Top", a.path("out1")});
        ASSERT_EQ(out.status, 0) << out.err;
        EXPECT_EQ(out.err, "");
        auto in = b.qcopy({mode, "-R", a.path("out1"), ":Top"});
        ASSERT_EQ(in.status, 0) << in.err;
        // An empty string means no difference; otherwise the text goes into the failure message.
        EXPECT_EQ(treefx::diff(original, treefx::catalog(b.image, ":Top")), "");
        EXPECT_VOLUME_CONSISTENT(b.image);  // Apple's checker too, where it is built

        // And out once more: the host trees are the same bytes and times.
        auto again = b.qcopy({mode, "-R", ":Top", b.path("out2")});
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(
            treefx::diff(treefx::host_tree(a.path("out1")), treefx::host_tree(b.path("out2"))), "");
        // The header for the top folder lies beside that folder and not in it, so it is compared
        // separately from the trees.
        EXPECT_EQ(read_file(a.path("._out1")), read_file(b.path("._out2")));
    }
}

// For each mode a small tree goes in raw, out in that mode, and back in with the same mode.
// Starting raw gives every mode the same source, so a difference comes from the mode being tested.
TEST(CopyTree, EveryConversionCopiesATree) {
    const struct {
        const char* mode;
        const char* extension;
    } rows[] = {{"-m", ".bin"}, {"-b", ".hqx"}, {"-t", ".txt"}, {"-r", ""},
                {"-s", ".as"},  {"-d", ""},     {"-a", ""}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        // A new volume and session for each row, so that out and :Back never exist beforehand.
        Disk v;
        v.mkdir("src");
        v.mkdir("src/Sub");
        // An empty folder has no file whose copying would create it, so it shows that folders are
        // copied in their own right.
        v.mkdir("src/Empty");
        write_file(v.path("src/one"), "first\nline\n");
        write_file(v.path("src/Sub/two:halves"), "");
        // :Vol exists, so the tree lands in it as :Vol:src, whereas out and :Back are new and take
        // the place of src.
        ASSERT_EQ(v.s.run("qmkdir", {":Vol"}).status, 0);
        // In raw: the names cross exactly ("two:halves" is "two/halves").
        auto in = v.qcopy({"-r", "-R", v.path("src"), ":Vol"});
        ASSERT_EQ(in.status, 0) << in.err;
        ASSERT_TRUE(qtest::hfs_exists(v.image, ":Vol:src:Sub:two/halves"));

        auto out = v.qcopy({row.mode, "-R", ":Vol:src", v.path("out")});
        ASSERT_EQ(out.status, 0) << out.err;
        std::string ext = row.extension;
        EXPECT_TRUE(qtest::file_exists(v.path("out/one" + ext)));
        EXPECT_TRUE(qtest::file_exists(v.path("out/Sub/two:halves" + ext)));
        // Only the modes without an ending are compared here, as they leave the data fork as a
        // plain file.
        if (ext.empty()) {
            EXPECT_EQ(read_file(v.path("out/one")), "first\nline\n");
        }
        struct stat st;
        EXPECT_EQ(stat(v.path("out/Empty").c_str(), &st), 0);

        // The ending added on the way out has to be removed again: out/one.bin must come back as
        // :Back:one.
        auto back = v.qcopy({row.mode, "-R", v.path("out"), ":Back"});
        ASSERT_EQ(back.status, 0) << back.err;
        // Text mode turns the host's line ends into the Mac's.
        EXPECT_EQ(treefx::read_fork(v.image, ":Back:one", 0),
                  std::string(row.mode) == "-t" ? "first\rline\r" : "first\nline\n");
        EXPECT_TRUE(qtest::hfs_exists(v.image, ":Back:Sub:two/halves"));
        EXPECT_TRUE(qtest::hfs_stat(v.image, ":Back:Empty").flags & ENTRY_DIRECTORY);
        EXPECT_VOLUME_CONSISTENT(v.image);
    }
}

// Each side starts with a file the other lacks and one they share. The first must survive, the
// shared one must be replaced, in both directions.
TEST(CopyTree, MergesIntoExistingFoldersAndReplacesFiles) {
    Disk v;
    v.mkdir("Tree");
    v.mkdir("Tree/Sub");
    write_file(v.path("Tree/new"), "new");
    write_file(v.path("Tree/Sub/same"), "replacement");
    ASSERT_EQ(v.s.run("qmkdir", {":Tree"}).status, 0);
    ASSERT_EQ(v.s.run("qmkdir", {":Tree:Sub"}).status, 0);
    qtest::hfs_make_file(v.image, ":Tree:old", "old");
    qtest::hfs_make_file(v.image, ":Tree:Sub:same", "original");
    // The root exists, so the copy is aimed at :Tree, which exists too and is merged into.
    auto r = v.qcopy({"-R", v.path("Tree"), ":"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(treefx::read_fork(v.image, ":Tree:old", 0), "old");
    EXPECT_EQ(treefx::read_fork(v.image, ":Tree:new", 0), "new");
    EXPECT_EQ(treefx::read_fork(v.image, ":Tree:Sub:same", 0), "replacement");
    // HFS orders names without regard to case, so "Sub" comes last although a capital S precedes
    // small letters in ASCII.
    EXPECT_EQ(qtest::hfs_list(v.image, ":Tree"), (std::vector<std::string>{"new", "old", "Sub"}));

    // Out into an existing directory: merged the same way.
    v.mkdir("host");
    v.mkdir("host/Tree");
    write_file(v.path("host/Tree/keep"), "kept");
    // Longer than its replacement "old", so remains of the previous content would be noticed.
    write_file(v.path("host/Tree/old"), "to be replaced");
    ASSERT_EQ(v.qcopy({"-R", ":Tree", v.path("host")}).status, 0);
    EXPECT_EQ(read_file(v.path("host/Tree/keep")), "kept");
    EXPECT_EQ(read_file(v.path("host/Tree/old")), "old");
    EXPECT_VOLUME_CONSISTENT(v.image);
}

// A folder whose listing breaks off at a damaged record: the copy reads a
// repair of the volume made in memory, says so and what the repair found,
// and copies what the repair keeps; the volume itself stays as it was.
TEST(CopyTree, DamagedFolderIsCopiedFromARepairInMemory) {
    Disk v;
    ASSERT_EQ(v.s.run("qmkdir", {":F"}).status, 0);  // id 16
    qtest::hfs_make_file(v.image, ":F:a", "a");
    qtest::hfs_make_file(v.image, ":F:x", "x");
    // The record of :F:x (key length 7, parent 16, name "x") gets a type no
    // catalog record has.
    std::string disk = read_file(v.image);
    const std::string key("\x07\x00\x00\x00\x00\x10\x01x\x02\x00", 10);
    size_t at = disk.find(key);
    ASSERT_NE(at, std::string::npos);
    disk[at + 8] = '\x07';
    write_file(v.image, disk);
    auto r = v.qcopy({"-R", ":F", v.path("out")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("damaged; copying from a repair of it made in memory:\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("record of unknown type 7\n"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(v.path("out/a")), "a");
    EXPECT_EQ(read_file(v.image), disk);
}

// Links, devices and FIFOs are passed over with a line each and no failure;
// a file that fails is reported and the others still go, exit status 1.
TEST(CopyTree, SkipsSpecialFilesAndGoesOnAfterFailures) {
    Disk v;
    v.mkdir("src");
    // The target lies outside src, so its content can reach the volume through the link alone.
    write_file(v.path("target"), "pointed at");
    write_file(v.path("src/a"), "a");
    write_file(v.path("src/z"), "z");
    ASSERT_EQ(symlink(v.path("target").c_str(), v.path("src/link").c_str()), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, so qcopy has to recognize
    // it without opening it that way.
    ASSERT_EQ(mkfifo(v.path("src/fifo").c_str(), 0644), 0);
    auto r = v.qcopy({"-R", v.path("src"), ":"});
    EXPECT_EQ(r.status, 0);
    // The text is compared whole, so the order counts as well: "fifo" is reported before "link".
    EXPECT_EQ(r.err, "qcopy: \"" + v.path("src/fifo") +
                         "\": not a regular file, skipped\n"
                         "qcopy: \"" +
                         v.path("src/link") + "\": symbolic link skipped\n");
    EXPECT_EQ(qtest::hfs_list(v.image, ":src"), (std::vector<std::string>{"a", "z"}));

    // With -L the link is followed and its target's content is stored under the link's own name.
    auto followed = v.qcopy({"-R", "-L", v.path("src"), ":Again"});
    EXPECT_EQ(followed.status, 0);
    EXPECT_EQ(treefx::read_fork(v.image, ":Again:link", 0), "pointed at");

    // One character more than the 31 an HFS file name can have. In a tree copy such a name is
    // refused and not shortened.
    const std::string too_long(32, 'n');
    write_file(v.path("src/" + too_long), "long");
    // Needs a host file system that keeps "A" and "a" apart; on any other this would overwrite
    // src/a.
    write_file(v.path("src/A"), "same name as a, to HFS");
    auto bad = v.qcopy({"-R", v.path("src"), ":Third"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(
        bad.err.find("\"" + v.path("src/" + too_long) + "\": name longer than 31 characters\n"),
        std::string::npos)
        << bad.err;
    // "A" is copied first and takes the name, so "a" is the one refused. The check of :Third:A
    // below confirms that it was not overwritten.
    EXPECT_NE(bad.err.find("\"" + v.path("src/a") +
                           "\": name already used by another file of this copy\n"),
              std::string::npos)
        << bad.err;
    EXPECT_EQ(treefx::read_fork(v.image, ":Third:A", 0), "same name as a, to HFS");
    EXPECT_EQ(treefx::read_fork(v.image, ":Third:z", 0), "z");
    EXPECT_VOLUME_CONSISTENT(v.image);
}

// A host entry that -L cannot follow fails with the system's reason for
// it, one line each; the rest is still copied.
TEST(CopyTree, LinksThatCannotBeFollowedSayWhy) {
    const struct {
        const char* link;
        std::string target;  // beside the link
        const char* reason;
    } rows[] = {
        {"loop", "loop", "too many levels of symbolic links"},
        {"long", std::string(300, 'n'), "file name too long"},
        {"through", "a/inside", "not a directory"},
    };
    Disk v;
    v.mkdir("src");
    write_file(v.path("src/a"), "a");
    for (const auto& row : rows)
        ASSERT_EQ(symlink(row.target.c_str(), v.path(std::string("src/") + row.link).c_str()), 0);
    auto r = v.qcopy({"-R", "-L", v.path("src"), ":"});
    EXPECT_EQ(r.status, 1);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.link);
        EXPECT_NE(r.err.find("qcopy: \"" + v.path(std::string("src/") + row.link) +
                             "\": " + row.reason + "\n"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
    EXPECT_EQ(qtest::hfs_list(v.image, ":src"), std::vector<std::string>{"a"});
    EXPECT_VOLUME_CONSISTENT(v.image);
}

TEST(CopyTree, ThingsInTheWayAndTooDeepTreesFailCleanly) {
    Disk v;
    v.mkdir("src");
    write_file(v.path("src/clash"), "a file where the volume has a folder");
    v.mkdir("src/dir");
    ASSERT_EQ(v.s.run("qmkdir", {":src"}).status, 0);
    ASSERT_EQ(v.s.run("qmkdir", {":src:clash"}).status, 0);
    qtest::hfs_make_file(v.image, ":src:dir", "a file where the host has a folder");
    auto r = v.qcopy({"-R", v.path("src"), ":"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qcopy: \"" + v.path("src/clash") +
                         "\": a folder of that name is in the way\n"
                         "qcopy: \"" +
                         v.path("src/dir") + "\": a file of that name is in the way\n");

    // In a folder the copy makes, what it made there is in the way.
    v.mkdir("fresh");
    v.mkdir("fresh/Clash");
    write_file(v.path("fresh/Other"), "a file where the host has a folder");
    write_file(v.path("fresh/clash"), "a file where the copy made a folder");
    v.mkdir("fresh/other");
    auto f = v.qcopy({"-R", v.path("fresh"), ":"});
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err, "qcopy: \"" + v.path("fresh/clash") +
                         "\": a folder of that name is in the way\n"
                         "qcopy: \"" +
                         v.path("fresh/other") + "\": a file of that name is in the way\n");
    EXPECT_EQ(qtest::hfs_list(v.image, ":fresh"), (std::vector<std::string>{"Clash", "Other"}));

    std::string deep = v.path("deep");
    ::mkdir(deep.c_str(), 0755);
    std::string p = deep;
    for (int i = 0; i < 101; i++) {
        p += "/d";
        ::mkdir(p.c_str(), 0755);
    }
    write_file(deep + "/top", "copied");
    auto d = v.qcopy({"-R", deep, ":"});
    EXPECT_EQ(d.status, 1);
    EXPECT_NE(d.err.find("folders nested too deep"), std::string::npos) << d.err;
    EXPECT_EQ(std::count(d.err.begin(), d.err.end(), '\n'), 1) << d.err;
    EXPECT_EQ(treefx::read_fork(v.image, ":deep:top", 0), "copied");
    EXPECT_VOLUME_CONSISTENT(v.image);
}

// A tree made on macOS: "._" headers carry type, creator, Finder flags and
// the resource fork; ".DS_Store" is the Finder's and is not copied.
TEST(CopyTree, MacOSHeadersAndDSStoreAreConsumed) {
    Disk v;
    v.mkdir("mac");
    v.mkdir("mac/Folder");
    write_file(v.path("mac/Doc"), "data fork");
    write_file(v.path("mac/._Doc"),
               applefx::macos_double(applefx::finder_info("TEXT", "R*ch", 0x0400), "rsrc", true));
    write_file(v.path("mac/._Icon\r"),
               applefx::macos_double(applefx::finder_info("icon", "MACS", 0x4000), "icns"));
    write_file(v.path("mac/.DS_Store"), std::string("\0\0\0\1Bud1", 8));
    std::string dinfo = applefx::be16(10) + applefx::be16(20) + applefx::be16(300) +
                        applefx::be16(400) + applefx::be16(0x0400) + std::string(22, '\0');
    write_file(v.path("mac/._Folder"), applefx::macos_double(dinfo, ""));
    // macOS's headers carry no dates: the host directory's time is both.
    const timespec when[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, v.path("mac/Folder").c_str(), when, 0), 0);
    auto r = v.qcopy({"-R", v.path("mac"), ":"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qtest::hfs_list(v.image, ":mac"),
              (std::vector<std::string>{"Doc", "Folder", "Icon\r"}));
    DirEntry doc = qtest::hfs_stat(v.image, ":mac:Doc");
    EXPECT_STREQ(doc.type, "TEXT");
    EXPECT_STREQ(doc.creator, "R*ch");
    EXPECT_EQ(doc.fdflags, 0x0400);
    EXPECT_EQ(treefx::read_fork(v.image, ":mac:Doc", 0), "data fork");
    EXPECT_EQ(treefx::read_fork(v.image, ":mac:Doc", 1), "rsrc");
    DirEntry icon = qtest::hfs_stat(v.image, ":mac:Icon\r");
    EXPECT_EQ(icon.dsize, 0u);
    EXPECT_EQ(treefx::read_fork(v.image, ":mac:Icon\r", 1), "icns");
    DirEntry folder = qtest::hfs_stat(v.image, ":mac:Folder");
    EXPECT_EQ(folder.rect.top, 10);
    EXPECT_EQ(folder.rect.right, 400);
    EXPECT_EQ(folder.fdflags, 0x0400);
    EXPECT_EQ(folder.mddate, 1000000000);
    EXPECT_EQ(folder.crdate, 1000000000);
    EXPECT_VOLUME_CONSISTENT(v.image);
}

// What archivers leave is reunited where it cannot be taken for anything
// else: an unarchiver's "name.rsrc" AppleDouble file beside "name" (not
// when "._name" is there too, nor alone), and a zip's "__MACOSX" tree of
// headers (not when it holds anything else).
TEST(CopyTree, ArchiversHeadersAreReunited) {
    Disk v;
    const std::string doc = applefx::macos_double(applefx::finder_info("TEXT", "R*ch", 0), "rsrc");
    const std::string other =
        applefx::macos_double(applefx::finder_info("APPL", "zzzz", 0), "res2");
    std::string dinfo = applefx::be16(10) + applefx::be16(20) + applefx::be16(300) +
                        applefx::be16(400) + applefx::be16(0x0400) + std::string(22, '\0');
    for (const char* d : {"zip", "zip/Folder", "zip/__MACOSX", "zip/__MACOSX/Folder", "unar",
                          "stray", "stray/__MACOSX"})
        v.mkdir(d);
    write_file(v.path("zip/Doc"), "data");
    write_file(v.path("zip/Folder/Inner"), "inner");
    write_file(v.path("zip/__MACOSX/._Doc"), doc);
    write_file(v.path("zip/__MACOSX/Folder/._Inner"), other);
    write_file(v.path("zip/__MACOSX/._Folder"), applefx::macos_double(dinfo, ""));
    write_file(v.path("unar/Report"), "report");
    write_file(v.path("unar/Report.rsrc"), doc);
    write_file(v.path("unar/Lone.rsrc"), doc);
    write_file(v.path("unar/Both"), "both");
    write_file(v.path("unar/._Both"), other);
    write_file(v.path("unar/Both.rsrc"), doc);
    write_file(v.path("stray/Doc"), "data");
    write_file(v.path("stray/__MACOSX/._Doc"), doc);
    write_file(v.path("stray/__MACOSX/notes.txt"), "not a header");
    for (const char* d : {"zip", "unar", "stray"}) {
        auto r = v.qcopy({"-R", v.path(d), ":"});
        ASSERT_EQ(r.status, 0) << d << r.err;
    }
    EXPECT_EQ(qtest::hfs_list(v.image, ":zip"), (std::vector<std::string>{"Doc", "Folder"}));
    EXPECT_STREQ(qtest::hfs_stat(v.image, ":zip:Doc").creator, "R*ch");
    EXPECT_EQ(treefx::read_fork(v.image, ":zip:Doc", 1), "rsrc");
    EXPECT_EQ(treefx::read_fork(v.image, ":zip:Folder:Inner", 1), "res2");
    EXPECT_EQ(qtest::hfs_stat(v.image, ":zip:Folder").rect.right, 400);
    EXPECT_EQ(qtest::hfs_list(v.image, ":unar"),
              (std::vector<std::string>{"Both", "Both.rsrc", "Lone.rsrc", "Report"}));
    EXPECT_STREQ(qtest::hfs_stat(v.image, ":unar:Report").type, "TEXT");
    EXPECT_EQ(treefx::read_fork(v.image, ":unar:Report", 0), "report");
    EXPECT_EQ(treefx::read_fork(v.image, ":unar:Report", 1), "rsrc");
    EXPECT_EQ(treefx::read_fork(v.image, ":unar:Both", 1), "res2");
    EXPECT_EQ(treefx::read_fork(v.image, ":unar:Both.rsrc", 0), doc);
    EXPECT_EQ(qtest::hfs_list(v.image, ":stray"), (std::vector<std::string>{"Doc", "__MACOSX"}));
    EXPECT_EQ(qtest::hfs_stat(v.image, ":stray:Doc").rsize, 0u);
    EXPECT_VOLUME_CONSISTENT(v.image);
}

// Every "._" file a tree copy out writes is one macOS's copyfile(3) takes:
// two entries, the Finder information first and the resource fork (empty
// where there is none, folders too) second. What that layout has no entry
// for, the dates and the lock, comes back in all the same.
TEST(CopyTree, HeadersGoOutAsMacOSTakesThem) {
    // The judge refuses what macOS refuses.
    const std::string fi = applefx::finder_info("TEXT", "ttxt", 0);
    EXPECT_EQ(applefx::copyfile_problem(applefx::macos_double(fi, "r", true)), "");
    const std::vector<std::pair<std::string, std::string>> refused = {
        {applefx::file(applefx::DOUBLE,
                       {{9, fi}, {8, applefx::dates(1, 2, 3)}, {10, applefx::be32(0)}, {2, "r"}}),
         "filler is not macOS's"},
        {applefx::file(applefx::DOUBLE,
                       {{9, fi}, {8, applefx::dates(1, 2, 3)}, {10, applefx::be32(0)}, {2, "r"}},
                       "Mac OS X        "),
         "numEntries is 4, not 2"},
        {applefx::file(applefx::DOUBLE, {{2, "r"}, {9, fi}}, "Mac OS X        "),
         "entries[0] is 2, not Finder Info"},
        {applefx::file(applefx::DOUBLE, {{9, fi.substr(0, 16)}, {2, "r"}}, "Mac OS X        "),
         "Finder Info shorter than 32 bytes"},
        {applefx::macos_double(fi, "rsrc").substr(0, 84), "Resource Fork outside the file"},
    };
    for (const auto& [bytes, problem] : refused)
        EXPECT_EQ(applefx::copyfile_problem(bytes), problem);

    Disk v;
    v.mkdir("mac");
    v.mkdir("mac/Folder");
    v.mkdir("mac/Folder/Inner");
    write_file(v.path("mac/Doc"), "data fork");
    write_file(v.path("mac/._Doc"),
               applefx::macos_double(applefx::finder_info("TEXT", "R*ch", 0x0400), "rsrc"));
    write_file(v.path("mac/Folder/Plain"), "no resource fork");
    ASSERT_EQ(v.qcopy({"-R", v.path("mac"), ":"}).status, 0);
    ASSERT_EQ(v.s.run("qattrib", {"+l", ":mac:Doc"}).status, 0);
    treefx::Catalog before = treefx::catalog(v.image, ":mac");

    auto out = v.qcopy({"-R", ":mac", v.path("out")});
    ASSERT_EQ(out.status, 0) << out.err;
    // Every file and folder has its header beside it, taken by the judge,
    // with the catalog's Finder information and resource fork.
    const std::vector<std::pair<std::string, std::string>> written = {
        {"out", ":mac"},
        {"out/Doc", ":mac:Doc"},
        {"out/Folder", ":mac:Folder"},
        {"out/Folder/Plain", ":mac:Folder:Plain"},
        {"out/Folder/Inner", ":mac:Folder:Inner"}};
    for (const auto& [host, hfs] : written) {
        SCOPED_TRACE(host);
        const size_t slash = host.rfind('/') + 1;
        const std::string header =
            read_file(v.path(host.substr(0, slash) + "._" + host.substr(slash)));
        EXPECT_EQ(applefx::copyfile_problem(header), "");
        applefx::Parsed p = applefx::parse(header);
        DirEntry e = qtest::hfs_stat(v.image, hfs);
        EXPECT_EQ(p.entry(9).substr(0, 32),
                  std::string(reinterpret_cast<const char*>(e.finder_info), 32));
        EXPECT_EQ(p.entry(2), e.flags & ENTRY_DIRECTORY ? "" : treefx::read_fork(v.image, hfs, 1));
    }
    ASSERT_EQ(v.s.run("qmkdir", {":back"}).status, 0);
    auto in = v.qcopy({"-R", v.path("out"), ":back"});
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(treefx::diff(before, treefx::catalog(v.image, ":back:out")), "");
    EXPECT_VOLUME_CONSISTENT(v.image);
}

// Names from the volume never leave the destination and nothing is written
// through a link planted in it.
TEST(CopyTree, CopyOutStaysInsideTheDestination) {
    Disk v;
    ASSERT_EQ(v.s.run("qmkdir", {":T"}).status, 0);
    // ("." and "..", which the library no longer creates, are refused the same way.)
    for (const char* name : {":T:._x", ":T:planted", ":T:ok"})
        qtest::hfs_make_file(v.image, name, "x");
    ASSERT_EQ(v.s.run("qmkdir", {":T:sub"}).status, 0);
    qtest::hfs_make_file(v.image, ":T:sub:inside", "x");
    std::string out = v.mkdir("out");
    // out/T is made beforehand so that the links can be planted where the copy will merge.
    v.mkdir("out/T");
    write_file(v.path("outside"), "untouched");
    ASSERT_EQ(symlink(v.path("outside").c_str(), (out + "/T/planted").c_str()), 0);
    // This link leads to the session's own folder. If it were followed, :T:sub:inside would appear
    // there as "inside", which is looked for below.
    ASSERT_EQ(symlink(v.s.dir().c_str(), (out + "/T/sub").c_str()), 0);
    auto r = v.qcopy({"-R", ":T", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "qcopy: \":T:._x\": name would be taken for an AppleDouble header\n"
              "qcopy: \"" +
                  out +
                  "/T/planted\": a symbolic link is in the way\n"
                  "qcopy: \"" +
                  out + "/T/sub\": a symbolic link is in the way\n");
    EXPECT_EQ(read_file(v.path("outside")), "untouched");
    EXPECT_FALSE(qtest::file_exists(v.path("inside")));
    // The three refusals do not keep the harmless file from being copied.
    EXPECT_EQ(read_file(out + "/T/ok"), "x");
}

// A folder's entries are reached by the folder's id and their own names: a
// name with a colon (another writer's) is copied as itself, not taken for
// a path to what lies beside it.
TEST(CopyTree, ColonsInNamesAreNoPaths) {
    Disk v;
    ASSERT_EQ(v.s.run("qmkdir", {":T"}).status, 0);
    ASSERT_EQ(v.s.run("qmkdir", {":T:a"}).status, 0);
    // The decoy is what ":T:a:b" means as a path. Finding its content under the name "a:b" would
    // show that the name had been split.
    qtest::hfs_make_file(v.image, ":T:a:b", "decoy");
    {
        // The library is called directly because a path cannot express a name with a colon; the
        // file is created and opened by the id of :T and its bare name.
        Volume* vol =
            qtest::or_null(vl_mount(qtest::library_session(), v.image.c_str(), 0, MOUNT_READWRITE));
        ASSERT_NE(vol, nullptr);
        DirEntry t;
        ASSERT_EQ(qtest::outcome(vl_stat(vol, ":T", &t)), "ok");
        ASSERT_EQ(qtest::outcome(vl_create_in(vol, t.cnid, "a:b", "TEXT", "ttxt")), "ok");
        File* f = qtest::or_null(vl_open_in(vol, t.cnid, "a:b"));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(qtest::count(vl_write(f, "real", 4)), 4);
        EXPECT_EQ(qtest::outcome(vl_close(f)), "ok");
        // The volume is unmounted before qcopy runs, so that the new file is complete in the
        // image.
        ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    }
    for (const char* mode : {"-r", "-m"}) {
        SCOPED_TRACE(mode);
        std::string out = v.mkdir(std::string("out") + mode);
        auto r = v.qcopy({mode, "-R", ":T", out});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string ext = std::string(mode) == "-m" ? ".bin" : "";
        // Searching for the text works in both modes, as a MacBinary file has a header before the
        // data and padding after it.
        EXPECT_NE(read_file(out + "/T/a:b" + ext).find("real"), std::string::npos);
        EXPECT_NE(read_file(out + "/T/a/b" + ext).find("decoy"), std::string::npos);
    }
}

TEST(CopyTree, ProgressOnlyOnATerminal) {
    EXPECT_EQ(format_progress(1, 0, 0), "1 file, 0.0 MB");
    EXPECT_EQ(format_progress(12, 3400000, 2), "12 files, 3.4 MB, 1.7 MB/s");

    Disk v(40960);
    v.mkdir("src");
    for (int i = 0; i < 30; i++)
        write_file(v.path("src/f" + std::to_string(i)), std::string(300000, 'x'));
    auto quiet = v.qcopy({"-R", v.path("src"), ":"});
    ASSERT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    // Under script(1) standard error is a terminal.
    if (system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script(1) not installed";
    // The build directory's path may hold blanks: double quotes inside the single.
    std::string cmd = "cd '" + v.s.dir() + "' && HOME='" + v.s.home() + "' script -qec '\"" +
                      qtest::build_dir() + "/qcopy\" -R src :Again' /dev/null > tty.out 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << read_file(v.path("tty.out"));
    EXPECT_NE(read_file(v.path("tty.out")).find(" MB"), std::string::npos)
        << read_file(v.path("tty.out"));
}

}  // namespace

}  // namespace quivane
