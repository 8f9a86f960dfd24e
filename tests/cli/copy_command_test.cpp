// qcopy as a command: options, the direction chosen by the target, the
// automatic choice of conversion in both directions, several sources, the
// reporting of failed sources and replacements on a nearly full volume.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cli/apple_fixtures.h"
#include "cli/copy_fixtures.h"
#include "cli/tree_fixtures.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

using qtest::read_file;
using qtest::write_file;

// Serves for both streams: errors print it on stderr, --help puts it first on stdout.
const std::string usage =
    "Usage: qcopy [-m|-b|-t|-r|-s|-d|-a] [-R [-L]] source-path [...] target-path\n";

// A session with one formatted volume, which is current from the start, so ":" works without a
// mount. s has to stay before image, because members are initialized in order of declaration and
// image is built from s.
struct Disk {
    qtest::Session s;
    std::string image = qtest::format_volume(s, "Disk");
    qtest::RunResult qcopy(const std::vector<std::string>& args) const {
        return s.run("qcopy", args);
    }
    void host_dir(const std::string& name) const { mkdir(s.file(name).c_str(), 0755); }
};

TEST(CopyCommand, UsageAndHelp) {
    // No volume is formatted here, so the argument checks must answer before a volume is looked
    // for.
    qtest::Session s;
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } rows[] = {
        {{}, 1, "", usage},
        {{"onlyone"}, 1, "", usage},
        {{"-m", "a"}, 1, "", usage},
    };
    for (const auto& row : rows) {
        auto r = s.run("qcopy", row.args);
        EXPECT_EQ(r.status, row.status) << testing::PrintToString(row.args);
        EXPECT_EQ(r.out, row.out) << testing::PrintToString(row.args);
        EXPECT_EQ(r.err, row.err) << testing::PrintToString(row.args);
    }
    auto help = s.run("qcopy", {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.substr(0, usage.size()), usage);
    EXPECT_NE(help.out.find("Copies files between the host and the current HFS "
                            "volume.\n\nOptions:\n  -m  MacBinary II"),
              std::string::npos)
        << help.out;
    auto bad = s.run("qcopy", {"-x", "a", ":"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find(usage), std::string::npos) << bad.err;
    // Neither a volume nor the file a exists; the volume is what gets reported, so it is checked
    // first.
    auto none = s.run("qcopy", {"a", ":"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "qcopy: No volume is current; use `qmount' or `qvol'\n");
}

TEST(CopyCommand, OptionsStopAtTheFirstOperandAndTheLastCounts) {
    Disk d;
    std::string text(200, '\0');
    text[124] = 1;  // only the header CRC is wrong
    write_file(d.s.file("a.txt"), text);
    // The text conversion would take this file, so the MacBinary error shows that -m, the later
    // option, won.
    auto r = d.qcopy({"-t", "-m", "a.txt", ":"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qcopy: \"a.txt\": unknown, unsupported, or corrupt MacBinary file\n");
    // "-r" after the first operand is a source, not an option.
    write_file(d.s.file("-r"), "dash");
    r = d.qcopy({"a.txt", "-r", ":"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qtest::hfs_list(d.image), (std::vector<std::string>{"-r", "a"}));
}

TEST(CopyCommand, AutomaticChoiceOnCopyIn) {
    Disk d;
    copyfx::MacFile mac{"FromBin", "data", "rsrc"};
    // x.BIN comes from the fixture, y.Hqx is made by qcopy from the same file. FromBin is then
    // deleted so that the first row has to create it again.
    write_file(d.s.file("x.BIN"), copyfx::macbinary(mac));
    ASSERT_EQ(d.qcopy({"-m", "x.BIN", ":"}).status, 0);
    ASSERT_EQ(d.qcopy({"-b", ":FromBin", "y.Hqx"}).status, 0);
    ASSERT_EQ(d.s.run("qdel", {":FromBin"}).status, 0);
    const struct {
        const char* host;
        const char* hfs;
        const char* type;
    } rows[] = {
        {"x.BIN", "FromBin", "APPL"},         {"y.Hqx", "FromBin", "APPL"},
        {"readme.TXT", "readme.TXT", "TEXT"}, {"prog.c", "prog.c", "TEXT"},
        {"defs.H", "defs.H", "TEXT"},         {"c", "c", "????"},
        {"data.cc", "data.cc", "????"},       {".h", ".h", "TEXT"},
    };
    for (const auto& row : rows) {
        // Leaves x.BIN and y.Hqx alone; text in their place could not be decoded.
        if (!qtest::file_exists(d.s.file(row.host))) write_file(d.s.file(row.host), "line\n");
        auto r = d.qcopy({row.host, ":"});
        EXPECT_EQ(r.status, 0) << row.host << r.err;
        EXPECT_STREQ(qtest::hfs_stat(d.image, std::string(":") + row.hfs).type, row.type)
            << row.host;
    }
    // The second row replaced the FromBin of the first, so these 4 bytes of resource fork, "rsrc",
    // came through BinHex.
    EXPECT_EQ(qtest::hfs_stat(d.image, ":FromBin").rsize, 4u);
}

TEST(CopyCommand, AutomaticChoiceOnCopyOut) {
    Disk d;
    // The type decides: TEXT and ttro go out as text, with return turned into newline and .txt
    // added. Case matters here, so a file of type text goes out raw. Forked, which has a resource
    // fork, becomes MacBinary.
    qtest::hfs_make_file(d.image, ":Notes", "a\rb", "TEXT", "ttxt");
    qtest::hfs_make_file(d.image, ":ReadOnly", "r\r", "ttro", "ttxt");
    qtest::hfs_make_file(d.image, ":Lower", "l\r", "text", "ttxt");
    write_file(d.s.file("in.bin"), copyfx::macbinary(copyfx::MacFile{"Forked", "d", "r"}));
    ASSERT_EQ(d.qcopy({"in.bin", ":"}).status, 0);
    d.host_dir("out");
    auto r = d.qcopy({":*", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d.s.file("out/Notes.txt")), "a\nb");
    EXPECT_EQ(read_file(d.s.file("out/ReadOnly.txt")), "r\n");
    EXPECT_EQ(read_file(d.s.file("out/Lower")), "l\r");
    // A 128-byte header, then the data and the resource fork, 1 byte each and padded to 128.
    EXPECT_EQ(read_file(d.s.file("out/Forked.bin")).size(), 128u * 3);
    // Relative to the current HFS directory, into the host's current directory.
    r = d.qcopy({"Notes", "."});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d.s.file("Notes.txt")), "a\nb");
}

TEST(CopyCommand, TargetDecidesTheDirection) {
    Disk d;
    qtest::hfs_make_file(d.image, ":f", "hfs data", "BINA", "ttxt");
    qtest::hfs_make_dir(d.image, ":Src");
    write_file(d.s.file("prog.c"), "int x;\n");
    // "A:" is a host path (a drive on some hosts, a plain name here).
    auto r = d.qcopy({"-r", ":f", "A:"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d.s.file("A:")), "hfs data");
    // Neither name has a colon. A target without one lies on the host, so the source is looked up
    // on the volume.
    r = d.qcopy({"-r", "f", "plain"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d.s.file("plain")), "hfs data");
    // "Disk:" and "Disk:Src" name the volume.
    ASSERT_EQ(d.qcopy({"prog.c", "Disk:Src"}).status, 0);
    ASSERT_EQ(d.qcopy({"prog.c", "Disk:"}).status, 0);
    // Src is a directory and receives the file under its own name; Other does not exist and so
    // becomes the name of the copy.
    ASSERT_EQ(d.qcopy({"prog.c", "Disk:Other"}).status, 0);
    EXPECT_EQ(qtest::hfs_list(d.image, ":Src"), (std::vector<std::string>{"prog.c"}));
    // HFS orders names without regard to case, so Other stands between f and prog.c.
    EXPECT_EQ(qtest::hfs_list(d.image), (std::vector<std::string>{"f", "Other", "prog.c", "Src"}));
    EXPECT_EQ(qtest::hfs_stat(d.image, ":Other").dsize, 7u);
}

// A host file of 2 GiB cannot become a fork: refused before anything is
// written.
TEST(CopyCommand, ASourceOfTwoGibibytesIsRefusedAtOnce) {
    Disk d;
    std::string big = d.s.file("big");
    write_file(big, "");
    // Extends the empty file to 0x80000000 = 2147483648 bytes without writing data, one more than
    // the largest fork, 2147483647.
    ASSERT_EQ(truncate(big.c_str(), 0x80000000LL), 0);
    auto r = d.qcopy({"-r", big, ":big"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "qcopy: \"" + big + "\": file too large for HFS (a fork holds less than 2 GiB)\n");
    EXPECT_EQ(qtest::hfs_list(d.image), std::vector<std::string>{});
    EXPECT_VOLUME_CONSISTENT(d.image);
}

// On a volume named with one letter, "D:notes" is that volume's notes.
TEST(CopyCommand, AOneLetterVolumeNameIsNoDrive) {
    qtest::Session s;
    std::string image = qtest::format_volume(s, "D");
    write_file(s.file("notes"), "notes\n");
    // The second target names the volume in lower case and must still find it.
    for (const char* target : {"D:notes", "d:copy"}) {
        auto r = s.run("qcopy", {"-r", s.file("notes"), target});
        EXPECT_EQ(r.status, 0) << target << ": " << r.err;
    }
    EXPECT_EQ(qtest::hfs_list(image), (std::vector<std::string>{"copy", "notes"}));
    EXPECT_FALSE(qtest::file_exists(s.file("D:notes")));
    EXPECT_VOLUME_CONSISTENT(image);
}

TEST(CopyCommand, SeveralSourcesNeedADirectory) {
    Disk d;
    qtest::hfs_make_file(d.image, ":Notes", "n");
    qtest::hfs_make_file(d.image, ":Other", "o");
    write_file(d.s.file("a"), "a");
    write_file(d.s.file("b"), "b");
    write_file(d.s.file("hostfile"), "keep");
    // The pattern * matches both Notes and Other, so its row has two sources although one is
    // written.
    const struct {
        std::vector<std::string> args;
        std::string target;
    } rows[] = {
        {{"a", "b", ":Notes"}, ":Notes"},
        {{"a", "b", ":Missing"}, ":Missing"},
        {{"*", "hostfile"}, "hostfile"},
        {{":Notes", ":Other", "nodir"}, "nodir"},
        // A target ending in ':' names a directory even for one source.
        {{"a", ":NoDir:"}, ":NoDir:"},
        {{"a", ":Notes:"}, ":Notes:"},
        {{"a", "Disk:NoDir:"}, "Disk:NoDir:"},
    };
    for (const auto& row : rows) {
        auto r = d.qcopy(row.args);
        EXPECT_EQ(r.status, 1) << row.target;
        EXPECT_EQ(r.err, "qcopy: \"" + row.target + "\": not a directory\n") << row.target;
    }
    // Notes still holds its 1 byte: a refused target leaves the existing file as it was.
    EXPECT_EQ(qtest::hfs_stat(d.image, ":Notes").dsize, 1u);
    EXPECT_EQ(qtest::hfs_list(d.image), (std::vector<std::string>{"Notes", "Other"}));
    EXPECT_EQ(read_file(d.s.file("hostfile")), "keep");
    EXPECT_FALSE(qtest::file_exists(d.s.file("nodir")));
}

TEST(CopyCommand, AFailingSourceDoesNotStopTheOthers) {
    Disk d;
    qtest::hfs_make_dir(d.image, ":Sub");
    write_file(d.s.file("one"), "1");
    write_file(d.s.file("three"), "3");
    write_file(d.s.file("dir\\x.bin"), "short");
    auto r = d.qcopy({"one", "missing", "dir\\x.bin", "three", ":Sub"});
    EXPECT_EQ(r.status, 1);
    // The name of an opened source is shown with its backslashes turned into '/'.
    EXPECT_EQ(r.err,
              "qcopy: \"missing\": error opening source file\n"
              "qcopy: \"dir/x.bin\": error reading MacBinary file header\n");
    EXPECT_EQ(qtest::hfs_list(d.image, ":Sub"), (std::vector<std::string>{"one", "three"}));

    // Out: a directory among the matches fails on its own line.
    qtest::hfs_make_file(d.image, ":Zed", "z", "BINA", "ttxt");
    d.host_dir("out");
    r = d.qcopy({"-r", ":*", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qcopy: \":Sub\": is a directory\n");
    EXPECT_EQ(read_file(d.s.file("out/Zed")), "z");
    r = d.qcopy({"-r", ":{Zed", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qcopy: globbing error\n");

    // A target name too long is the target's fault, and named so; a long
    // host name is cut to 31 characters instead.
    const std::string long_name(32, 'n');
    for (const std::string& target : {":" + long_name, ":Sub:" + long_name}) {
        r = d.qcopy({"-r", d.s.file("one"), target});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "qcopy: \"" + target + "\": file name too long\n");
    }
    write_file(d.s.file(long_name), "long");
    ASSERT_EQ(d.qcopy({"-r", d.s.file(long_name), ":"}).status, 0);
    EXPECT_EQ(read_file(d.s.file(long_name)), "long");
    EXPECT_EQ(qtest::hfs_stat(d.image, ":" + long_name.substr(0, 31)).dsize, 4u);
    EXPECT_VOLUME_CONSISTENT(d.image);
}

}  // namespace

namespace {

// Copying out onto the image that holds the mounted volume would truncate it.
TEST(CopyCommand, RefusesToOverwriteTheMountedMedium) {
    Disk d;
    write_file(d.s.file("note"), "hello\n");
    ASSERT_EQ(d.qcopy({"-r", "note", ":"}).status, 0);
    // Puts a file with the image's own name on the volume, for the row that copies it to "." and
    // would land on the image.
    ASSERT_EQ(d.qcopy({"-r", "note", ":disk.img"}).status, 0);
    std::string before = read_file(d.image);
    std::string image_name = d.image.substr(d.image.rfind('/') + 1);

    // The medium is reached by full path, by relative name, through a directory target and in
    // another mode; comparing the target's text with one path would miss some of these.
    struct {
        std::vector<std::string> args;
        std::string source;
    } rows[] = {
        {{"-r", ":note", d.image}, ":note"},
        {{"-r", ":note", image_name}, ":note"},
        {{"-r", ":" + image_name, "."}, ":" + image_name},
        {{"-m", ":note", d.image}, ":note"},
    };
    for (const auto& row : rows) {
        auto r = d.qcopy(row.args);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(row.args);
        EXPECT_EQ(r.err,
                  "qcopy: \"" + row.source + "\": destination is the medium of a mounted volume\n")
            << testing::PrintToString(row.args);
        EXPECT_EQ(read_file(d.image), before) << testing::PrintToString(row.args);
    }
}

// The last free run of the volume reaches its end, is shorter than a clump
// and holds the allocation pointer (saved in the MDB by an earlier run):
// the allocation takes the run whole instead of searching for ever.
TEST(CopyCommand, EndsWhenTheLastShortFreeRunHoldsTheAllocationPointer) {
    qtest::Session s;
    std::string image = qtest::format_volume(s, "Disk", "disk.img", 1600);
    // Reads a big-endian 16-bit field of the MDB, which lies 1024 bytes into the image. The file
    // is read anew at each call, so a value fetched after a command is current.
    auto word = [&](size_t at) {
        std::string mdb = read_file(image).substr(1024, 512);
        return (static_cast<unsigned char>(mdb[at]) << 8 |
                static_cast<unsigned char>(mdb[at + 1])) &
               0xFFFF;
    };
    // The MDB holds the number of allocation blocks at 18, their size in bytes at 20 as two words,
    // and the free count at 34.
    const int blocks = word(18), block_size = word(20) << 16 | word(22), free_blocks = word(34);
    // Fills all but three blocks, which leaves one short run at the end of the volume.
    write_file(s.file("fill"), std::string(size_t(free_blocks - 3) * block_size, 'f'));
    ASSERT_EQ(s.run("qcopy", {"-r", "fill", ":Fill"}).status, 0);
    ASSERT_EQ(word(34), 3);

    std::string bytes = read_file(image);
    // With the free blocks at blocks - 3 to blocks - 1, this is the middle one. The allocation
    // pointer is stored big-endian at offset 16 of the MDB.
    const int pointer = blocks - 2;  // inside the 3 free blocks at the end
    bytes[1024 + 16] = static_cast<char>(pointer >> 8);
    bytes[1024 + 17] = static_cast<char>(pointer & 0xFF);
    write_file(image, bytes);
    write_file(s.file("small"), "small\n");
    qtest::RunOptions quick;
    // Turns an endless search into a failed test instead of a hang.
    quick.timeout_seconds = 20;
    auto r = s.run("qcopy", {"-r", "small", ":small"}, quick);
    EXPECT_EQ(r.status, 0) << r.err;
    // Six bytes need one block; the rest of the run is free after the copy, 3 - 1 = 2.
    EXPECT_EQ(word(34), 2);
    ASSERT_EQ(s.run("qcopy", {"-r", ":small", "back"}).status, 0);
    EXPECT_EQ(read_file(s.file("back")), "small\n");
    EXPECT_VOLUME_CONSISTENT(image);
}

// A copy over :A: its options and source, what the source holds and what
// :A must hold after it.
struct ReplaceRow {
    const char* label;
    std::vector<std::string> args;  // the source last; the target is ":A"
    std::string host;               // what the host file (or standard input) holds
    std::string data, rsrc;         // what the new :A must hold
};

// An 800K volume holding :A (data and resource fork) and other files that
// leave `room` bytes free: whole allocation blocks of 512 bytes throughout,
// so that a byte more than the old forks and the free space hold needs one
// block more.
struct NearlyFull {
    static constexpr uint64_t room = 39 * 512;
    static constexpr size_t old_data = 215 * 512, old_rsrc = 79 * 512;
    static constexpr size_t all = old_data + old_rsrc + room;
    qtest::Session s;
    std::string image = qtest::format_volume(s, "Full", "disk.img", 1600);
    std::string data = copyfx::pattern(old_data, 1), rsrc = copyfx::pattern(old_rsrc, 2);

    NearlyFull() {
        {
            treefx::Mount m(image, MOUNT_READWRITE);
            EXPECT_EQ(qtest::outcome(vl_create(m.vol, ":A", "TEXT", "ttxt")), "ok");
            File* f = qtest::or_null(vl_open(m.vol, ":A"));
            EXPECT_NE(f, nullptr);
            EXPECT_EQ(qtest::count(vl_write(f, data.data(), data.size())), long{old_data});
            EXPECT_EQ(qtest::outcome(vl_setfork(f, 1)), "ok");
            EXPECT_EQ(qtest::count(vl_write(f, rsrc.data(), rsrc.size())), long{old_rsrc});
            EXPECT_EQ(qtest::outcome(vl_close(f)), "ok");
        }
        qtest::hfs_make_file(image, ":Other", copyfx::pattern(3000, 3));
        qtest::hfs_make_file(image, ":Fill", std::string(free_bytes() - room, 'f'));
    }
    uint64_t free_bytes() const {
        treefx::Mount m(image, MOUNT_READONLY);
        VolumeEntry v;
        EXPECT_EQ(qtest::outcome(vl_vstat(m.vol, &v)), "ok");
        return v.freebytes;
    }
    qtest::RunResult replace(const ReplaceRow& row) const {
        std::vector<std::string> args = row.args;
        args.push_back(":A");
        qtest::RunOptions opts;
        if (row.args.back() == "-")
            opts.input = row.host;
        else
            write_file(s.file(row.args.back()), row.host);
        return s.run("qcopy", args, opts);
    }
};

ReplaceRow plain_row(const char* label, const char* mode, const char* source, size_t n) {
    std::string bytes = copyfx::pattern(n, 7);
    return {label, {mode, source}, bytes, bytes, ""};
}

ReplaceRow macbinary_row(size_t data, size_t rsrc) {
    copyfx::MacFile mac{"A", copyfx::pattern(data, 8), copyfx::pattern(rsrc, 9)};
    return {"MacBinary", {"-m", "new.bin"}, copyfx::macbinary(mac), mac.data, mac.rsrc};
}

ReplaceRow applesingle_row(size_t data, size_t rsrc) {
    std::string d = copyfx::pattern(data, 10), r = copyfx::pattern(rsrc, 11);
    return {
        "AppleSingle", {"-s", "new.as"}, applefx::file(applefx::SINGLE, {{1, d}, {2, r}}), d, r};
}

// A new file that fits neither beside the old one nor in its place is
// refused before anything changes: the old one stays, and a source that
// tells its length leaves the image as it was. Standard input, whose length
// is not known, fails when the space runs out, with the old file still there.
TEST(CopyCommand, AReplacementThatCannotFitLeavesTheOldFile) {
    constexpr size_t too_much = NearlyFull::all + 1;
    const ReplaceRow rows[] = {
        plain_row("raw", "-r", "new", too_much),
        plain_row("text", "-t", "new.txt", too_much),
        macbinary_row(too_much - 30720, 30720),
        applesingle_row(too_much - 51200, 51200),
        plain_row("standard input", "-r", "-", too_much),
    };
    for (const ReplaceRow& row : rows) {
        SCOPED_TRACE(row.label);
        NearlyFull d;
        std::string before = read_file(d.image);
        auto r = d.replace(row);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "qcopy: \"" + row.args.back() + "\": volume full\n");
        EXPECT_TRUE(treefx::read_fork(d.image, ":A", 0) == d.data);
        EXPECT_TRUE(treefx::read_fork(d.image, ":A", 1) == d.rsrc);
        if (row.args.back() != "-") {
            EXPECT_TRUE(read_file(d.image) == before);
        }
        EXPECT_VOLUME_CONSISTENT(d.image);
    }
}

// A new file that fits only in the free space and the old file's together,
// to the last block, takes the old one's place without a word.
TEST(CopyCommand, AReplacementThatFitsOnlyInTheOldFilesPlaceTakesIt) {
    constexpr size_t fits = NearlyFull::all;
    const ReplaceRow rows[] = {
        plain_row("raw", "-r", "new", fits),
        macbinary_row(fits - 30720, 30720),
        applesingle_row(fits - 51200, 51200),
        plain_row("standard input", "-r", "-", fits),
    };
    for (const ReplaceRow& row : rows) {
        SCOPED_TRACE(row.label);
        NearlyFull d;
        auto r = d.replace(row);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(treefx::read_fork(d.image, ":A", 0) == row.data);
        EXPECT_TRUE(treefx::read_fork(d.image, ":A", 1) == row.rsrc);
        EXPECT_EQ(qtest::hfs_list(d.image), (std::vector<std::string>{"A", "Fill", "Other"}));
        EXPECT_EQ(d.free_bytes(), 0u);
        EXPECT_VOLUME_CONSISTENT(d.image);
    }
}

}  // namespace

}  // namespace quivane
