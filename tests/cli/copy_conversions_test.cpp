// End-to-end tests of the eight conversions through qcopy: round trips of
// both forks in MacBinary II and BinHex 4.0, text and raw, the naming rules
// in both directions, and the failure texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cli/copy_fixtures.h"
#include "convert/binhex_stream.h"
#include "platform/host.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/volume_checker.h"
#include "util/codec.h"

namespace quivane {

namespace {

using copyfx::MacFile;
using qtest::read_file;
using qtest::write_file;

// Gives each test its own session directory and a freshly formatted volume image in it. s must
// stay declared before image, because members are initialised in declaration order and the
// initialiser of image uses s. Tests write host files through s.file(name) and then hand qcopy the
// bare name, so they rely on the command running in the session's directory.
struct Disk {
    qtest::Session s;
    std::string image;
    explicit Disk(uint32_t blocks = 2880)
        : image(qtest::format_volume(s, "Test", "disk.img", blocks)) {}
    qtest::RunResult qcopy(const std::vector<std::string>& args) const {
        return s.run("qcopy", args);
    }
    // The result of mkdir is ignored, so a parent has to be made before its child, as with "out"
    // and then "out/Notes".
    std::string dir(const std::string& name) const {
        std::string p = s.file(name);
        mkdir(p.c_str(), 0755);
        return p;
    }
};

// Writes f as a BinHex file at path through the codec.
void write_binhex(const std::string& path, const MacFile& f) {
    // The ASSERT macros return from the enclosing function on failure, which is why this helper
    // has to return void.
    int fd = host_open(path.c_str(), HOST_WRITE | HOST_CREATE | HOST_TRUNCATE);
    BinHexOutput out;
    ASSERT_GE(fd, 0);
    // The header is a length byte, the name, a zero byte, type, creator, two flag bytes and two
    // 4-byte lengths. For "A:B" that is 1+3+1+4+4+2+8 = 23 bytes, with the data length at 15 and
    // the resource length at 19. f.flags is not carried over: the flag bytes stay zero.
    std::string header(1, static_cast<char>(f.name.size()));
    header += f.name + '\0' + f.type + f.creator + std::string(2 + 8, '\0');  // flags, lengths
    copyfx::put32(header, header.size() - 8, static_cast<uint32_t>(f.data.size()));
    copyfx::put32(header, header.size() - 4, static_cast<uint32_t>(f.rsrc.size()));
    ASSERT_TRUE(binhex_output_open(&out, fd).ok());
    // Header, data fork and resource fork each get their own CRC straight after them. An empty
    // fork is not skipped: it still goes through the encoder and is followed by its CRC.
    for (const std::string* section :
         std::initializer_list<const std::string*>{&header, &f.data, &f.rsrc}) {
        ASSERT_TRUE(binhex_encode(&out.encoder, section->data(), section->size()).ok());
        ASSERT_TRUE(binhex_encode_crc(&out.encoder).ok());
    }
    // The BinHex stream is finished while its descriptor is still open; the descriptor is then
    // closed here, by the function that opened it.
    ASSERT_TRUE(binhex_output_close(&out).ok());
    host_close(fd);
}

// Builds the whole expected standard error text. Callers compare it for equality, so a second
// message or a missing newline fails the test too.
std::string error_line(const std::string& source, const std::string& text) {
    return "qcopy: \"" + source + "\": " + text + "\n";
}

struct ForkRow {
    size_t dsize;
    size_t rsize;
};

// The small sizes sit on either side of 128, the unit that copyfx::padded fills up to: 127 bytes
// need 1 byte of padding, 128 none and 129 need 127. The zero rows cover a file with no forks and
// files with just one.
const ForkRow fork_rows[] = {
    {0, 0},
    {1, 0},
    {0, 1},
    {127, 128},
    {128, 129},
    {129, 127},
    {2047, 2048},
    {2048, 2049},
    {2049, 2047},
    {1 << 20, 129},
    // A resource fork that starts off a volume block and spans several
    // copy buffers (of 1 MiB).
    {2500001, 2097153},
};

// Builds the same file each time it is called with the same i, so the tests make the expected
// value afresh instead of keeping it. The seeds 2i and 2i+1 give every fork its own seed, and the
// creation date moves by i seconds, so rows that got mixed up would show.
MacFile row_file(size_t i) {
    MacFile f;
    f.name = "Fork " + std::to_string(i);
    f.data = copyfx::pattern(fork_rows[i].dsize, static_cast<unsigned>(2 * i));
    f.rsrc = copyfx::pattern(fork_rows[i].rsize, static_cast<unsigned>(2 * i + 1));
    f.flags = 0x2103;  // the inited and on-desk bits do not survive copy-in
    f.crdate += static_cast<uint32_t>(i);
    return f;
}

TEST(CopyConversions, MacBinaryAndBinHexRoundTrips) {
    // One set of rows is about 5.7 million bytes, and the volume ends up holding two, in the root
    // and in :Back.
    Disk v(32768);
    std::vector<std::string> args = {"-m"};
    const size_t rows = std::size(fork_rows);
    v.dir("in");
    for (size_t i = 0; i < rows; i++) {
        args.push_back("in/f" + std::to_string(i) + ".bin");
        write_file(v.s.file(args.back()), copyfx::macbinary(row_file(i)));
    }
    args.push_back(":");
    auto in = v.qcopy(args);
    ASSERT_EQ(in.status, 0) << in.err;

    for (size_t i = 0; i < rows; i++) {
        MacFile f = row_file(i);
        DirEntry e = qtest::hfs_stat(v.image, ":" + f.name);
        EXPECT_EQ(e.dsize, f.data.size()) << f.name;
        EXPECT_EQ(e.rsize, f.rsrc.size()) << f.name;
        EXPECT_STREQ(e.type, "APPL");
        EXPECT_STREQ(e.creator, "quiv");
        // 0x2103 went in; clearing 0x0100 and 0x0001 leaves 0x2002.
        EXPECT_EQ(e.fdflags, 0x2002) << f.name;
        EXPECT_EQ(e.crdate, host_time_from_mac(f.crdate)) << f.name;
        EXPECT_EQ(e.mddate, host_time_from_mac(f.mddate)) << f.name;
    }

    v.dir("mb");
    // Both copies of ":*" have to run before :Back is made. Afterwards the pattern would match
    // that folder too, and copying a folder without -R is an error.
    ASSERT_EQ(v.qcopy({"-m", ":*", "mb"}).status, 0);
    v.dir("hqx1");
    ASSERT_EQ(v.qcopy({"-b", ":*", "hqx1"}).status, 0);
    std::vector<std::string> back = {"-b"};
    // The host names have an underscore where the HFS names have a space. The name inside the
    // BinHex header brings the space back, which is why the copies are found as ":Back:Fork 0" and
    // so on.
    for (size_t i = 0; i < rows; i++) back.push_back("hqx1/Fork_" + std::to_string(i) + ".hqx");
    back.push_back(":Back");
    ASSERT_EQ(v.s.run("qmkdir", {":Back"}).status, 0);
    auto bin = v.qcopy(back);
    ASSERT_EQ(bin.status, 0) << bin.err;
    v.dir("hqx2");
    ASSERT_EQ(v.qcopy({"-b", ":Back:*", "hqx2"}).status, 0);

    for (size_t i = 0; i < rows; i++) {
        MacFile f = row_file(i);
        std::string host = "Fork_" + std::to_string(i);
        // The expected file needs the flags as copy-in left them. macbinary() then computes the
        // header CRC over those flags, so the comparison covers header, CRC, forks and padding
        // byte for byte.
        f.flags = 0x2002;
        EXPECT_TRUE(read_file(v.s.file("mb/" + host + ".bin")) == copyfx::macbinary(f)) << f.name;
        std::string first = read_file(v.s.file("hqx1/" + host + ".hqx"));
        // Two empty files would pass the comparison that follows. Comparing inside EXPECT_TRUE
        // also keeps forks of megabytes out of the failure output.
        EXPECT_FALSE(first.empty());
        EXPECT_TRUE(first == read_file(v.s.file("hqx2/" + host + ".hqx"))) << f.name;
        DirEntry e = qtest::hfs_stat(v.image, ":Back:" + f.name);
        EXPECT_EQ(e.rsize, f.rsrc.size()) << f.name;
        EXPECT_EQ(e.fdflags, 0x2002) << f.name;
    }
    EXPECT_VOLUME_CONSISTENT(v.image);
}

TEST(CopyConversions, MacBinaryFileLayoutOut) {
    Disk v;
    MacFile f{"Sized", std::string(1000, 'd'), ""};
    write_file(v.s.file("a.bin"), copyfx::macbinary(f));
    // Only the name and resource fork change; the 1000 data bytes are shared by both files. The
    // volume names come from the headers, so a.bin arrives as "Sized" and b.bin as "Both".
    f.name = "Both";
    f.rsrc = std::string(128, 'r');
    write_file(v.s.file("b.bin"), copyfx::macbinary(f));
    ASSERT_EQ(v.qcopy({"a.bin", "b.bin", ":"}).status, 0);
    ASSERT_EQ(v.qcopy({"-m", ":Sized", ":Both", "."}).status, 0);
    std::string a = read_file(v.s.file("Sized.bin"));
    std::string b = read_file(v.s.file("Both.bin"));
    // 1000 data bytes are padded to 1024, while the resource fork of exactly 128 bytes in the
    // other file gets no further block.
    EXPECT_EQ(a.size(), 128u + 1024u);
    EXPECT_EQ(b.size(), 128u + 1024u + 128u);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[74], 0);
    EXPECT_EQ(static_cast<unsigned char>(b[122]), 129);
    EXPECT_EQ(static_cast<unsigned char>(b[123]), 129);
    // The CRC covers bytes 0 to 123 and is stored high byte first in the two bytes after them, so
    // the substring must stop at 124.
    EXPECT_EQ(copyfx::xmodem(b.substr(0, 124)),
              (static_cast<unsigned char>(b[124]) << 8) | static_cast<unsigned char>(b[125]));
}

TEST(CopyConversions, FinderFlagMasks) {
    Disk v;
    MacFile mb{"FromMacBinary", "x", "y"};
    mb.flags = 0x4000 | 0x0200 | 0x0100 | 0x0020 | 0x0001;
    write_file(v.s.file("m.bin"), copyfx::macbinary(mb));
    ASSERT_EQ(v.qcopy({"m.bin", ":"}).status, 0);
    // The flags add up to 0x4321; copy-in clears 0x0200, 0x0100 and 0x0001, which leaves 0x4020.
    EXPECT_EQ(qtest::hfs_stat(v.image, ":FromMacBinary").fdflags, 0x4020);

    // Out as BinHex (flags unmasked), in again: invisible goes too.
    ASSERT_EQ(v.qcopy({"-b", ":FromMacBinary", "f.hqx"}).status, 0);
    // With the first file gone, the checks below can only see what came in from f.hqx.
    ASSERT_EQ(v.s.run("qdel", {":FromMacBinary"}).status, 0);
    ASSERT_EQ(v.qcopy({"f.hqx", ":"}).status, 0);
    DirEntry e = qtest::hfs_stat(v.image, ":FromMacBinary");
    EXPECT_EQ(e.fdflags, 0x0020);
    EXPECT_EQ(e.dsize, 1u);
    EXPECT_EQ(e.rsize, 1u);
}

TEST(CopyConversions, TextAndRawIn) {
    Disk v;
    v.dir("sub");
    // Covers a CRLF, which becomes one CR, and a CR on its own, which is kept: the "\r\n\r" before
    // "three" ends up as two CRs.
    write_file(v.s.file("sub/crlf.txt"), "one\r\ntwo\r\n\rthree");
    // Text mode takes off both ".txt" endings, giving "lf", but leaves the capital ".TXT" of the
    // next file alone.
    write_file(v.s.file("lf.txt.txt"), "one\ntwo\n");
    write_file(v.s.file("README.TXT"), "caps\r\n");
    // The explicit length of 7 is needed because the data ends in a zero byte, which would
    // otherwise end the literal early.
    write_file(v.s.file("MY_FILE.DAT"), std::string("raw\r\n\x90\0", 7));
    const std::string long_name(40, 'L');
    write_file(v.s.file(long_name), "long");
    write_file(v.s.file("a:b"), "colon");
    ASSERT_EQ(v.qcopy({"-t", "sub/crlf.txt", "lf.txt.txt", "README.TXT", ":"}).status, 0);
    // Names taken from the host are adapted: an underscore becomes a space, a colon becomes a
    // slash, and 40 characters are cut to 31. A name in a MacBinary header that is too long is
    // refused instead, as CopyInFailures shows.
    ASSERT_EQ(v.qcopy({"-r", "MY_FILE.DAT", long_name, "./a:b", ":"}).status, 0);
    qtest::RunOptions piped;
    piped.input = "from stdin";
    auto stdin_run = v.s.run("qcopy", {"-r", "-", ":Piped"}, piped);
    ASSERT_EQ(stdin_run.status, 0) << stdin_run.err;

    const struct {
        std::string hfs;
        const char* type;
        std::string data;
    } rows[] = {
        {"crlf", "TEXT", "one\rtwo\r\rthree"},
        {"lf", "TEXT", "one\rtwo\r"},
        {"README.TXT", "TEXT", "caps\r"},
        {"MY FILE.DAT", "????", std::string("raw\r\n\x90\0", 7)},
        {std::string(31, 'L'), "????", "long"},
        {"a/b", "????", "colon"},
        {"Piped", "????", "from stdin"},
    };
    for (const auto& row : rows) {
        DirEntry e = qtest::hfs_stat(v.image, ":" + row.hfs);
        EXPECT_STREQ(e.type, row.type) << row.hfs;
        EXPECT_STREQ(e.creator, "UNIX") << row.hfs;
        EXPECT_EQ(e.rsize, 0u);
        // Reading back raw shows the data fork exactly as stored, line ends included. The file
        // "out" is overwritten for every row.
        ASSERT_EQ(v.qcopy({"-r", ":" + row.hfs, "out"}).status, 0) << row.hfs;
        EXPECT_EQ(read_file(v.s.file("out")), row.data) << row.hfs;
    }
}

TEST(CopyConversions, TextAndRawOutAndHostNames) {
    Disk v;
    qtest::hfs_make_file(v.image, ":My Doc/Notes", "a\rb\r\n", "TEXT", "ttxt");
    v.dir("out");
    const struct {
        const char* mode;
        const char* host;
    } names[] = {{"-m", "My_Doc:Notes.bin"},
                 {"-b", "My_Doc:Notes.hqx"},
                 {"-t", "My_Doc:Notes.txt"},
                 {"-r", "My_Doc:Notes"}};
    // The slash belongs to the HFS name, since colons separate HFS folders. On the host it turns
    // into a colon and the space into an underscore, and the mode decides the ending.
    for (const auto& row : names) {
        auto r = v.qcopy({row.mode, ":My Doc/Notes", "out"});
        EXPECT_EQ(r.status, 0) << row.mode << r.err;
        EXPECT_TRUE(qtest::file_exists(v.s.file(std::string("out/") + row.host))) << row.host;
    }
    // Each CR becomes LF and an LF already there stays, so the final CRLF of the Mac file gives
    // two line ends.
    EXPECT_EQ(read_file(v.s.file("out/My_Doc:Notes.txt")), "a\nb\n\n");
    EXPECT_EQ(read_file(v.s.file("out/My_Doc:Notes")), "a\rb\r\n");

    // A named host file is used exactly and truncated; "-" is standard output.
    write_file(v.s.file("named"), std::string(5000, 'z'));
    ASSERT_EQ(v.qcopy({"-t", ":My Doc/Notes", "named"}).status, 0);
    EXPECT_EQ(read_file(v.s.file("named")), "a\nb\n\n");
    auto out = v.qcopy({"-r", ":My Doc/Notes", "-"});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out, "a\rb\r\n");
}

TEST(CopyConversions, HfsNamedMinusGoesIntoTheDirectory) {
    Disk v;
    qtest::hfs_make_file(v.image, ":-", "minus", "BINA", "ttxt");
    v.dir("out");
    auto r = v.qcopy({"-r", ":-", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    // "-" means standard output just as a destination argument; as the name of the source file it
    // is an ordinary host name.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(v.s.file("out/-")), "minus");
}

TEST(CopyConversions, HeaderNamesStayInTheTargetDirectory) {
    Disk v;
    ASSERT_EQ(v.s.run("qmkdir", {":Inner"}).status, 0);
    // Both names would lead out of :Inner if they were read as paths. Each colon becomes a dash
    // instead, so "::System" is stored as "--System".
    for (const char* name : {"::System", "Test:Inner:x"}) {
        write_file(v.s.file("h.bin"), copyfx::macbinary(MacFile{name, "mb", ""}));
        ASSERT_EQ(v.qcopy({"h.bin", ":Inner"}).status, 0) << name;
    }
    write_binhex(v.s.file("h.hqx"), MacFile{"A:B", "hqx", ""});
    ASSERT_EQ(v.qcopy({"h.hqx", ":Inner"}).status, 0);
    EXPECT_EQ(qtest::hfs_list(v.image, ":Inner"),
              (std::vector<std::string>{"--System", "A-B", "Test-Inner-x"}));
    // The root must hold nothing but the folder, which shows that no header name was followed
    // upwards.
    EXPECT_EQ(qtest::hfs_list(v.image, ":"), (std::vector<std::string>{"Inner"}));
}

TEST(CopyConversions, CopyInFailures) {
    Disk v;
    MacFile good{"Good", std::string(300, 'g'), std::string(200, 'r')};
    std::string bin = copyfx::macbinary(good);
    std::string no_crc = copyfx::macbinary_header(good);
    no_crc[124] = no_crc[125] = 0;
    std::string bad_byte0 = copyfx::macbinary_header(good);
    bad_byte0[0] = 1;
    // The CRC is computed again after the change, so that byte 0 is the one thing wrong with this
    // header.
    copyfx::seal(bad_byte0);

    write_file(v.s.file("ok.bin"), bin);
    ASSERT_EQ(v.qcopy({"-b", "ok.bin", ":"}).status, 1);  // not BinHex
    ASSERT_EQ(v.qcopy({"ok.bin", ":"}).status, 0);
    ASSERT_EQ(v.qcopy({"-b", ":Good", "good.hqx"}).status, 0);
    std::string hqx = read_file(v.s.file("good.hqx"));
    std::string flipped = hqx;
    // The header section takes 24 bytes and its CRC 2. At 6 bits a character, 26 bytes fill fewer
    // than 35 characters, so 40 past the colon is beyond them. Swapping A and B always changes the
    // text yet keeps it valid BinHex, so the CRC is what must catch it.
    size_t at = hqx.find(':') + 40;  // inside the data fork
    flipped[at] = flipped[at] == 'A' ? 'B' : 'A';
    ASSERT_EQ(v.s.run("qmkdir", {":Docs"}).status, 0);
    v.dir("adir");

    // cut.bin loses 60 bytes: the 56 of padding after the 200-byte resource fork and 4 of the fork
    // itself. Losing the padding alone would be accepted. The 32-character name is one over the
    // HFS limit, and 63 characters fill the header's name field up to the type at byte 65.
    const struct {
        const char* what;
        std::string file;  // host file name
        std::string content;
        const char* mode;
        std::string message;
    } rows[] = {
        {"missing source", "missing.bin", "", "-m", "error opening source file"},
        {"host directory", "adir", "", "-r", "error opening source file"},
        {"short header", "short.bin", std::string(100, '\0'), "-m",
         "error reading MacBinary file header"},
        {"byte 0 set", "b0.bin", bad_byte0, "-m", "invalid MacBinary file header"},
        {"MacBinary I", "mb1.bin", no_crc + std::string(512, 'x'), "-m",
         "unknown, unsupported, or corrupt MacBinary file"},
        {"fork cut short", "cut.bin", bin.substr(0, bin.size() - 60), "-m", "error reading data"},
        {"32-character name", "n32.bin", copyfx::macbinary(MacFile{std::string(32, 'n'), "", ""}),
         "-m", "file name too long"},
        {"63-character name", "n63.bin", copyfx::macbinary(MacFile{std::string(63, 'n'), "", ""}),
         "-m", "file name too long"},
        {"no BinHex header", "nohdr.hqx", "just text\n", "-b", "hqx file header not found"},
        {"BinHex CRC", "crc.hqx", flipped, "-b", "CRC checksum error"},
        {"directory of that name", "Docs.txt", "text", "-t", "file exists"},
    };
    for (const auto& row : rows) {
        // Empty content means that nothing is written: missing.bin stays missing and adir stays
        // the directory made above.
        if (!row.content.empty()) write_file(v.s.file(row.file), row.content);
        auto r = v.qcopy({row.mode, row.file, ":"});
        EXPECT_EQ(r.status, 1) << row.what;
        EXPECT_EQ(r.err, error_line(row.file, row.message)) << row.what;
    }
    // A failed copy is undone whole: the cut fork and the BinHex CRC error
    // leave the good file they would have replaced as it was, and an
    // over-long name creates nothing.
    EXPECT_EQ(qtest::hfs_list(v.image, ":"), (std::vector<std::string>{"Docs", "Good"}));
    EXPECT_EQ(qtest::hfs_stat(v.image, ":Good").dsize, 300u);
    EXPECT_EQ(qtest::hfs_stat(v.image, ":Good").rsize, 200u);
    EXPECT_VOLUME_CONSISTENT(v.image);
}

// Some writers leave out the padding after a MacBinary file's last fork:
// the fork is whole, and the file copies in as if it were there.
TEST(CopyConversions, MacBinaryWithoutPaddingAfterItsLastForkCopiesIn) {
    Disk v;
    for (const MacFile& f : {MacFile{"Both", std::string(300, 'd'), std::string(200, 'r')},
                             MacFile{"DataOnly", std::string(300, 'd'), ""}}) {
        SCOPED_TRACE(f.name);
        // The data fork keeps its padding here because the resource fork has to start on a
        // 128-byte boundary. Without a resource fork the data fork is the last one, so the next
        // line drops its padding as well: 300 bytes instead of 384.
        std::string bin = copyfx::macbinary_header(f) + copyfx::padded(f.data) + f.rsrc;
        if (f.rsrc.empty()) bin = copyfx::macbinary_header(f) + f.data;
        write_file(v.s.file("f.bin"), bin);
        auto r = v.qcopy({"-m", "f.bin", ":"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(v.qcopy({"-r", ":" + f.name, "-"}).out, f.data);
        EXPECT_EQ(qtest::hfs_stat(v.image, ":" + f.name).rsize, f.rsrc.size());
    }
    EXPECT_VOLUME_CONSISTENT(v.image);
}

TEST(CopyConversions, CopyOutFailures) {
    Disk v;
    qtest::hfs_make_file(v.image, ":Notes", "n", "TEXT", "ttxt");
    qtest::hfs_make_dir(v.image, ":Dir");
    v.dir("out");
    // A directory called Notes stands where the copy of :Notes would go, so opening the
    // destination fails.
    v.dir("out/Notes");
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string source;
        std::string message;
    } rows[] = {
        {"missing HFS file", {"-r", ":Nope", "x"}, ":Nope", "no such file or directory"},
        {"HFS directory", {"-m", ":Dir", "x"}, ":Dir", "is a directory"},
        {"host directory of that name",
         {"-r", ":Notes", "out"},
         ":Notes",
         "error opening destination file"},
        {"missing host directory",
         {"-t", ":Notes", "no/such/file"},
         ":Notes",
         "error opening destination file"},
    };
    for (const auto& row : rows) {
        auto r = v.qcopy(row.args);
        EXPECT_EQ(r.status, 1) << row.what;
        EXPECT_EQ(r.err, error_line(row.source, row.message)) << row.what;
    }
    // Neither the missing source nor the folder may leave a host file behind under the destination
    // name.
    EXPECT_FALSE(qtest::file_exists(v.s.file("x")));
}

}  // namespace

}  // namespace quivane
