// HFS+ behind the C++ interface: a byte-built volume (make-plus-fixture.pl)
// mounted through a session, listed, stated by path, its forks read; names
// UTF-8 and composed; extended attributes given with the file and carried
// into AppleDouble; every change refused with the read-only failure; a
// mount that must write refused; an HFS wrapper opens the volume inside it
// unless the session asks for the wrapper itself.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "api/quivane.h"
#include "api_fixture.h"
#include "support/harness.h"

namespace quivane {

namespace {

// Reads and refuses through a session against an image built afresh for each test. SetUp begins
// the session and runs the Perl generator into a scratch directory; mount() turns an image path
// into a volume, and listing() drains a folder into plain names for comparison. The tests then go
// from the volume to open forks, entries and folder threads, and compare these with what the
// generator is expected to have written. One test rebuilds the image with attributes, and another
// embeds it in an HFS volume by editing that volume's bytes.
class HfsPlusDriver : public ::testing::Test {
   protected:
    // A fatal failure here keeps the test body from running, so the tests can rely on a live
    // session and a complete image.
    void SetUp() override {
        Result<MountSession> begun = MountSession::begin();
        ASSERT_TRUE(begun.ok());
        session = std::move(*begun);
        image = dir.file("plus.img");
        qtest::RunResult r =
            qtest::run("/usr/bin/perl",
                       {qtest::source_dir() + "/tests/images/plus/make-plus-fixture.pl", image});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // A failed mount is recorded without ending the test, and an empty volume comes back. Callers
    // therefore assert the volume before using it.
    MountedVolume mount(const std::string& path) {
        Result<MountedVolume> mounted = session.mount(path.c_str(), 0, MountAccess::read_only);
        EXPECT_TRUE(mounted.ok()) << mounted.status().located_message();
        return mounted.ok() ? std::move(*mounted) : MountedVolume();
    }

    // The one Entry is filled again by each next() call, so the name is copied out before the loop
    // goes on.
    std::vector<std::string> listing(const VolumeRef& vol, std::string_view path) {
        std::vector<std::string> out;
        Result<DirListing> folder = vol.list(path);
        EXPECT_TRUE(folder.ok());
        if (!folder.ok()) return out;
        Entry e;
        for (Result<bool> more = folder->next(e); more.ok() && *more; more = folder->next(e))
            out.push_back(std::string(e.name.view()));
        return out;
    }

    // Members are destroyed in reverse order: the session goes first, while the scratch directory
    // that holds its image is still there.
    qtest::ScratchDir dir;
    std::string image;
    MountSession session;
};

}  // namespace

TEST_F(HfsPlusDriver, ListsStatsAndReadsThroughTheInterface) {
    MountedVolume vol = mount(image);
    ASSERT_TRUE(vol);
    EXPECT_STREQ(vol.file_system()->name(), "HFS+");
    Result<VolumeInfo> info = vol.info();
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->name, "Fixture+");
    EXPECT_TRUE(info->names_utf8);
    EXPECT_TRUE(info->locked);
    EXPECT_EQ(info->block_size, 4096u);
    // The accented name is expected as the single composed character, the two UTF-8 bytes C3 A9.
    // The comparison fixes the order of the names as well.
    EXPECT_EQ(listing(vol, ":"), (std::vector<std::string>{"Caf\xC3\xA9", "Frag", "Link", "ReadMe",
                                                           "Rsrc", "Sub", "Sym"}));
    // The volume name is matched without regard to case, as file and folder names are.
    EXPECT_EQ(listing(vol, "fixture+:Sub"), std::vector<std::string>{"Inner"});
    // An empty path stands above the root, where the volume itself is the one entry.
    EXPECT_EQ(listing(vol, ""), std::vector<std::string>{"Fixture+"});
    // Paths: absolute, relative, up, case-insensitive; a file is no folder.
    for (const char* path : {"Fixture+:Sub:Inner", ":Sub:Inner", ":sub:INNER", ":Sub::Sub:Inner"}) {
        // In the last path the doubled colon climbs from Sub back to the root before going down
        // into Sub again. The four spellings must reach the same entry, whose parent 19 is Sub.
        Result<Entry> e = vol.stat(path);
        ASSERT_TRUE(e.ok()) << path;
        EXPECT_EQ(e->name, "Inner") << path;
        EXPECT_EQ(e->parent, 19u) << path;
    }
    // A file in the middle of a path gives ENOTDIR, while a volume name that does not match gives
    // ENOENT.
    EXPECT_EQ(vol.stat(":ReadMe:x").status().error(), ENOTDIR);
    EXPECT_EQ(vol.stat("Other:ReadMe").status().error(), ENOENT);
    ASSERT_TRUE(vol.change_dir(":Sub").ok());
    EXPECT_EQ(vol.cwd(), 19u);
    // The thread leads from a folder's ID alone to its name and parent; 2 is the root folder.
    Result<FolderThread> thread = vol.folder_thread(19);
    ASSERT_TRUE(thread.ok());
    EXPECT_EQ(thread->name, "Sub");
    EXPECT_EQ(thread->parent, 2u);

    // The working folder is now Sub, so the leading double colon goes up one level and finds Rsrc
    // in the root.
    Result<OpenFork> rsrc = vol.open("::Rsrc");
    ASSERT_TRUE(rsrc.ok());
    EXPECT_EQ(qtest::read_rest(*rsrc), "data fork\n");
    // Selecting the other fork on the same handle starts reading at that fork's beginning,
    // although the data fork was just read to its end.
    ASSERT_TRUE(rsrc->select(Fork::resource).ok());
    EXPECT_EQ(qtest::read_rest(*rsrc), "resource fork\n");
    // The resource fork is 14 bytes long, so five back from the end is 14 - 5 = 9, and the five
    // bytes left are "fork" and the newline.
    Result<uint64_t> at = rsrc->seek(-5, SeekFrom::end);
    ASSERT_TRUE(at.ok());
    EXPECT_EQ(*at, 9u);
    EXPECT_EQ(qtest::read_rest(*rsrc), "fork\n");
    Result<Entry> e = rsrc->stat();
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->type, FourCC("APPL"));
    EXPECT_EQ(e->resource_size, 14u);
    // HFS+ counts seconds from 1904 and the interface from 1970; 2082844800 is the distance
    // between the two. The stored 0xE0000000 thus becomes 1675251584.
    EXPECT_EQ(e->modified, 0xE0000000 - 2082844800);  // UTC
    // Opening by folder ID and name does not depend on the working folder, which is still Sub.
    Result<OpenFork> link = vol.open(2, "Link");
    ASSERT_TRUE(link.ok());
    EXPECT_EQ(qtest::read_rest(*link), "linked\n");
    EXPECT_EQ(vol.open(":").status().error(), EISDIR);
}

TEST_F(HfsPlusDriver, ExtendedAttributesComeWithTheFileAndIntoAppleDouble) {
    // Writes over the image from SetUp with one that has attributes; the other tests use the plain
    // one.
    qtest::RunResult made = qtest::run(
        "/usr/bin/perl",
        {qtest::source_dir() + "/tests/images/plus/make-plus-fixture.pl", image, "attrs=1"});
    ASSERT_EQ(made.status, 0) << made.err;
    {
        // The inner scope ends this mount before the commands below open the same image.
        MountedVolume vol = mount(image);
        ASSERT_TRUE(vol);
        Result<OpenFork> file = vol.open(":ReadMe");
        ASSERT_TRUE(file.ok());
        Result<std::vector<ExtendedAttribute>> attrs = file->extended_attributes();
        ASSERT_TRUE(attrs.ok());
        // The count is asserted first because the lines below index into the vector.
        ASSERT_EQ(attrs->size(), 2u);
        EXPECT_EQ((*attrs)[0].name, "com.example.inline");
        EXPECT_EQ((*attrs)[0].value, "inline value");
        // The long value must come back whole: at 5000 bytes it is more than one 4096-byte block
        // of the plain fixture.
        EXPECT_EQ((*attrs)[1].value, std::string(5000, 'x'));
        Result<OpenFork> other = vol.open(":Frag");
        ASSERT_TRUE(other.ok());
        // A file without attributes gives a successful, empty list and not an error.
        EXPECT_TRUE(other->extended_attributes()->empty());
    }
    // The AppleDouble header of a copy out carries them in its ATTR block.
    qtest::Session s;
    ASSERT_EQ(s.run("qmount", {image}).status, 0);
    qtest::RunResult copied = s.run("qcopy", {"-d", ":ReadMe", s.file("ReadMe")});
    ASSERT_EQ(copied.status, 0) << copied.err;
    std::string header = qtest::read_file(s.file("._ReadMe"));
    // The header is searched as raw bytes, so the long value is found only if its 5000 bytes lie
    // there in one unbroken run.
    EXPECT_NE(header.find("com.example.inline"), std::string::npos);
    EXPECT_NE(header.find("inline value"), std::string::npos);
    EXPECT_NE(header.find(std::string(5000, 'x')), std::string::npos);
}

TEST_F(HfsPlusDriver, EveryChangeIsRefusedAsReadOnly) {
    MountedVolume vol = mount(image);
    ASSERT_TRUE(vol);
    Entry e;
    // The initialisers run in order, so the six changes have been tried before the first status is
    // looked at.
    const Status changes[] = {vol.make_dir(":New"),
                              vol.remove(":ReadMe"),
                              vol.remove_dir(":Sub"),
                              vol.rename(":ReadMe", ":Other"),
                              vol.create(":New", "TEXT", "ttxt"),
                              vol.set_attributes(":ReadMe", e)};
    for (const Status& s : changes) {
        EXPECT_EQ(s.error(), EROFS);
        EXPECT_STREQ(s.message(), "HFS+ volumes are read-only");
    }
    // Opening ReadMe after the refused remove and rename also shows that neither took effect.
    // Reading is allowed, and the refusal comes with the write.
    Result<OpenFork> file = vol.open(":ReadMe");
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file->write(qtest::bytes_of("x")).status().error(), EROFS);
    // A request to write fails outright; it is not turned into a read-only mount.
    Result<MountedVolume> writable = session.mount(image.c_str(), 0, MountAccess::read_write);
    EXPECT_EQ(writable.status().error(), EROFS);
}

TEST_F(HfsPlusDriver, WrapperOpensTheVolumeInsideUnlessTheWrapperIsAskedFor) {
    // An HFS volume of ours, the fixture embedded in its last blocks.
    std::string wrapper = dir.file("wrapper.img");
    qtest::make_blank_image(wrapper, 4096);
    ASSERT_TRUE(session.format(wrapper.c_str(), 0, "Wrapper").ok());
    std::string w = qtest::read_file(wrapper), plus = qtest::read_file(image);
    // Reads a big-endian 16-bit field. The casts to unsigned char keep bytes of 0x80 and above
    // from being sign-extended.
    auto word = [&](size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(w[at]) << 8 |
                                     static_cast<unsigned char>(w[at + 1]));
    };
    auto put_word = [&](size_t at, unsigned v) {
        w[at] = static_cast<char>(v >> 8);
        w[at + 1] = static_cast<char>(v);
    };
    // Fields of the master directory block at byte 1024: the number of allocation blocks at 18 and
    // their size in bytes, a 32-bit value, at 20.
    const unsigned blocks = word(1024 + 18), size = word(1024 + 20) << 16 | word(1024 + 22);
    // Both are counted in 512-byte blocks from the start of the image: where allocation block 0
    // lies, and where the bitmap begins.
    const unsigned first = word(1024 + 28), bitmap = word(1024 + 14);
    // Rounds up to whole allocation blocks: with 512-byte blocks, 1000 bytes would need (1000 +
    // 511) / 512 = 2.
    const unsigned need = static_cast<unsigned>((plus.size() + size - 1) / size);
    const unsigned start = blocks - need;
    // As many bytes are put in as are taken out, so the wrapper keeps its length.
    w.replace(first * 512 + size_t{start} * size, plus.size(), plus);
    // Marks the embedded blocks as used. The highest bit stands for the lowest block: block 10 is
    // bit 0x20 of byte 1.
    for (unsigned b = start; b < blocks; b++)
        w[bitmap * 512 + b / 8] |= static_cast<char>(0x80 >> b % 8);
    // The free count falls by the number of bits just set, so that it still agrees with the
    // bitmap. The blocks were free because the volume was only just formatted.
    put_word(1024 + 34, word(1024 + 34) - need);
    // The signature "H+" at 124 says that an HFS+ volume is embedded; the next two words give its
    // first allocation block and its length, counted in the wrapper's blocks.
    put_word(1024 + 124, 0x482B);
    put_word(1024 + 126, start);
    put_word(1024 + 128, need);
    qtest::write_file(wrapper, w);

    {
        MountedVolume vol = mount(wrapper);
        ASSERT_TRUE(vol);
        EXPECT_STREQ(vol.file_system()->name(), "HFS+");
        EXPECT_EQ(vol.info()->name, "Fixture+");
        Result<OpenFork> file = vol.open(":ReadMe");
        ASSERT_TRUE(file.ok());
        EXPECT_EQ(qtest::read_rest(*file), "Hello from HFS+\n");
    }
    // The setting belongs to the session and is made before the mount it is meant to affect. The
    // same image now opens as HFS under its own name.
    session.set_open_wrappers(true);
    MountedVolume vol = mount(wrapper);
    ASSERT_TRUE(vol);
    EXPECT_STREQ(vol.file_system()->name(), "HFS");
    EXPECT_EQ(vol.info()->name, "Wrapper");
    // The reason given is the wrapper, not the read-only access that mount() asks for.
    EXPECT_STREQ(vol.readonly_reason(),
                 "the HFS wrapper of an HFS+ volume is opened for reading only");
    EXPECT_EQ(vol.make_dir(":New").error(), EROFS);
}

}  // namespace quivane
