// HFS Plus volumes built byte by byte (tests/images/plus/make-plus-fixture.pl):
// forks mapped through the extents overflow file, the journal replayed in
// memory as of its last transaction and never written, the wrapper's
// embedded volume found, hard links taken through, and each kind of damage
// refused with one clear failure.
#include "hfsplus/plus_volume.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "hfsplus/catalog_records.h"
#include "hfsplus/plus_attributes.h"
#include "hfsplus/plus_catalog.h"
#include "hfsplus/plus_names.h"
#include "support/harness.h"

namespace quivane {

namespace {

// Each test asks build() for an image with chosen options, then mounts it, either through mount()
// or directly when it needs the path or the failure itself. names() and read_all() turn a folder
// or a fork into a plain value to compare. GoogleTest makes a new fixture object for every test,
// so no test sees another's image.
class PlusVolumeTest : public ::testing::Test {
   protected:
    // The fixture built with options, at its path.
    std::string build(const std::vector<std::string>& options) {
        // The path is the same on every call, so a test that builds repeatedly must be done with
        // the earlier image first.
        std::string image = dir_.file("plus.img");
        std::vector<std::string> args{
            qtest::source_dir() + "/tests/images/plus/make-plus-fixture.pl", image};
        args.insert(args.end(), options.begin(), options.end());
        qtest::RunResult r = qtest::run("/usr/bin/perl", args);
        // ASSERT_* needs a function returning void, so a failed script is only recorded here and
        // the path is returned all the same.
        EXPECT_EQ(r.status, 0) << r.err;
        return image;
    }

    // Gives nullptr after recording the failure, which is why callers assert the pointer before
    // they use it.
    std::unique_ptr<PlusVolume> mount(const std::vector<std::string>& options) {
        Result<std::unique_ptr<PlusVolume>> vol = mount_plus_volume(build(options).c_str(), 0);
        EXPECT_TRUE(vol.ok()) << vol.status().located_message();
        return vol.ok() ? std::move(*vol) : nullptr;
    }

    // Every name in the folder, as UTF-8.
    static std::vector<std::string> names(PlusVolume* vol, uint32_t folder) {
        std::vector<std::string> out;
        FolderWalk walk(vol, folder);
        PlusEntry e;
        // The walk ends on false or on a failure alike; a failure is not reported here but leaves
        // the list short, which the caller's comparison then shows.
        for (Result<bool> more = walk.next(e); more.ok() && *more; more = walk.next(e))
            out.push_back(utf8_from_plus(e.name));
        return out;
    }

    // Reads the fork from its start in requests of piece bytes until a read gives 0, the sign of
    // the fork's end. A failed read is recorded and ends the loop too, returning what was gathered
    // so far.
    static std::string read_all(PlusVolume* vol, const PlusFork& fork, size_t piece) {
        std::string out;
        std::vector<char> buf(piece);
        for (uint64_t at = 0;;) {
            Result<size_t> n = fork_read(vol, fork, at, buf.data(), buf.size());
            EXPECT_TRUE(n.ok()) << n.status().located_message();
            if (!n.ok() || *n == 0) return out;
            out.append(buf.data(), *n);
            // Advances by what was read, not by what was asked: the last piece is usually short.
            at += *n;
        }
    }

    qtest::ScratchDir dir_;
};

}  // namespace

// The file has ten extents of one 4096-byte block each, two more than a catalog record can hold,
// so mapping it must consult the extents file. Reading in pieces of 1000 bytes makes the fifth
// request, 4000 to 4999, straddle two extents, while 65536 asks for more than the whole fork.
TEST_F(PlusVolumeTest, ForkExtentsComeFromTheRecordAndTheOverflowFile) {
    auto vol = mount({});
    ASSERT_TRUE(vol);
    Result<PlusEntry> frag = catalog_entry(vol.get(), kHFSRootFolderID, ascii_name("Frag"));
    ASSERT_TRUE(frag.ok());
    Result<PlusFork> fork = map_fork(vol.get(), frag->rec.id, PLUS_DATA_FORK, frag->rec.dataFork);
    ASSERT_TRUE(fork.ok()) << fork.status().located_message();
    ASSERT_EQ(fork->extents.size(), 10u);  // 8 inline, 2 from the extents file
    EXPECT_EQ(fork->extents[8].startBlock, 50u);
    // The nine extents before this one hold one block each, so the tenth begins at fork block 9.
    EXPECT_EQ(fork->firsts[9], 9u);
    std::string want;
    // A different letter fills each block, so extents taken in the wrong order would change the
    // text.
    for (int i = 0; i < 10; i++) want += std::string(4096, static_cast<char>('A' + i));
    // The fork's logical size stops 100 bytes short of its last block, at 40860; the slack after
    // it must not be read.
    want.resize(10 * 4096 - 100);
    // Reads that end inside an extent, cross extents and end at the fork's end.
    for (size_t piece : {size_t{1000}, size_t{4096}, size_t{65536}})
        EXPECT_EQ(read_all(vol.get(), *fork, piece), want) << piece;
    char byte;
    // A read starting exactly at the end succeeds with 0 bytes, which read_all() relies on to
    // stop.
    Result<size_t> past = fork_read(vol.get(), *fork, want.size(), &byte, 1);
    ASSERT_TRUE(past.ok());
    EXPECT_EQ(*past, 0u);
}

TEST_F(PlusVolumeTest, CatalogWalksLookupsAndHardLinks) {
    auto vol = mount({});
    ASSERT_TRUE(vol);
    EXPECT_EQ(vol->name, "Fixture+");
    EXPECT_EQ(
        names(vol.get(), kHFSRootFolderID),
        (std::vector<std::string>{"Caf\xC3\xA9", "Frag", "Link", "ReadMe", "Rsrc", "Sub", "Sym"}));
    // Lookups fold case and take composed names as the catalog's decomposed ones.
    for (const char* name : {"readme", "READMe", "caf\xC3\xA9", "Cafe\xCC\x81"}) {
        // The last two spellings are the same name: C3 A9 is the composed letter, and e with CC 81
        // is the letter followed by its combining accent.
        Result<PlusName> n = plus_from_utf8(name);
        ASSERT_TRUE(n.ok());
        EXPECT_TRUE(catalog_entry(vol.get(), kHFSRootFolderID, *n).ok()) << name;
    }
    Result<PlusEntry> link = catalog_entry(vol.get(), kHFSRootFolderID, ascii_name("Link"));
    ASSERT_TRUE(link.ok());
    // The entry keeps the link's place in the folder and is marked as a link, but its ID and data
    // fork are those of the file it leads to.
    EXPECT_TRUE(link->link);
    EXPECT_EQ(link->rec.id, 23u);
    EXPECT_EQ(link->rec.dataFork.logicalSize, 7u);
    Result<PlusEntry> sub = folder_entry(vol.get(), 19);
    ASSERT_TRUE(sub.ok());
    EXPECT_EQ(utf8_from_plus(sub->name), "Sub");
    // ID 16 belongs to a file, and asking for it as a folder is told apart from a name that does
    // not exist.
    EXPECT_EQ(folder_entry(vol.get(), 16).status().error(), ENOTDIR);
    EXPECT_EQ(catalog_entry(vol.get(), 2, ascii_name("None")).status().error(), ENOENT);
    Result<std::vector<PlusAttribute>> attrs = file_attributes(vol.get(), 16);
    ASSERT_TRUE(attrs.ok());
    // A file without attributes is an empty list, not a failure.
    EXPECT_TRUE(attrs->empty());
}

TEST_F(PlusVolumeTest, AttributesComeInlineAndFromTheirForks) {
    auto vol = mount({"attrs=1"});
    ASSERT_TRUE(vol);
    Result<std::vector<PlusAttribute>> attrs = file_attributes(vol.get(), 16);
    ASSERT_TRUE(attrs.ok()) << attrs.status().located_message();
    ASSERT_EQ(attrs->size(), 2u);
    EXPECT_EQ((*attrs)[0].name, "com.example.inline");
    EXPECT_EQ(std::string((*attrs)[0].value.begin(), (*attrs)[0].value.end()), "inline value");
    EXPECT_EQ((*attrs)[1].name, "org.example.fork");
    // At 5000 bytes the value is longer than one 4096-byte block, so its fork must be read past
    // the first.
    EXPECT_EQ(std::string((*attrs)[1].value.begin(), (*attrs)[1].value.end()),
              std::string(5000, 'x'));
    // Another file on the same volume has none, so records must be matched by file ID and not
    // merely be present.
    Result<std::vector<PlusAttribute>> none = file_attributes(vol.get(), 17);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

// Both spellings can live in one folder here. "readme" comes last because the order is by unit
// value: r is 0x72, above the S of "Sym" at 0x53.
TEST_F(PlusVolumeTest, HfsxOrdersNamesByUnitAndTellsCaseApart) {
    auto vol = mount({"hfsx=1"});
    ASSERT_TRUE(vol);
    EXPECT_TRUE(vol->case_sensitive);
    EXPECT_EQ(names(vol.get(), kHFSRootFolderID),
              (std::vector<std::string>{"Caf\xC3\xA9", "Frag", "Link", "ReadMe", "Rsrc", "Sub",
                                        "Sym", "readme"}));
    Result<PlusEntry> lower = catalog_entry(vol.get(), 2, ascii_name("readme"));
    Result<PlusEntry> upper = catalog_entry(vol.get(), 2, ascii_name("ReadMe"));
    ASSERT_TRUE(lower.ok() && upper.ok());
    EXPECT_NE(lower->rec.id, upper->rec.id);
    // A third spelling matches neither file, where a case-folding lookup would have found one.
    EXPECT_EQ(catalog_entry(vol.get(), 2, ascii_name("README")).status().error(), ENOENT);
}

TEST_F(PlusVolumeTest, JournalIsReplayedInMemoryAsOfItsLastTransaction) {
    std::string image = build({"journal=1"});
    // Taken before the mount and compared after the volume is gone, so a write made while closing
    // it would show as well.
    std::string before = qtest::read_file(image);
    {
        Result<std::unique_ptr<PlusVolume>> vol = mount_plus_volume(image.c_str(), 0);
        ASSERT_TRUE(vol.ok()) << vol.status().located_message();
        // Without the journal option the fixture is named "Fixture+", so this name shows that the
        // catalog was read with the journal applied.
        EXPECT_EQ((*vol)->name, "Replayed");
        EXPECT_FALSE((*vol)->journal.empty());
        // The journal's own files are the volume's, left out of listings.
        EXPECT_EQ(names(vol->get(), kHFSRootFolderID).size(), 7u);
    }
    EXPECT_EQ(qtest::read_file(image), before) << "the medium was written";
}

TEST_F(PlusVolumeTest, WrapperLeadsToTheEmbeddedVolume) {
    auto vol = mount({"wrapper=1"});
    ASSERT_TRUE(vol);
    EXPECT_TRUE(vol->wrapped);
    // The embedded volume starts 8192 bytes into the image, while its name is the one the bare
    // fixture has.
    EXPECT_EQ(vol->offset, 8192u);
    EXPECT_EQ(vol->name, "Fixture+");
}

TEST_F(PlusVolumeTest, DamageIsOneClearFailure) {
    struct Case {
        const char* damage;
        const char* message;  // of the mount, or of reading what the damage is in
    } cases[] = {
        {"blocksize", "bad HFS Plus allocation block size"},
        {"node_size", "bad b*-tree node size"},
        {"journal_magic", "bad HFS Plus journal header"},
        {"journal_bnum", "HFS Plus journal block beyond the volume"},
        {"extent_beyond", "fork extent beyond the volume"},
        {"overflow_missing", "fork extents missing from the extents file"},
        {"leaf_loop", "broken b*-tree node chain"},
        {"link_missing", "hard link to a missing target"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        std::vector<std::string> options{std::string("damage=") + c.damage};
        // Matches the prefix only: damage to a journal needs an image that has one.
        if (std::string(c.damage).rfind("journal", 0) == 0) options.push_back("journal=1");
        std::string image = build(options);
        Result<std::unique_ptr<PlusVolume>> vol = mount_plus_volume(image.c_str(), 0);
        // A failed mount is already the failure looked for; otherwise this starts as success and
        // the walks below fill it in.
        Status failure = vol.status();
        if (vol.ok()) {
            // Found when what the damage is in is read: the walks of every
            // id's records (the last reach the end of the leaf), then each
            // file's forks.
            PlusVolume* v = vol->get();
            // Stops at the first ID that fails, so later damage cannot replace the message being
            // checked.
            for (uint32_t id = kHFSRootFolderID; id < 30 && failure.ok(); id++) {
                FolderWalk walk(v, id);
                PlusEntry e;
                Result<bool> more = walk.next(e);
                for (; more.ok() && *more; more = walk.next(e)) {
                    Result<PlusFork> f = map_fork(v, e.rec.id, PLUS_DATA_FORK, e.rec.dataFork);
                    // Keeps the first fork failure while the walk goes on to its end.
                    if (!f.ok() && failure.ok()) failure = f.status();
                }
                if (!more.ok()) failure = more.status();
            }
        }
        ASSERT_FALSE(failure.ok());
        // Damage within a recognized volume is EIO, unlike the EINVAL given for media that are not
        // HFS Plus.
        EXPECT_EQ(failure.error(), EIO);
        EXPECT_NE(failure.located_message().find(c.message), std::string::npos)
            << failure.located_message();
    }
}

// Two ways of not being HFS Plus: a megabyte of zeros has no signature where the volume header
// belongs, and five bytes end before its place at 1024.
TEST_F(PlusVolumeTest, OtherMediaAreNotTaken) {
    std::string image = dir_.file("other.img");
    qtest::write_file(image, std::string(1 << 20, '\0'));
    EXPECT_EQ(mount_plus_volume(image.c_str(), 0).status().error(), EINVAL);
    qtest::write_file(image, "short");
    EXPECT_EQ(mount_plus_volume(image.c_str(), 0).status().error(), EINVAL);
}

}  // namespace quivane
