// A volume driven through the C++ interface alone: folders and files made,
// both forks written and read back after a remount, entries stated, listed,
// changed, renamed and deleted; and handles that were moved from.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "api/quivane.h"
#include "api_fixture.h"
#include "hfs/volume/fork.h"
#include "support/harness.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

using Names = std::vector<std::string>;

// Puts volumes through whole life cycles: write, close, unmount, then mount again and compare. The
// session, the image path and mount() come from the shared fixture. Handles hang on one another,
// so files and listings are closed before their volume is unmounted, and tests that move the
// session away move it back into the fixture at their end. Some tests step below the interface to
// edit the image's bytes while it is unmounted. Each test ends by checking the image for
// consistency.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    // The i / 251 term keeps the bytes from repeating every 256: with seed 1, byte 0 is 7 and byte
    // 256 is 8. A block read from the wrong place therefore does not pass for the right one.
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
    return s;
}

// Adds nothing to the shared fixture; it gives these tests their suite name.
class VolumeApi : public qtest::ApiVolume {};

TEST_F(VolumeApi, EntriesAndForksRoundTrip) {
    // Different seeds and lengths, so that one fork cannot be taken for the other.
    const std::string data = pattern(100000, 1), rsrc = pattern(3000, 2);
    {
        MountedVolume vol = mount();
        ASSERT_TRUE(vol);
        Result<VolumeInfo> info = vol.info();
        ASSERT_TRUE(info.ok());
        EXPECT_EQ(info->name, "Api");
        EXPECT_FALSE(info->locked);
        EXPECT_EQ(info->files, 0u);
        ASSERT_EQ(qtest::outcome(vol.make_dir(":Docs")), "ok");
        ASSERT_EQ(qtest::outcome(vol.create(":Docs:Note", "TEXT", "ttxt")), "ok");
        Result<OpenFork> file = vol.open(":Docs:Note");
        ASSERT_TRUE(file.ok());
        Result<size_t> n = file->write(qtest::bytes_of(data));
        ASSERT_TRUE(n.ok());
        EXPECT_EQ(*n, data.size());
        // The same handle goes on to the resource fork; its write starts at the beginning of that
        // fork, not at the data fork's position.
        ASSERT_EQ(qtest::outcome(file->select(Fork::resource)), "ok");
        EXPECT_EQ(file->fork(), Fork::resource);
        n = file->write(qtest::bytes_of(rsrc));
        ASSERT_TRUE(n.ok());
        EXPECT_EQ(*n, rsrc.size());
        // close() and unmount() are called on rvalues: they use the handle up and return the
        // outcome, which a destructor could not.
        ASSERT_EQ(qtest::outcome(std::move(*file).close()), "ok");
        ASSERT_EQ(qtest::outcome(std::move(vol).unmount()), "ok");
    }

    // A fresh mount, so what follows is read back from the image and not from what the first mount
    // held in memory.
    MountedVolume vol = mount();
    ASSERT_TRUE(vol);
    Result<Entry> docs = vol.stat(":Docs");
    ASSERT_TRUE(docs.ok());
    EXPECT_TRUE(docs->is_folder());
    EXPECT_EQ(docs->parent, 2u);
    // The valence counts the entries directly in the folder, here the one file.
    EXPECT_EQ(docs->valence, 1);
    // The folder's ID and a bare name must find the same entry as a path would.
    Result<Entry> note = vol.stat(docs->id, "Note");
    ASSERT_TRUE(note.ok());
    EXPECT_FALSE(note->is_folder());
    EXPECT_EQ(note->name, "Note");
    EXPECT_EQ(note->parent, docs->id);
    EXPECT_EQ(note->data_size, data.size());
    EXPECT_EQ(note->resource_size, rsrc.size());
    EXPECT_EQ(note->type, FourCC("TEXT"));
    EXPECT_EQ(note->creator, FourCC("ttxt"));
    // The file lies in Docs and still counts, so the number covers more than the root folder.
    EXPECT_EQ(vol.info()->files, 1u);

    Result<OpenFork> file = vol.open(docs->id, "Note");
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(qtest::read_rest(*file), data);
    // The seek follows a read to the end, and lands at 100000 - 10 = 99990.
    Result<uint64_t> at = file->seek(-10, SeekFrom::end);
    ASSERT_TRUE(at.ok());
    EXPECT_EQ(*at, data.size() - 10);
    EXPECT_EQ(qtest::read_rest(*file), data.substr(data.size() - 10));
    ASSERT_EQ(qtest::outcome(file->select(Fork::resource)), "ok");
    EXPECT_EQ(qtest::read_rest(*file), rsrc);
    Result<Entry> open_entry = file->stat();
    ASSERT_TRUE(open_entry.ok());
    // The entry seen through the open file is the one found by name.
    EXPECT_EQ(open_entry->id, note->id);
    ASSERT_EQ(qtest::outcome(std::move(*file).close()), "ok");

    EXPECT_EQ(qtest::names_of(vol.list(":Docs")), Names{"Note"});
    EXPECT_EQ(qtest::names_of(vol.list(docs->id)), Names{"Note"});

    // The attributes go back as changed, and only those.
    Entry changed = *note;
    // The change starts from a copy of the entry as read, so fields left alone go back with their
    // old values.
    changed.type = FourCC("APPL");
    // Setting the bit with |= keeps the other Finder flags.
    changed.finder_flags |= 0x4000;
    changed.locked = true;
    ASSERT_EQ(qtest::outcome(vol.set_attributes(":Docs:Note", changed)), "ok");
    Result<Entry> again = vol.stat(":Docs:Note");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->type, FourCC("APPL"));
    EXPECT_EQ(again->creator, FourCC("ttxt"));
    EXPECT_EQ(again->finder_flags & 0x4000, 0x4000);
    EXPECT_TRUE(again->locked);
    EXPECT_EQ(again->data_size, data.size());
    // The lock just stored must stop the removal. It is cleared next, this time by folder ID and
    // name, or the removal further down would be refused as well.
    EXPECT_EQ(qtest::outcome(vol.remove(":Docs:Note")), "file is locked|1");
    changed.locked = false;
    ASSERT_EQ(qtest::outcome(vol.set_attributes(docs->id, "Note", changed)), "ok");

    ASSERT_EQ(qtest::outcome(vol.change_dir(":Docs")), "ok");
    EXPECT_EQ(vol.cwd(), docs->id);
    Result<FolderThread> thread = vol.folder_thread(docs->id);
    ASSERT_TRUE(thread.ok());
    EXPECT_EQ(thread->parent, 2u);
    EXPECT_EQ(thread->name, "Docs");
    // Names without a colon are looked up in the working folder, which is now Docs.
    ASSERT_EQ(qtest::outcome(vol.rename("Note", "Renamed")), "ok");
    EXPECT_EQ(vol.stat(":Docs:Note").status().error(), ENOENT);
    // The ID stays with the file when its name changes.
    EXPECT_EQ(vol.stat("Renamed")->id, note->id);

    ASSERT_EQ(qtest::outcome(vol.remove("Renamed")), "ok");
    // Back to the root first, because ":Docs" is resolved from the working folder. The folder is
    // also empty by now, as remove_dir() needs it to be.
    ASSERT_EQ(qtest::outcome(vol.set_cwd(2)), "ok");
    ASSERT_EQ(qtest::outcome(vol.remove_dir(":Docs")), "ok");
    EXPECT_EQ(qtest::names_of(vol.list(":")), Names{});
    EXPECT_EQ(vol.info()->files, 0u);
    ASSERT_EQ(qtest::outcome(std::move(vol).unmount()), "ok");
    EXPECT_VOLUME_CONSISTENT(image);
}

// A moved-from handle owns nothing: its calls fail and its destruction
// does nothing, while the handle it moved to goes on working.
TEST_F(VolumeApi, MovedFromHandlesAreInert) {
    MountedVolume first = mount();
    ASSERT_TRUE(first);
    ASSERT_EQ(qtest::outcome(first.create(":File", "TEXT", "ttxt")), "ok");
    MountedVolume vol;
    {
        // Two moves in a row, one constructing and one assigning, take the mount from first
        // through moved to vol.
        MountedVolume moved = std::move(first);
        vol = std::move(moved);
    }  // moved, empty again, did not unmount
    EXPECT_FALSE(first);
    // An empty volume handle answers EINVAL, where empty file and listing handles answer EBADF.
    EXPECT_EQ(first.stat(":File").status().error(), EINVAL);
    EXPECT_FALSE(first.info().ok());
    // A null reason does not mean that the volume can be written; an empty handle gives null too.
    EXPECT_EQ(first.readonly_reason(), nullptr);
    EXPECT_FALSE(first.is_medium(image.c_str()));
    EXPECT_TRUE(vol.is_medium(image.c_str()));
    // Unmounting the empty handle fails and leaves the real mount alone, as the stat through vol
    // shows.
    EXPECT_FALSE(std::move(first).unmount().ok());
    ASSERT_TRUE(vol.stat(":File").ok());

    Result<OpenFork> opened = vol.open(":File");
    ASSERT_TRUE(opened.ok());
    // The Result still counts as ok after this; it is the OpenFork inside that is now empty. That
    // is why the calls below can still go through opened.
    OpenFork file = std::move(*opened);
    EXPECT_FALSE(*opened);
    std::vector<std::byte> buffer(8);
    EXPECT_EQ(opened->read(buffer).status().error(), EBADF);
    EXPECT_EQ(opened->write(qtest::bytes_of("x")).status().error(), EBADF);
    EXPECT_EQ(opened->seek(0, SeekFrom::start).status().error(), EBADF);
    EXPECT_EQ(opened->stat().status().error(), EBADF);
    EXPECT_EQ(std::move(*opened).close().error(), EBADF);
    // The handle moved to keeps working after the calls on the empty one, the close among them.
    ASSERT_TRUE(file.write(qtest::bytes_of("kept")).ok());

    Result<DirListing> listed = vol.list(":");
    ASSERT_TRUE(listed.ok());
    DirListing listing = std::move(*listed);
    Entry entry;
    EXPECT_EQ(listed->next(entry).status().error(), EBADF);
    // The listing had not been read before the move, so its first entry is still to come.
    Result<bool> next = listing.next(entry);
    ASSERT_TRUE(next.ok() && *next);
    EXPECT_EQ(entry.name, "File");

    Result<VolumeOperation> begun = vol.begin_operation();
    ASSERT_TRUE(begun.ok());
    VolumeOperation op = std::move(*begun);
    EXPECT_FALSE(begun->open());
    EXPECT_FALSE(std::move(*begun).commit().ok());
    EXPECT_TRUE(op.open());
    // Committing ends the operation, so op is no longer open afterwards although it was never
    // moved to another handle.
    ASSERT_EQ(qtest::outcome(std::move(op).commit()), "ok");
    EXPECT_FALSE(op.open());

    // The session moves while a volume, a file and a listing are open. They must go on working,
    // and the new owner must still find the volume by its name.
    MountSession other = std::move(session);
    EXPECT_FALSE(session);
    EXPECT_FALSE(session.mount(image.c_str(), 0, MountAccess::read_only).ok());
    EXPECT_FALSE(session.format(image.c_str(), 0, "Gone").ok());
    EXPECT_TRUE(other.volume_named("Api"));

    // File and listing are closed before the volume they belong to is unmounted.
    ASSERT_EQ(qtest::outcome(std::move(file).close()), "ok");
    listing.close();
    ASSERT_EQ(qtest::outcome(std::move(vol).unmount()), "ok");
    EXPECT_VOLUME_CONSISTENT(image);
    // Gives the fixture's member a live session again in place of the emptied one.
    session = std::move(other);
}

// The journal directory's source is asked once, at the first mount, by
// the session it moved to, and not at all by a run that mounts nothing or
// was given the directory itself afterwards.
TEST_F(VolumeApi, JournalDirIsAskedForAtTheFirstMountOnly) {
    int asked = 0;
    // The lambda counts its calls in a local variable, so the test sees exactly when the session
    // asks.
    session.journal_dir_from([&asked] {
        ++asked;
        return std::string();
    });
    MountSession moved = std::move(session);
    // Neither setting the source nor moving the session calls it.
    EXPECT_EQ(asked, 0);
    // The second round shows that the answer is kept: the count is still 1 after another mount.
    for (int mounts = 0; mounts < 2; mounts++) {
        Result<MountedVolume> vol = moved.mount(image.c_str(), 0, MountAccess::read_write);
        ASSERT_EQ(qtest::outcome(vol.status()), "ok");
        ASSERT_EQ(qtest::outcome(std::move(*vol).unmount()), "ok");
        EXPECT_EQ(asked, 1) << mounts;
    }
    Result<MountSession> other = MountSession::begin();
    ASSERT_TRUE(other.ok());
    other->journal_dir_from([&asked] {
        ++asked;
        return std::string();
    });
    // Setting the directory after the source takes the source's place, so this session's mount
    // leaves the count at 1.
    other->set_journal_dir("");
    Result<MountedVolume> vol = other->mount(image.c_str(), 0, MountAccess::read_write);
    ASSERT_EQ(qtest::outcome(vol.status()), "ok");
    ASSERT_EQ(qtest::outcome(std::move(*vol).unmount()), "ok");
    EXPECT_EQ(asked, 1);
    EXPECT_VOLUME_CONSISTENT(image);
    session = std::move(moved);
}

// A hook set on the session is called through the session it moved to:
// a volume whose bitmap marks a file's blocks free (and counts them free)
// tells the bitmap repair hook when it next allocates.
TEST_F(VolumeApi, HooksAreCalledAfterTheSessionMoves) {
    const std::string old = pattern(20000, 3);
    uint32_t first_block = 0, blocks = 0;
    {
        MountedVolume vol = mount();
        ASSERT_EQ(qtest::outcome(vol.create(":Old", "TEXT", "ttxt")), "ok");
        Result<OpenFork> file = vol.open(":Old");
        ASSERT_TRUE(file.ok());
        ASSERT_TRUE(file->write(qtest::bytes_of(old)).ok());
        ASSERT_EQ(qtest::outcome(std::move(*file).close()), "ok");
        // The file is closed after writing and opened again before its extent is taken from the
        // catalog record.
        file = vol.open(":Old");
        ASSERT_TRUE(file.ok());
        // The first extent gives the run's first allocation block and its length, which is what
        // the damage below needs.
        const ExtDescriptor run = file->raw()->cat.file.filExtRec[0];
        first_block = run.xdrStABN;
        blocks = run.xdrNumABlks;
        ASSERT_EQ(qtest::outcome(std::move(*file).close()), "ok");
        // The volume must be unmounted before its bytes are edited, or the mount could write over
        // the edit.
        ASSERT_EQ(qtest::outcome(std::move(vol).unmount()), "ok");
    }
    // drVBMSt at 14 and drFreeBks at 34 of the master directory block.
    std::string bytes = qtest::read_file(image);
    auto word = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at]) << 8 |
                                     static_cast<unsigned char>(bytes[at + 1]));
    };
    // The bitmap's place is stored in 512-byte blocks, hence the factor.
    const size_t bitmap_at = word(1024 + 14) * 512u;
    // Clears one bit for each block of the run, counting from the highest bit: block 10 is mask
    // 0x20 in byte 1.
    for (uint32_t n = first_block; n < first_block + blocks; n++)
        bytes[bitmap_at + n / 8] = static_cast<char>(bytes[bitmap_at + n / 8] & ~(0x80 >> (n % 8)));
    // The free count rises by the same number, so it agrees with the bitmap and only the file's
    // extents contradict the two.
    const uint32_t free_blocks = word(1024 + 34) + blocks;
    bytes[1024 + 34] = static_cast<char>(free_blocks >> 8);
    bytes[1024 + 35] = static_cast<char>(free_blocks);
    qtest::write_file(image, bytes);

    std::vector<std::string> told;
    // Each call adds one string, so both the number of calls and their arguments can be compared
    // later.
    session.on_bitmap_repair([&](const char* path, uint32_t n) {
        told.push_back(std::string(path) + " " + std::to_string(n));
    });
    // The hook is set before the move, so it has to travel with the session to be called at all.
    MountSession moved = std::move(session);
    {
        Result<MountedVolume> vol = moved.mount(image.c_str(), 0, MountAccess::read_write);
        ASSERT_TRUE(vol.ok());
        ASSERT_EQ(qtest::outcome(vol->create(":New", "TEXT", "ttxt")), "ok");
        Result<OpenFork> file = vol->open(":New");
        ASSERT_TRUE(file.ok());
        // This write needs new blocks, and the old file's look free to the bitmap.
        ASSERT_TRUE(file->write(qtest::bytes_of(pattern(30000, 4))).ok());
        ASSERT_EQ(qtest::outcome(std::move(*file).close()), "ok");
        // Exactly one report is expected, naming the image and the number of blocks that were
        // wrongly free.
        EXPECT_EQ(told, std::vector<std::string>{image + " " + std::to_string(blocks)});
        Result<OpenFork> kept = vol->open(":Old");
        ASSERT_TRUE(kept.ok());
        // The point of the repair: the new file must not have been given the old file's blocks.
        EXPECT_EQ(qtest::read_rest(*kept), old);
        ASSERT_EQ(qtest::outcome(std::move(*kept).close()), "ok");
        ASSERT_EQ(qtest::outcome(std::move(*vol).unmount()), "ok");
    }
    EXPECT_VOLUME_CONSISTENT(image);
    session = std::move(moved);
}

}  // namespace

}  // namespace quivane

namespace quivane {

namespace {

// The exact rename by folder ID and name: never into a folder the new name
// names, an entry there already refused unless only the case changes, and
// the folder removed by its ID and name.
TEST_F(VolumeApi, RenamesToAnExactNameAndRemovesAFolderByItsId) {
    MountedVolume vol = mount();
    ASSERT_TRUE(vol);
    // The order matters: B must exist before Inner can be made in it.
    for (const char* folder : {":A", ":B", ":B:Inner"})
        ASSERT_EQ(qtest::outcome(vol.make_dir(folder)), "ok");
    for (const char* file : {":A:one", ":A:two", ":B:x/y"})
        ASSERT_EQ(qtest::outcome(vol.create(file, FourCC("TEXT"), FourCC("ttxt"))), "ok");
    // The IDs are taken once and stay good, since renaming the files in these folders does not
    // change them.
    const uint32_t a = vol.stat(":A")->id, b = vol.stat(":B")->id, root = 2;
    // One character more than the 31 that an HFS name can have.
    const std::string too_long(32, 'n');
    struct Row {
        uint32_t from;
        const char* name;
        uint32_t to;
        const char* new_name;
        int error;  // 0: done
    };
    // The rows are run in order and build on one another: the fourth moves "ONE", a name that
    // exists only once the third has changed the case.
    const Row rows[] = {
        {a, "one", b, "Inner", EEXIST},  // a folder of that name is no target
        {a, "one", a, "two", EEXIST},    // nor is a file
        {a, "one", a, "ONE", 0},         // the case alone changes
        {a, "ONE", b, "moved", 0},       // into another folder
        {b, "x/y", root, "x/y", 0},      // '/' is a character like another
        {a, "missing", b, "m", ENOENT}, {b, "Inner", b, too_long.c_str(), ENAMETOOLONG},
    };
    // A successful status has error 0, so one comparison serves both the renames that are done and
    // those refused.
    for (const Row& row : rows)
        EXPECT_EQ(vol.rename(row.from, row.name, row.to, row.new_name).error(), row.error)
            << row.name << " -> " << row.new_name;
    ASSERT_TRUE(vol.stat(b, "moved").ok());
    EXPECT_EQ(vol.stat(b, "moved")->name, "moved");
    EXPECT_TRUE(vol.stat(root, "x/y").ok());
    // Inner is still there under its name and empty, because the renames onto it and of it were
    // both refused.
    EXPECT_EQ(qtest::outcome(vol.remove_dir(b, "Inner")), "ok");
    // "two" is a file that the refused rename left in place, so removing it as a folder gives
    // ENOTDIR.
    EXPECT_EQ(vol.remove_dir(a, "two").error(), ENOTDIR);
    // B has lost Inner and x/y but still holds "moved", so it cannot be removed.
    EXPECT_EQ(vol.remove_dir(root, "B").error(), ENOTEMPTY);
    EXPECT_EQ(qtest::outcome(std::move(vol).unmount()), "ok");
    EXPECT_VOLUME_CONSISTENT(image);
}

}  // namespace

}  // namespace quivane
