// The file interface: creating, reading, writing both forks, truncating,
// seeking, attributes, and the space a fork takes and gives back.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "hfs/btree/btree.h"
#include "hfs/catalog/catalog.h"
#include "hfs/library.h"
#include "hfs/volume/session.h"
#include "hfs/volume/volume.h"
#include "library_fixture.h"
#include "support/library_session.h"
#include "support/outcome.h"

namespace quivane {

namespace {

// Drives file handles of the volume library against freshly formatted images and compares bytes,
// positions, sizes, error numbers and free block counts with values worked out here. The usual
// path is create, open, write through a handle that keeps a position and a selected fork, close,
// then read back through a new handle, often after a remount. One fixture serves the plain file
// calls; another keeps a volume nearly full and replaces a file inside an operation that is kept
// or undone. Both unmount before the volume checker looks at the image. Contents come from seeded
// generators, so a failure repeats.
std::string pattern(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// A failed ASSERT inside a helper such as write_at or remount returns from that helper alone. The
// test that called it goes on with its next line, although it is already marked as failed.
class FileTest : public ::testing::Test {
   protected:
    qtest::UnmountAll guard;
    // 40960 blocks of 512 bytes make 20 MiB, which still gets allocation blocks of 512 bytes; the
    // tests that count blocks rely on that.
    qtest::FormattedImage img{40960};
    Volume* vol = nullptr;

    void SetUp() override { remount(); }
    void TearDown() override {
        // A test that unmounts by itself sets vol to null, and the second condition skips a volume
        // the session no longer lists as mounted.
        if (vol && volume_is_mounted(qtest::library_session(), vol)) {
            EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
        }
        // Checked after the unmount, so that the image holds everything the volume still had to
        // write.
        EXPECT_VOLUME_CONSISTENT(img.path);
    }
    // With vol still null, as in SetUp, this mounts without unmounting first. The tests that call
    // it close their files beforehand, because a handle belongs to the mount that opened it.
    void remount() {
        if (vol) {
            ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
        }
        vol = qtest::or_null(
            vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READWRITE_WANTED));
        ASSERT_NE(vol, nullptr);
    }
    // Divides the free bytes by the allocation block size, so the expectations can be given in
    // allocation blocks, the unit in which a fork takes space.
    uint32_t free_blocks() {
        VolumeEntry ve;
        static_cast<void>(vl_vstat(vol, &ve));
        return ve.freebytes / ve.alblocksz;
    }
    // Opens a handle of its own, so reading starts at position 0 whatever other handles did. A
    // failure comes back as a marker text, which then fails the caller's comparison with the
    // expected bytes.
    std::string read_all(const char* path, int fork) {
        File* f = qtest::or_null(vl_open(vol, path));
        if (!f) return "<open failed>";
        static_cast<void>(vl_setfork(f, fork));
        std::string out;
        // 3000 is not a multiple of 512, so most reads begin or end inside a block. A fork of
        // 100000 bytes takes 33 full reads, one of 1000 bytes, and a last one that returns 0 and
        // ends the loop.
        char buf[3000];
        long n;
        while ((n = qtest::count(vl_read(f, buf, sizeof buf))) > 0)
            out.append(buf, static_cast<size_t>(n));
        static_cast<void>(vl_close(f));
        return n < 0 ? "<read failed>" : out;
    }
    // Writes to whichever fork the handle has selected. A seek stops at the end of the fork, so a
    // pos beyond the current length fails the first assertion instead of leaving a gap.
    void write_at(File* f, long pos, const std::string& data) {
        ASSERT_EQ(qtest::count(vl_lseek(f, pos, 0)), pos);
        ASSERT_EQ(qtest::count(vl_write(f, data.data(), data.size())),
                  static_cast<long>(data.size()));
    }
};

TEST_F(FileTest, BothForksKeepTheirBytesAcrossRemount) {
    ASSERT_EQ(qtest::outcome(vl_create(vol, "doc", "TEXT", "ttxt")), "ok");
    std::string data = pattern(100000, 1), rsrc = pattern(7000, 2);
    File* f = qtest::or_null(vl_open(vol, "doc"));
    ASSERT_NE(f, nullptr);
    write_at(f, 0, data);
    // The handle works on one fork at a time. From here the same calls reach the resource fork,
    // and the data fork just written must stay as it is.
    ASSERT_EQ(qtest::outcome(vl_setfork(f, 1)), "ok");
    EXPECT_EQ(vl_getfork(f), 1);
    write_at(f, 0, rsrc);
    DirEntry ent;
    // Taken while the file is still open: the entry must show the new lengths of both forks before
    // the close writes them out.
    vl_fstat(f, &ent);
    EXPECT_EQ(ent.dsize, data.size());
    EXPECT_EQ(ent.rsize, rsrc.size());
    EXPECT_STREQ(ent.type, "TEXT");
    EXPECT_STREQ(ent.creator, "ttxt");
    ASSERT_EQ(qtest::outcome(vl_close(f)), "ok");
    remount();
    EXPECT_EQ(read_all("doc", 0), data);
    EXPECT_EQ(read_all("doc", 1), rsrc);
    ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    // Keeps TearDown from unmounting the same volume a second time.
    vol = nullptr;
    EXPECT_VOLUME_CONSISTENT(img.path);
}

TEST_F(FileTest, UnalignedWritesAndReadsMatchAFlatModel) {
    ASSERT_EQ(qtest::outcome(vl_create(vol, "f", "BINA", "????")), "ok");
    File* f = qtest::or_null(vl_open(vol, "f"));
    ASSERT_NE(f, nullptr);
    std::string model;
    std::mt19937 gen(7);
    for (int i = 0; i < 200; ++i) {
        // The position runs from 0 up to and including the current length, so a write may overlap
        // old bytes or append, but leaves no hole that the model would have to fill.
        size_t pos = model.empty() ? 0 : gen() % (model.size() + 1);
        std::string piece = pattern(gen() % 1500, static_cast<unsigned>(i));
        write_at(f, static_cast<long>(pos), piece);
        // With 1000 bytes in the model, a piece of 300 at position 900 grows it to 1200 and then
        // replaces bytes 900 to 1199. The library's fork must end up the same.
        if (model.size() < pos + piece.size()) model.resize(pos + piece.size());
        model.replace(pos, piece.size(), piece);
    }
    // Reads at odd positions and sizes.
    for (int i = 0; i < 100; ++i) {
        // Up to 9 bytes past the end, so that some seeks are cut back to the length and the read
        // after them returns nothing.
        size_t pos = gen() % (model.size() + 10);
        size_t n = gen() % 2000;
        std::string buf(n, '\0');
        static_cast<void>(vl_lseek(f, static_cast<long>(pos), 0));
        long got = qtest::count(vl_read(f, buf.data(), n));
        // A read is cut at the end of the fork: with 5000 bytes, 700 asked for at 4800 give 200,
        // and a position at or past the end gives 0.
        size_t expect = pos >= model.size() ? 0 : std::min(n, model.size() - pos);
        ASSERT_EQ(got, static_cast<long>(expect));
        // The inner min matters for positions past the end, where substr would throw.
        EXPECT_EQ(buf.substr(0, expect), model.substr(std::min(pos, model.size()), expect));
    }
    ASSERT_EQ(qtest::outcome(vl_close(f)), "ok");
    EXPECT_EQ(read_all("f", 0), model);
}

TEST_F(FileTest, ReadAndSeekBounds) {
    ASSERT_EQ(qtest::outcome(vl_create(vol, "f", "BINA", "????")), "ok");
    File* f = qtest::or_null(vl_open(vol, "f"));
    write_at(f, 0, pattern(1024, 3));
    char buf[1000];
    static_cast<void>(vl_lseek(f, 600, 0));
    // The fork has 1024 bytes and the position is 600, so 424 remain.
    EXPECT_EQ(qtest::count(vl_read(f, buf, 1000)), 424);
    // A seek by 0 from the current position (whence 1) reports it without moving: 600 + 424 =
    // 1024.
    EXPECT_EQ(qtest::count(vl_lseek(f, 0, 1)), 1024);
    EXPECT_EQ(qtest::count(vl_read(f, buf, 1000)), 0);
    EXPECT_EQ(qtest::outcome(vl_truncate(f, 50)), "ok");
    EXPECT_EQ(qtest::count(vl_lseek(f, 0, 1)), 50) << "position lowered to the new length";
    // Whence 2 counts from the end. 50 + 100 is cut back to 50, and in the next line a target
    // below zero becomes 0.
    EXPECT_EQ(qtest::count(vl_lseek(f, 100, 2)), 50);
    EXPECT_EQ(qtest::count(vl_lseek(f, -5, 0)), 0);
    EXPECT_EQ(qtest::count(vl_lseek(f, 10, 0)), 10);
    // The position is 10 here, so the plain sum with LONG_MAX would not fit in a long. The seek
    // has to compare before it adds.
    EXPECT_EQ(qtest::count(vl_lseek(f, LONG_MAX, 1)), 50) << "no overflow past the end";
    EXPECT_EQ(qtest::count(vl_lseek(f, LONG_MIN, 2)), 0);
    EXPECT_EQ(vl_lseek(f, 0, 3).status().error(), EINVAL);
    EXPECT_EQ(qtest::outcome(vl_truncate(f, 5000)), "ok") << "a longer length changes nothing";
    EXPECT_EQ(qtest::count(vl_lseek(f, 0, 2)), 50);
    static_cast<void>(vl_close(f));
}

TEST_F(FileTest, SpaceIsTakenByClumpAndTrimmedAtClose) {
    uint32_t before = free_blocks();
    ASSERT_EQ(qtest::outcome(vl_create(vol, "f", "BINA", "????")), "ok");
    File* f = qtest::or_null(vl_open(vol, "f"));
    write_at(f, 0, "x");
    // One byte needs a single block, but growth is taken a clump at a time to keep a growing fork
    // in one piece. The close gives back the three unused blocks, hence before - 1 below.
    EXPECT_EQ(free_blocks(), before - 4) << "one clump of 4 allocation blocks";
    ASSERT_EQ(qtest::outcome(vl_close(f)), "ok");
    EXPECT_EQ(free_blocks(), before - 1);

    f = qtest::or_null(vl_open(vol, "f"));
    // 20000 bytes need 40 blocks of 512. After the cut to 0 and the close, these and the block
    // left from the first part are all free again, though the file itself still exists.
    write_at(f, 0, pattern(20000, 4));
    ASSERT_EQ(qtest::outcome(vl_truncate(f, 0)), "ok");
    ASSERT_EQ(qtest::outcome(vl_close(f)), "ok");
    EXPECT_EQ(free_blocks(), before);
    DirEntry ent;
    ASSERT_EQ(qtest::outcome(vl_stat(vol, "f", &ent)), "ok");
    EXPECT_EQ(ent.dsize, 0u);
}

TEST_F(FileTest, AttributesThroughTheHandle) {
    ASSERT_EQ(qtest::outcome(vl_create(vol, "f", "TEXT", "ttxt")), "ok");
    File* f = qtest::or_null(vl_open(vol, "f"));
    DirEntry ent;
    // Starting from the entry as read matters, because vl_fsetattr takes a whole entry: fields not
    // changed here, such as the creator, go back with their old values.
    vl_fstat(f, &ent);
    // Five bytes, so that the terminating null is copied along with the four characters.
    std::memcpy(ent.type, "APPL", 5);
    ent.flags = ENTRY_LOCKED;
    ent.fdflags = 0x4000;
    ent.mddate = 1000000000;
    ASSERT_EQ(qtest::outcome(vl_fsetattr(f, &ent)), "ok");
    ASSERT_EQ(qtest::outcome(vl_close(f)), "ok");
    remount();
    // Looked up as "F" though created as "f": names match without regard to case, and the entry
    // returns the spelling given at creation.
    ASSERT_EQ(qtest::outcome(vl_stat(vol, "F", &ent)), "ok");
    EXPECT_STREQ(ent.name, "f");
    EXPECT_STREQ(ent.type, "APPL");
    EXPECT_STREQ(ent.creator, "ttxt");
    EXPECT_EQ(ent.flags, ENTRY_LOCKED);
    EXPECT_EQ(ent.fdflags, 0x4000);
    EXPECT_EQ(ent.mddate, 1000000000);
}

struct FileError {
    const char* label;
    // A plain function pointer, so the lambdas in the table cannot capture anything and get the
    // volume as their argument. Calls that return a Result pass on its status.
    Status (*op)(Volume*);
    int err;
};

TEST_F(FileTest, ErrorTable) {
    ASSERT_EQ(qtest::outcome(vl_create(vol, "file", "TEXT", "ttxt")), "ok");
    ASSERT_EQ(qtest::outcome(vl_mkdir(vol, "dir")), "ok");
    const FileError rows[] = {
        {"create existing file", [](Volume* v) { return vl_create(v, "FILE", "TEXT", "ttxt"); },
         EEXIST},
        {"create over directory", [](Volume* v) { return vl_create(v, "dir", "TEXT", "ttxt"); },
         EEXIST},
        {"create beside root", [](Volume* v) { return vl_create(v, "Other:", "TEXT", "ttxt"); },
         EINVAL},
        {"create under missing", [](Volume* v) { return vl_create(v, "no:x", "TEXT", "ttxt"); },
         ENOENT},
        {"open directory", [](Volume* v) { return vl_open(v, "dir").status(); }, EISDIR},
        {"open missing", [](Volume* v) { return vl_open(v, "nothing").status(); }, ENOENT},
    };
    for (const FileError& row : rows) {
        Status s = row.op(vol);
        EXPECT_EQ(s.error(), row.err) << row.label;
        // These failures carry an error number without a text, unlike a locked file or a full
        // volume, whose messages other tests compare.
        EXPECT_EQ(s.message(), nullptr) << row.label;
    }
}

// A fork holds less than 2 GiB (its lengths are signed 32-bit numbers): a
// write that would take it there is refused before anything moves.
TEST_F(FileTest, ForksStayBelowTwoGibibytes) {
    ASSERT_EQ(qtest::outcome(vl_create(vol, "file", "TEXT", "ttxt")), "ok");
    File* f = qtest::or_null(vl_open(vol, "file"));
    ASSERT_NE(f, nullptr);
    write_at(f, 0, "abc");
    char byte = 'x';
    // The position is 3, so the fork would reach 3 + (2^31 - 3) = 2^31 bytes, the first length
    // that is refused. The buffer holds a single byte, so the check has to come before any data is
    // read from it.
    EXPECT_EQ(qtest::outcome(vl_write(f, &byte, 0x80000000UL - 3).status()),
              "file too large for HFS (a fork holds less than 2 GiB)|" + std::to_string(EFBIG));
    // Lands at offset 3 and so shows that the refused write moved neither the position nor the
    // length.
    EXPECT_EQ(qtest::count(vl_write(f, &byte, 1)), 1);
    ASSERT_EQ(qtest::outcome(vl_close(f)), "ok");
    EXPECT_EQ(read_all("file", 0), "abcx");
}

// An open file that is locked is read but not written nor cut.
TEST_F(FileTest, LockedFileRefusesWritesAndTruncation) {
    ASSERT_EQ(qtest::outcome(vl_create(vol, "file", "TEXT", "ttxt")), "ok");
    File* f = qtest::or_null(vl_open(vol, "file"));
    ASSERT_NE(f, nullptr);
    write_at(f, 0, "locked contents");
    DirEntry ent;
    ASSERT_EQ(vl_fstat(f, &ent), 0);
    // The lock is set through the open handle and must take effect on that same handle at once,
    // not just for later opens.
    ent.flags |= ENTRY_LOCKED;
    ASSERT_EQ(qtest::outcome(vl_fsetattr(f, &ent)), "ok");
    EXPECT_STREQ(vl_write(f, "x", 1).status().message(), "file is locked");
    EXPECT_STREQ(vl_truncate(f, 2).message(), "file is locked");
    ASSERT_EQ(qtest::outcome(vl_close(f)), "ok");
    EXPECT_EQ(read_all("file", 0), "locked contents");
    EXPECT_EQ(vl_delete(vol, "file").error(), EPERM);
    // Deletion is refused as long as the lock is set, so it is cleared by path, with the entry
    // read earlier, before the second try.
    ent.flags &= ~ENTRY_LOCKED;
    ASSERT_EQ(qtest::outcome(vl_setattr(vol, "file", &ent)), "ok");
    EXPECT_EQ(qtest::outcome(vl_delete(vol, "file")), "ok");
}

TEST_F(FileTest, ReadOnlyMountRefusesChangesAndWritesNothing) {
    ASSERT_EQ(qtest::outcome(vl_create(vol, "file", "TEXT", "ttxt")), "ok");
    File* f = qtest::or_null(vl_open(vol, "file"));
    write_at(f, 0, pattern(5000, 5));
    static_cast<void>(vl_close(f));
    ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    // Read after the unmount, so that its last writes are already part of the bytes compared at
    // the end.
    std::string image = qtest::read_file(img.path);

    vol = qtest::or_null(vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READONLY));
    ASSERT_NE(vol, nullptr);
    f = qtest::or_null(vl_open(vol, "file"));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(vl_write(f, "x", 1).status().error(), EROFS);
    EXPECT_EQ(vl_truncate(f, 1).error(), EROFS);
    DirEntry ent;
    vl_fstat(f, &ent);
    EXPECT_EQ(vl_fsetattr(f, &ent).error(), EROFS);
    // Choosing a fork changes the handle and not the volume, so it works on a read-only mount, as
    // do the close and the flush below.
    EXPECT_EQ(qtest::outcome(vl_setfork(f, 1)), "ok");
    EXPECT_EQ(qtest::outcome(vl_close(f)), "ok");
    EXPECT_EQ(vl_create(vol, "new", "TEXT", "ttxt").error(), EROFS);
    EXPECT_EQ(qtest::outcome(vl_flush(vol)), "ok");
    ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    vol = nullptr;
    EXPECT_EQ(qtest::read_file(img.path), image);
}

// Damaged extents that overlap on the volume: reading many blocks at once
// gives what reading them one at a time gives.
TEST_F(FileTest, RunsFollowTheForkMappingOverOverlappingExtents) {
    ASSERT_EQ(qtest::outcome(vl_create(vol, "f", "BINA", "????")), "ok");
    File* f = qtest::or_null(vl_open(vol, "f"));
    write_at(f, 0, pattern(15 * 512, 11));
    ASSERT_EQ(qtest::outcome(vl_close(f)), "ok");
    CatalogRecord rec;
    Node node;
    // Looks up "f" in the root directory, whose id is 2, and leaves the node holding its record in
    // node, which store_catalog_record needs to write the changed record back. The file is closed
    // meanwhile, so that the next open picks up the changed extents.
    Result<bool> found = catalog_lookup(vol, 2, "f", &rec, nullptr, &node);
    ASSERT_TRUE(found.ok() && *found) << found.status().located_message();
    const ExtDataRec whole = rec.file.filExtRec;
    ASSERT_EQ(whole[0].xdrNumABlks, 15) << "one run of 15 blocks";
    uint16_t s = whole[0].xdrStABN;
    // Fork blocks 10 and 11 lie inside the first extent again.
    rec.file.filExtRec = {ExtDescriptor{s, 10}, ExtDescriptor{uint16_t(s + 2), 2},
                          ExtDescriptor{uint16_t(s + 12), 3}};
    ASSERT_TRUE(store_catalog_record(&rec, &node).ok());

    f = qtest::or_null(vl_open(vol, "f"));
    std::string one_by_one, at_once(15 * 512, '\0');
    char block[512];
    for (int i = 0; i < 15; ++i) {
        ASSERT_EQ(qtest::count(vl_read(f, block, sizeof block)), 512);
        one_by_one.append(block, sizeof block);
    }
    ASSERT_EQ(qtest::count(vl_lseek(f, 0, 0)), 0);
    ASSERT_EQ(qtest::count(vl_read(f, at_once.data(), at_once.size())), 15 * 512);
    EXPECT_TRUE(at_once == one_by_one);
    ASSERT_EQ(qtest::outcome(vl_close(f)), "ok");

    found = catalog_lookup(vol, 2, "f", &rec, nullptr, &node);
    ASSERT_TRUE(found.ok() && *found) << found.status().located_message();
    // Puts the true extents back, in a freshly looked up record, before TearDown has the volume
    // checked.
    rec.file.filExtRec = whole;
    ASSERT_TRUE(store_catalog_record(&rec, &node).ok());
}

// Replacing a file on an 800K volume (allocation blocks of 512 bytes) that
// holds :Old, 100 blocks of data and 20 of resource fork, and :Fill, which
// leaves 10 blocks free.
class ReplacementTest : public ::testing::Test {
   protected:
    // 120 is the 100 data blocks and 20 resource blocks of :Old. With the 10 free ones a
    // replacement can use at most 130 blocks, or 66560 bytes.
    static constexpr uint32_t old_blocks = 120, room = 10;
    qtest::UnmountAll guard;
    qtest::FormattedImage img{1600};
    Volume* vol = nullptr;
    const std::string data = pattern(100 * 512, 21), rsrc = pattern(20 * 512, 22);

    void SetUp() override {
        vol = qtest::or_null(
            vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READWRITE));
        ASSERT_NE(vol, nullptr);
        // Both files get their catalog records here, while there is plenty of space, so that
        // fill() has just fork contents to add.
        ASSERT_EQ(qtest::outcome(vl_create(vol, ":Old", "TEXT", "ttxt")), "ok");
        ASSERT_EQ(qtest::outcome(vl_create(vol, ":Fill", "TEXT", "ttxt")), "ok");
    }
    // Writes both files, :Fill up to the room left, and writes them out.
    void fill() {
        ASSERT_EQ(qtest::outcome(write_file(":Old", data, rsrc)), "ok");
        // The subtraction in the next line is unsigned and would wrap around if fewer than room
        // blocks were free.
        ASSERT_GT(vol->mdb.drFreeBks, room);
        std::string filler((vol->mdb.drFreeBks - room) * size_t{512}, 'f');
        ASSERT_EQ(qtest::outcome(write_file(":Fill", filler, "")), "ok");
        ASSERT_EQ(qtest::outcome(vl_flush(vol)), "ok");
        ASSERT_EQ(vol->mdb.drFreeBks, room);
    }
    void TearDown() override {
        if (vol) {
            EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
        }
        EXPECT_VOLUME_CONSISTENT(img.path);
    }
    // The file must already exist. It is closed even after a failed write, and the write's failure
    // is returned in preference to the result of the close.
    Status write_file(const char* path, const std::string& d, const std::string& r) {
        File* f = qtest::or_null(vl_open(vol, path));
        if (!f) return Status::failure("cannot open", ENOENT);
        Result<long> written = vl_write(f, d.data(), d.size());
        if (written.ok() && vl_setfork(f, 1).ok()) written = vl_write(f, r.data(), r.size());
        Status closed = vl_close(f);
        return written.ok() ? closed : written.status();
    }
    // Replaces :Old by :New holding d as one operation, kept when keep:
    // the write's outcome.
    Status replace(const std::string& d, bool keep) {
        Status s = vl_begin_operation(vol);
        if (s.ok()) s = vl_delete(vol, ":Old");
        if (s.ok()) s = vl_create(vol, ":New", "BINA", "????");
        if (s.ok()) s = write_file(":New", d, "");
        Status ended = vl_end_operation(vol, s.ok() && keep);
        return s.ok() ? ended : s;
    }
    std::string read_all(const char* path, int fork) {
        File* f = qtest::or_null(vl_open(vol, path));
        if (!f) return "<open failed>";
        static_cast<void>(vl_setfork(f, fork));
        // Reads with one call. 600 blocks are more than the largest fork read through here, which
        // has 130.
        std::string out(600 * 512, '\0');
        long n = qtest::count(vl_read(f, out.data(), out.size()));
        static_cast<void>(vl_close(f));
        return n < 0 ? "<read failed>" : out.substr(0, static_cast<size_t>(n));
    }
};

// The forks fit in the free blocks and the old file's to the last block.
TEST_F(ReplacementTest, FitsCountsTheOldFilesBlocksAndBothForks) {
    fill();
    const uint64_t all = (old_blocks + room) * 512;
    // Each fork is rounded up to whole blocks on its own. {all - 1, 1} adds up to 130 blocks of
    // bytes but needs 130 + 1 blocks, and {all / 2 + 1, all / 2} needs 66 + 65, so neither fits.
    const struct {
        uint64_t data, rsrc;
        bool fits;
    } rows[] = {
        {all, 0, true},          {all + 1, 0, false},           {all - 512, 512, true},
        {all - 512, 513, false}, {all - 1, 1, false},           {0, 0, true},
        {0, all, true},          {all / 2 + 1, all / 2, false},
    };
    for (const auto& row : rows) {
        Result<bool> fits = vl_replacement_fits(vol, ":Old", row.data, row.rsrc);
        ASSERT_TRUE(fits.ok()) << fits.status().located_message();
        EXPECT_EQ(*fits, row.fits) << row.data << " + " << row.rsrc;
    }
    ASSERT_EQ(qtest::outcome(vl_mkdir(vol, ":Dir")), "ok");
    EXPECT_EQ(vl_replacement_fits(vol, ":Dir", 1, 0).status().error(), EISDIR);
    EXPECT_EQ(vl_replacement_fits(vol, ":Missing", 1, 0).status().error(), ENOENT);
    DirEntry ent;
    ASSERT_EQ(qtest::outcome(vl_stat(vol, ":Old", &ent)), "ok");
    ent.flags |= ENTRY_LOCKED;
    ASSERT_EQ(qtest::outcome(vl_setattr(vol, ":Old", &ent)), "ok");
    // The variant that takes a directory id and a name; 2 is the root. A locked file cannot be
    // replaced, so the answer is a failure and not a count.
    EXPECT_STREQ(vl_replacement_fits_in(vol, 2, "Old", 1, 0).status().message(), "file is locked");
    ent.flags &= ~ENTRY_LOCKED;
    ASSERT_EQ(qtest::outcome(vl_setattr(vol, ":Old", &ent)), "ok");
}

// Out of free blocks, an operation takes back those it freed itself, and an
// undo gives the old file back whole; what an earlier operation freed waits
// for the write-out.
TEST_F(ReplacementTest, AnOperationOutOfFreeBlocksTakesBackWhatItFreed) {
    fill();
    // 130 blocks, the 10 free ones and all 120 of :Old, so the write can succeed only by reusing
    // blocks freed within the same operation.
    const std::string bigger = pattern((old_blocks + room) * 512, 23);
    ASSERT_EQ(qtest::outcome(replace(bigger, false)), "ok");
    EXPECT_TRUE(read_all(":Old", 0) == data);
    EXPECT_TRUE(read_all(":Old", 1) == rsrc);
    DirEntry ent;
    EXPECT_EQ(vl_stat(vol, ":New", &ent).error(), ENOENT);
    EXPECT_EQ(vol->mdb.drFreeBks, room);

    ASSERT_EQ(qtest::outcome(replace(bigger, true)), "ok");
    EXPECT_EQ(vol->mdb.drFreeBks, 0u);
    ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    vol = qtest::or_null(vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READWRITE));
    ASSERT_NE(vol, nullptr);
    EXPECT_TRUE(read_all(":New", 0) == bigger);
    EXPECT_EQ(vl_stat(vol, ":Old", &ent).error(), ENOENT);

    // The deletion of :Fill, kept, frees nothing for the next operation yet.
    ASSERT_EQ(qtest::outcome(vl_begin_operation(vol)), "ok");
    ASSERT_EQ(qtest::outcome(vl_delete(vol, ":Fill")), "ok");
    ASSERT_EQ(qtest::outcome(vl_end_operation(vol, 1)), "ok");
    ASSERT_EQ(qtest::outcome(vl_begin_operation(vol)), "ok");
    ASSERT_EQ(qtest::outcome(vl_create(vol, ":Late", "BINA", "????")), "ok");
    // No block is free, and those of :Fill were given up by an operation that has already ended,
    // so even one byte finds no room before a write-out.
    EXPECT_EQ(qtest::outcome(write_file(":Late", "x", "")),
              "volume full|" + std::to_string(ENOSPC));
    ASSERT_EQ(qtest::outcome(vl_end_operation(vol, 0)), "ok");
}

// A catalog short of free nodes grows by a clump before the new file's
// record goes in: counted, and at the boundary the replacement does what
// the count says.
TEST_F(ReplacementTest, TheCatalogsGrowthCounts) {
    // A reference into the mounted tree, so the loop condition follows the header as entries are
    // added.
    const BTHdrRec& h = vol->catalog_tree.hdr;
    for (int i = 0; h.bthFree >= h.bthDepth + 1u; i++) {
        ASSERT_LT(i, 3000);
        std::string name = ":Entry " + std::to_string(i);
        // Padding to the longest name makes the records large, so the free nodes run out after
        // fewer entries. The number in front keeps the names distinct.
        name.resize(32, '.');  // 31 bytes after the colon
        ASSERT_EQ(qtest::outcome(vl_create(vol, name.c_str(), "TEXT", "ttxt")), "ok");
    }
    fill();
    const uint32_t clump = vol->catalog_tree.file.clump / vol->mdb.drAlBlkSiz;
    // The growth must not fit in the free blocks alone; otherwise it would not depend on the
    // blocks of :Old.
    ASSERT_GT(clump, room);
    const uint64_t all = (old_blocks + room) * 512, growth = clump * 512;
    EXPECT_FALSE(*vl_replacement_fits(vol, ":Old", all, 0));
    EXPECT_TRUE(*vl_replacement_fits(vol, ":Old", all - growth, 0));
    // Fails as the count foretold, and the operation is undone, so :Old must still be whole for
    // the second, smaller replacement.
    EXPECT_EQ(qtest::outcome(replace(pattern(all, 24), true)),
              "volume full|" + std::to_string(ENOSPC));
    EXPECT_TRUE(read_all(":Old", 0) == data);
    const std::string fitting = pattern(all - growth, 25);
    ASSERT_EQ(qtest::outcome(replace(fitting, true)), "ok");
    EXPECT_TRUE(read_all(":New", 0) == fitting);
}

TEST(FileSpeed, LargeSequentialCopy) {
    qtest::UnmountAll guard;
    qtest::FormattedImage img(300000);
    Volume* vol = qtest::or_null(
        vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READWRITE_WANTED));
    ASSERT_NE(vol, nullptr);
    ASSERT_EQ(qtest::outcome(vl_create(vol, "big", "BINA", "????")), "ok");
    File* f = qtest::or_null(vl_open(vol, "big"));
    std::string chunk = pattern(65536, 9);
    for (int i = 0; i < 1024; ++i) {
        // Marks the chunk with its number modulo 256, so a chunk read from a nearby wrong place
        // does not compare equal. The 1024 chunks make 64 MiB.
        chunk[0] = char(i);
        ASSERT_EQ(qtest::count(vl_write(f, chunk.data(), chunk.size())), 65536) << i;
    }
    ASSERT_EQ(qtest::outcome(vl_close(f)), "ok");
    ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    // A new mount makes the reads start from the image and not from anything the writing mount
    // still held. No time limit is asserted.
    vol = qtest::or_null(vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READONLY));
    f = qtest::or_null(vl_open(vol, "big"));
    std::string buf(65536, '\0');
    for (int i = 0; i < 1024; ++i) {
        chunk[0] = char(i);
        ASSERT_EQ(qtest::count(vl_read(f, buf.data(), buf.size())), 65536);
        ASSERT_EQ(buf, chunk) << i;
    }
    static_cast<void>(vl_close(f));
    static_cast<void>(vl_umount(vol));
    EXPECT_VOLUME_CONSISTENT(img.path);
}

}  // namespace

}  // namespace quivane
