// MFS volumes through the commands, made by the corpus's byte-built writer
// and then damaged: each damage gets one line and a non-zero exit where it
// is met (the mount, or the file whose chain is broken, the rest still
// read), never a crash; a read that must write fails with EROFS; the image
// is never written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/quivane.h"
#include "support/command_fixtures.h"
#include "support/harness.h"

namespace quivane {

namespace {

using qtest::run;
using qtest::RunResult;
using qtest::Session;

// Block numbers of the writer's layout (tests/images/mfs/make-mfs.pl).
constexpr size_t MDB = 1024, MAP = MDB + 64, DIR = 4 * 512;

// Builds MFS floppies, spoils or keeps them, and checks what the commands and the interface make
// of them. floppy() writes the image into the session's directory and also returns its bytes, so a
// test can mount the file as it is or change the bytes and write them back. set_entry() does the
// finer damage, in the block map. The damage test runs qmount and qcopy and looks at status and
// error text; the other test mounts an unharmed image through a session of its own.
std::string floppy(const Session& s) {
    std::string image = s.file("floppy.img");
    RunResult r = qtest::run("/usr/bin/perl",
                             {qtest::source_dir() + "/tests/images/mfs/make-mfs.pl", image}, {});
    EXPECT_EQ(r.status, 0) << r.err;
    return qtest::read_file(image);
}

// Sets the 12-bit map entry of allocation block n.
void set_entry(std::string& img, unsigned n, unsigned value) {
    // Entries start at block 2 and two of them share three bytes. Blocks 4 and 5 have i = 2 and 3,
    // and both give MAP + 3. n must be at least 2, or the subtraction wraps.
    size_t i = n - 2, at = MAP + i / 2 * 3;
    auto b = [&](size_t k) -> unsigned char& { return reinterpret_cast<unsigned char&>(img[k]); };
    // An even entry fills the first byte and the high half of the second. The low half belongs to
    // the next entry and is kept.
    if (i % 2 == 0) {
        b(at) = static_cast<unsigned char>(value >> 4);
        b(at + 1) = static_cast<unsigned char>((b(at + 1) & 0x0F) | (value & 0xF) << 4);
    } else {
        // An odd entry takes the low half of the middle byte and the whole third byte: 0xFF0 puts
        // F into the half and F0 into the byte. A value above 12 bits would spill into the
        // neighbour.
        b(at + 1) = static_cast<unsigned char>((b(at + 1) & 0xF0) | value >> 8);
        b(at + 2) = static_cast<unsigned char>(value);
    }
}

TEST(MfsDriver, DamageIsOneLineWhereItIsMet) {
    struct Case {
        const char* what;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*spoil)(std::string&);
        // True where the damage lies in one file's chain and shows only when that file is copied.
        bool mounts;
        const char* message;
    };
    // The letter lies in blocks 3, 5, 4, so pointing 4 at 3 closes a loop, and 0xFF0 in entry 5
    // names block 4080. In the Desktop entry, byte 50 is the name's length: 290 + 51 + 255 = 596,
    // past the block's 512.
    const Case cases[] = {
        {"a loop in the letter's chain", [](std::string& i) { set_entry(i, 4, 3); }, true,
         "block chain loops"},
        {"the chain leaves the volume", [](std::string& i) { set_entry(i, 5, 0xFF0); }, true,
         "leaves the volume"},
        {"no allocation blocks", [](std::string& i) { i[MDB + 18] = i[MDB + 19] = 0; }, false,
         "bad number of allocation blocks"},
        // The Desktop file, the last entry, at 290: its name would run past 512.
        {"an entry past its block", [](std::string& i) { i[DIR + 290 + 50] = '\xFF'; }, false,
         "runs out of its block"},
        {"cut short", [](std::string& i) { i.resize(100 * 1024); }, false, "is truncated"},
    };
    for (const Case& c : cases) {
        Session s;
        std::string img = floppy(s);
        c.spoil(img);
        // The spoiled bytes replace the good image before the mount; img is kept to compare with
        // at the end.
        qtest::write_file(s.file("floppy.img"), img);
        RunResult m = run(s, "qmount", {"floppy.img"});
        if (!c.mounts) {
            EXPECT_NE(m.status, 0) << c.what;
            EXPECT_NE(m.err.find(c.message), std::string::npos) << c.what << ": " << m.err;
            // One newline in the error text means exactly one line was reported.
            EXPECT_EQ(std::count(m.err.begin(), m.err.end(), '\n'), 1) << m.err;
            continue;
        }
        ASSERT_EQ(m.status, 0) << c.what << ": " << m.err;
        RunResult cp = run(s, "qcopy", {"-r", ":Letters:Letter", "letter.txt"});
        EXPECT_NE(cp.status, 0) << c.what;
        EXPECT_NE(cp.err.find(c.message), std::string::npos) << c.what << ": " << cp.err;
        EXPECT_EQ(std::count(cp.err.begin(), cp.err.end(), '\n'), 1) << cp.err;
        // The damage must stay with the letter: another file on the same volume still copies.
        EXPECT_EQ(run(s, "qcopy", {"-r", ":ReadMe", "readme.txt"}).status, 0) << c.what;
        EXPECT_EQ(qtest::read_file(s.file("floppy.img")), img) << c.what;
    }
}

TEST(MfsDriver, AMountThatMustWriteIsRefusedAndReadingOnlyIsLocked) {
    Session s;
    floppy(s);
    Result<MountSession> session = MountSession::begin();
    ASSERT_TRUE(session.ok());
    Result<MountedVolume> rw =
        session->mount(s.file("floppy.img").c_str(), 0, MountAccess::read_write);
    ASSERT_FALSE(rw.ok());
    EXPECT_EQ(rw.status().error(), EROFS);
    EXPECT_STREQ(rw.status().message(), "MFS volumes are read-only");
    Result<MountedVolume> ro =
        session->mount(s.file("floppy.img").c_str(), 0, MountAccess::read_only);
    ASSERT_TRUE(ro.ok()) << ro.status().message();
    // The pointer is asserted before the next line goes through it.
    ASSERT_NE(ro->file_system(), nullptr);
    EXPECT_FALSE(ro->file_system()->can_write());
    EXPECT_EQ(ro->raw(), nullptr);
    Result<VolumeInfo> info = ro->info();
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->name, "Fixture MFS");
    EXPECT_TRUE(info->locked);
    EXPECT_EQ(info->files, 5u);
    EXPECT_EQ(info->folders, 3u);
    EXPECT_EQ(info->block_size, 1024u);
    // The letter's data lies in blocks 3, 5, 4: read across them after seeks.
    std::string letter;
    // Each line is 5 + 2 + 1 + 116 + 1 = 125 bytes, so twenty make the 2500 bytes of the file. The
    // padded number keeps the lines equally long.
    for (int line = 1; line <= 20; ++line)
        letter += "Line " + std::string(line < 10 ? "0" : "") + std::to_string(line) + " " +
                  std::string(116, '.') + "\r";
    Result<OpenFork> f = ro->open(":Letters:Letter");
    ASSERT_TRUE(f.ok()) << f.status().message();
    // With 1024-byte blocks, 100 bytes from 2040 cross into the third block and from 1000 into the
    // second. Going from 2040 to 1000 and then to 0 also needs the chain followed again from an
    // earlier place. At 2490 only 10 bytes are left.
    for (uint64_t at : {2040u, 1000u, 0u, 2490u}) {
        ASSERT_TRUE(f->seek(static_cast<int64_t>(at), SeekFrom::start).ok());
        std::string buf(std::min<uint64_t>(100, 2500 - at), '\0');
        Result<size_t> n = f->read(std::as_writable_bytes(std::span(buf)));
        ASSERT_TRUE(n.ok());
        // The buffer began as zeros, so a read that came up short would show as a difference.
        EXPECT_EQ(buf, letter.substr(at, buf.size())) << at;
    }
    EXPECT_EQ(*f->seek(0, SeekFrom::end), 2500u);
    EXPECT_EQ(ro->make_dir(":New").error(), EROFS);
    // 0x10001 is the ID of the Letters folder.
    EXPECT_EQ(ro->stat("Fixture MFS:Letters:Letter")->parent, 0x10001u);
    // Going up from the root leads nowhere, which is ENOENT and not the root again.
    EXPECT_EQ(ro->stat("::").status().error(), ENOENT);
    EXPECT_EQ(ro->stat(":ReadMe:x").status().error(), ENOTDIR);
}

}  // namespace

}  // namespace quivane
