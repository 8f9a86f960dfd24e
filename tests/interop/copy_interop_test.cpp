// Interoperability of qcopy's MacBinary II and BinHex 4.0 files with tools
// written elsewhere: macutils' hexbin and binhex, and Perl's Convert::BinHex.
// Each test skips with a visible message when its tool is missing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/copy_fixtures.h"
#include "support/command_fixtures.h"
#include "support/harness.h"

namespace quivane {

namespace {

using copyfx::MacFile;
using qtest::read_file;
using qtest::write_file;

// The braces group the whole command, so the redirection covers each part of an && chain and not
// just the last one.
bool shell_ok(const std::string& command) {
    return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0;
}

bool have_macutils() {
    return shell_ok("command -v hexbin && command -v binhex");
}
// The Perl program is the constant 1, so the exit status tells only whether the module loads.
bool have_convert_binhex() {
    return shell_ok("perl -MConvert::BinHex -e 1");
}

// A macro and not a function, because GTEST_SKIP returns from the function it is expanded in. It
// has to stand directly in the test body, ahead of any work that needs the tools.
#define NEED_MACUTILS()   \
    if (!have_macutils()) \
    GTEST_SKIP() << "macutils (hexbin, binhex) not installed; interoperability not checked"
#define NEED_CONVERT_BINHEX()   \
    if (!have_convert_binhex()) \
    GTEST_SKIP() << "Perl's Convert::BinHex not installed; interoperability not checked"

// Runs command in dir; fails the test when it exits non-zero.
void run_in(const std::string& dir, const std::string& command) {
    // The added redirection binds to the last command of a chain, so an earlier "> x.hqx" in the
    // same command keeps its own output file. A failed ASSERT leaves only run_in; the calling test
    // carries on with its next statement.
    std::string line = "cd '" + dir + "' && " + command + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << command;
}

// Builds the same files on each call, with a separate pattern seed for each fork so that swapped
// forks or files show up. For i = 2 the result is Sample2 with 2049 data bytes, 2047 resource
// bytes, TYP2, CRE2 and flags 0x2024. Type and creator must stay four characters long, so the
// index has to remain a single digit.
std::vector<MacFile> sample_files() {
    std::vector<MacFile> files;
    // Data and resource sizes around MacBinary's 128-byte blocks: 0 leaves a fork empty, 128 fills
    // one block, 129 and 2049 run one byte into the next, and 2047 ends one byte short of 16
    // blocks.
    const size_t sizes[][2] = {{0, 0}, {1, 129}, {2049, 2047}, {128, 0}, {70000, 3000}};
    for (size_t i = 0; i < std::size(sizes); i++) {
        MacFile f;
        f.name = "Sample" + std::to_string(i);
        f.data = copyfx::pattern(sizes[i][0], static_cast<unsigned>(10 + i));
        f.rsrc = copyfx::pattern(sizes[i][1], static_cast<unsigned>(20 + i));
        f.type = "TYP" + std::to_string(i);
        f.creator = "CRE" + std::to_string(i);
        // The shift changes only the low byte, from 0x20 for i = 0 to 0x28 for i = 4; the high
        // byte is 0x20 throughout.
        f.flags = static_cast<uint16_t>(0x2020 + (i << 1));
        files.push_back(f);
    }
    return files;
}

// s must be declared before image, since members are initialised in that order and format_volume
// uses the session.
struct Disk {
    qtest::Session s;
    std::string image = qtest::format_volume(s, "Disk", "disk.img", 8192);
    std::string dir(const std::string& name) const {
        std::string p = s.file(name);
        mkdir(p.c_str(), 0755);
        return p;
    }
    // Puts every sample on the volume through a MacBinary file of our own.
    void load(const std::vector<MacFile>& files) const {
        // One qcopy call takes all the files, with the destination last. The host names end in
        // .in, yet the tests look for Sample0 and so on, so the names on the volume have to come
        // from the MacBinary headers.
        std::vector<std::string> args = {"-m"};
        for (const auto& f : files) {
            args.push_back(s.file(f.name + ".in"));
            write_file(args.back(), copyfx::macbinary(f));
        }
        args.push_back(":");
        auto r = s.run("qcopy", args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

// The fork files and the header hexbin -3 writes for name in dir.
void expect_hexbin_forks(const std::string& dir, const MacFile& f) {
    std::string base = dir + "/" + f.name;
    EXPECT_TRUE(read_file(base + ".data") == f.data) << f.name;
    EXPECT_TRUE(read_file(base + ".rsrc") == f.rsrc) << f.name;
    std::string info = read_file(base + ".info");
    // The offsets below lie in a 128-byte MacBinary header, so its size is settled before any of
    // them is read. Byte 1 is the length of the name that starts at byte 2; the type is at 65, the
    // creator at 69 and the high byte of the flags at 73.
    ASSERT_GE(info.size(), 128u) << f.name;
    EXPECT_EQ(info.substr(2, static_cast<unsigned char>(info[1])), f.name);
    EXPECT_EQ(info.substr(65, 4), f.type) << f.name;
    EXPECT_EQ(info.substr(69, 4), f.creator) << f.name;
    EXPECT_EQ(static_cast<unsigned char>(info[73]), f.flags >> 8) << f.name;
}

TEST(CopyInterop, QcopyBinHexDecodedByHexbin) {
    NEED_MACUTILS();
    Disk d;
    auto files = sample_files();
    d.load(files);
    std::string out = d.dir("out");
    ASSERT_EQ(d.s.run("qcopy", {"-b", ":*", out}).status, 0);
    for (const auto& f : files) {
        // hexbin names its output after the name stored in the file, which is why
        // expect_hexbin_forks looks for f.name without .hqx.
        run_in(out, "hexbin -3 " + f.name + ".hqx");
        expect_hexbin_forks(out, f);
    }
}

TEST(CopyInterop, QcopyMacBinaryReadByBinhex) {
    NEED_MACUTILS();
    Disk d;
    auto files = sample_files();
    d.load(files);
    std::string out = d.dir("out");
    ASSERT_EQ(d.s.run("qcopy", {"-m", ":*", out}).status, 0);
    for (const auto& f : files) {
        // Two steps: binhex turns qcopy's MacBinary file into BinHex, then hexbin splits that into
        // forks that can be compared. x.hqx is overwritten for each sample, while the results are
        // kept apart by their stored names.
        run_in(out, "binhex < " + f.name + ".bin > x.hqx && hexbin -3 x.hqx");
        expect_hexbin_forks(out, f);
    }
}

// Reads header, data and resource fork in that order, as they follow one another in a BinHex
// stream. binmode keeps the fork bytes unchanged. The results go beside the input, under its full
// name with .data, .rsrc and .info added.
const char* const perl_decoder = R"(use Convert::BinHex;
my $h = Convert::BinHex->open(Expr => "<$ARGV[0]") or die;
$h->read_header;
open(D, '>', "$ARGV[0].data") or die; binmode D; print D join('', $h->read_data); close D;
open(R, '>', "$ARGV[0].rsrc") or die; binmode R; print R join('', $h->read_resource); close R;
open(I, '>', "$ARGV[0].info") or die;
print I join('|', $h->filename, $h->type, $h->creator, $h->flags); close I;
)";

// Takes a base path, name, type, creator and flags as arguments. Both base.data and base.rsrc must
// exist beforehand; the result is base.hqx.
const char* const perl_encoder = R"(use Convert::BinHex;
my $h = Convert::BinHex->new;
$h->filename($ARGV[1]); $h->version(0); $h->type($ARGV[2]); $h->creator($ARGV[3]); $h->flags($ARGV[4]);
$h->data(Path => "$ARGV[0].data"); $h->resource(Path => "$ARGV[0].rsrc");
open(O, '>', "$ARGV[0].hqx") or die; $h->encode(\*O); close O;
)";

// Decodes path with Convert::BinHex into path.data and path.rsrc; returns
// "name|type|creator|flags".
std::string perl_decode(const std::string& script, const std::string& path) {
    std::string line = "perl -X '" + script + "' '" + path + "'";
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. If no .info file was written, the empty string returned makes the caller's comparison
    // fail.
    EXPECT_EQ(std::system(line.c_str()), 0) << path;
    return qtest::file_exists(path + ".info") ? read_file(path + ".info") : "";
}

TEST(CopyInterop, QcopyBinHexDecodedByConvertBinHex) {
    NEED_CONVERT_BINHEX();
    Disk d;
    auto files = sample_files();
    d.load(files);
    std::string out = d.dir("out");
    ASSERT_EQ(d.s.run("qcopy", {"-b", ":*", out}).status, 0);
    std::string script = d.s.file("decode.pl");
    write_file(script, perl_decoder);
    for (const auto& f : files) {
        std::string path = out + "/" + f.name + ".hqx";
        // This call also writes the fork files read just below, so it must come first. Flags are
        // compared in decimal: for Sample1, 0x2022 gives "Sample1|TYP1|CRE1|8226".
        EXPECT_EQ(perl_decode(script, path),
                  f.name + "|" + f.type + "|" + f.creator + "|" + std::to_string(f.flags));
        EXPECT_TRUE(read_file(path + ".data") == f.data) << f.name;
        EXPECT_TRUE(read_file(path + ".rsrc") == f.rsrc) << f.name;
    }
}

// The opposite direction: Convert::BinHex writes the files and qcopy reads them. Type, creator and
// flags are checked in the catalog entry on the volume, the forks by copying the files out again
// as MacBinary.
TEST(CopyInterop, ConvertBinHexFilesCopiedIn) {
    NEED_CONVERT_BINHEX();
    Disk d;
    auto files = sample_files();
    std::string in = d.dir("in");
    std::string script = d.s.file("encode.pl");
    write_file(script, perl_encoder);
    std::vector<std::string> args = {"-b"};
    for (const auto& f : files) {
        std::string base = in + "/" + f.name;
        // Both fork files are written even when the fork is empty, since the encoder is given a
        // path for each.
        write_file(base + ".data", f.data);
        write_file(base + ".rsrc", f.rsrc);
        std::string line = "perl -X '" + script + "' '" + base + "' " + f.name + " " + f.type +
                           " " + f.creator + " " + std::to_string(f.flags);
        ASSERT_EQ(std::system(line.c_str()), 0) << f.name;
        args.push_back(base + ".hqx");
    }
    args.push_back(":");
    auto r = d.s.run("qcopy", args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string out = d.dir("out");
    ASSERT_EQ(d.s.run("qcopy", {"-m", ":*", out}).status, 0);
    for (const auto& f : files) {
        DirEntry e = qtest::hfs_stat(d.image, ":" + f.name);
        EXPECT_EQ(std::string(e.type), f.type);
        EXPECT_EQ(std::string(e.creator), f.creator);
        EXPECT_EQ(e.fdflags, f.flags) << f.name;
        std::string bin = read_file(out + "/" + f.name + ".bin");
        // Must be fatal, because substr throws when its start lies beyond the end of the string.
        ASSERT_GE(bin.size(), 128u);
        // The data fork follows the 128-byte header, and the resource fork follows the data padded
        // to a full block. For Sample2, 2049 bytes pad to 2176, so the resource fork starts at
        // 2304.
        EXPECT_TRUE(bin.substr(128, f.data.size()) == f.data) << f.name;
        EXPECT_TRUE(bin.substr(128 + copyfx::padded(f.data).size(), f.rsrc.size()) == f.rsrc)
            << f.name;
    }
}

TEST(CopyInterop, RefusedForeignForms) {
    NEED_MACUTILS();
    Disk d;
    MacFile f{"Refused", "some data", "rsrc"};
    std::string dir = d.dir("work");
    write_file(dir + "/ours.bin", copyfx::macbinary(f));
    // binhex's own identification line, and hexbin's MacBinary without a header CRC.
    run_in(dir, "binhex < ours.bin > theirs.hqx && hexbin theirs.hqx");
    // Without this file the -m row below would fail for want of its input and not because of its
    // header.
    ASSERT_TRUE(qtest::file_exists(dir + "/Refused.bin"));
    const struct {
        const char* mode;
        std::string file;
        std::string message;
    } rows[] = {
        {"-b", dir + "/theirs.hqx", "hqx file header not found"},
        {"-m", dir + "/Refused.bin", "unknown, unsupported, or corrupt MacBinary file"},
    };
    for (const auto& row : rows) {
        auto r = d.s.run("qcopy", {row.mode, row.file, ":"});
        EXPECT_EQ(r.status, 1) << row.file;
        EXPECT_EQ(r.err, "qcopy: \"" + row.file + "\": " + row.message + "\n");
    }
    // Neither refused file may leave an entry behind on the volume.
    EXPECT_TRUE(qtest::hfs_list(d.image).empty());
}

}  // namespace

}  // namespace quivane
