// The directory and catalog-entry interface: current directory, listings,
// attributes, creating and removing, deleting, renaming and moving.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hfs/library.h"
#include "hfs/volume/volume.h"
#include "library_fixture.h"
#include "support/library_session.h"
#include "support/outcome.h"

namespace quivane {

namespace {

// Renders an expected failure as message, bar and errno, with a null message written as "(null)",
// so state_of("empty path", ENOENT) starts with "empty path|". The error tables compare it with
// the text of qtest::outcome, so both must keep the same format.
std::string state_of(const char* message, int err) {
    return std::string(message ? message : "(null)") + "|" + std::to_string(err);
}

// Root "Vol": dirs a (16) and a:sub (17), files a:f (18) and g (19).
class DirTest : public ::testing::Test {
   protected:
    // Members are destroyed in reverse order of declaration, so guard goes after img.
    qtest::UnmountAll guard;
    qtest::FormattedImage img{2880, "Vol"};
    // Null until SetUp mounts the image. A test that mounts again must store the new pointer here,
    // because TearDown and the helpers below work through it.
    Volume* vol = nullptr;

    // The order of creation fixes the ids 16 to 19, which many tests use as bare numbers. An entry
    // added before or between these would shift them. ASSERT stops the set-up at the first
    // failure, so no test body runs on a half-built tree.
    void SetUp() override {
        vol = qtest::or_null(
            vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READWRITE_WANTED));
        ASSERT_NE(vol, nullptr);
        ASSERT_EQ(qtest::outcome(vl_mkdir(vol, "a")), "ok");
        ASSERT_EQ(qtest::outcome(vl_mkdir(vol, ":a:sub")), "ok");
        ASSERT_EQ(qtest::outcome(vl_create(vol, ":a:f", "TEXT", "ttxt")), "ok");
        ASSERT_EQ(qtest::outcome(vl_create(vol, "g", "TEXT", "ttxt")), "ok");
    }
    void TearDown() override {
        // Some tests unmount the volume themselves, so unmounting here depends on whether it is
        // still mounted.
        if (volume_mounted()) {
            EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
        }
        // Runs for each DirTest once the volume is unmounted, so every test also checks that its
        // changes left a well-formed image.
        EXPECT_VOLUME_CONSISTENT(img.path);
    }
    // Looks the volume up by the name "Vol" and only compares pointers, so it can be asked after
    // vol was unmounted. A test that renames the volume is no longer found here and has to unmount
    // it itself.
    bool volume_mounted() { return vl_getvol(qtest::library_session(), "Vol") == vol; }

    // Flattens a listing into one string: directories get "/ ", files a space, and a clean end
    // adds ".". The starting root gives "a/ g ." and an empty directory just ".". A failed open or
    // read puts its outcome in angle brackets, so an error can't pass for a short listing.
    std::string list(const char* path) {
        Result<Dir*> d = vl_opendir(vol, path);
        if (!d.ok()) return "<" + qtest::outcome(d.status()) + ">";
        std::string out;
        DirEntry ent;
        std::string next;
        // The outcome text has three cases: "true" means ent was filled, "false" means the end,
        // and anything else is an error. The last text is kept in next to choose the ending below.
        while ((next = qtest::outcome(vl_readdir(*d, &ent))) == "true")
            out += std::string(ent.name) + (ent.flags & ENTRY_DIRECTORY ? "/ " : " ");
        out += next == "false" ? "." : "<" + next + ">";
        vl_closedir(*d);
        return out;
    }
    // EXPECT records a failure but lets the test go on, so ent starts zeroed to give the caller
    // defined fields to compare.
    DirEntry stat(const char* path) {
        DirEntry ent{};
        EXPECT_EQ(qtest::outcome(vl_stat(vol, path, &ent)), "ok") << path;
        return ent;
    }
};

// The names are created out of order and in mixed case. The expected order ignores case: plain
// byte order would put Beta and Zeta ahead of alpha. The file deep lies one level down and must
// not show in the listing of a.
TEST_F(DirTest, ListsOnlyTheDirectorysOwnEntriesInNameOrder) {
    for (const char* name : {":a:Zeta", ":a:alpha", ":a:Beta", ":a:sub:deep"}) {
        ASSERT_EQ(qtest::outcome(vl_create(vol, name, "TEXT", "ttxt")), "ok");
    }
    EXPECT_EQ(list(":a"), "alpha Beta f sub/ Zeta .");
    EXPECT_EQ(list(":a:sub"), "deep .");
    EXPECT_EQ(list(":"), "a/ g .");
    ASSERT_EQ(qtest::outcome(vl_mkdir(vol, "empty")), "ok");
    EXPECT_EQ(list("empty"), ".");
    Dir* d = qtest::or_null(vl_opendir(vol, "empty"));
    DirEntry ent;
    // Reading past the end is repeatable: the second call must answer "false" again, not fail or
    // start over.
    EXPECT_EQ(qtest::outcome(vl_readdir(d, &ent)), "false");
    EXPECT_EQ(qtest::outcome(vl_readdir(d, &ent)), "false");
    vl_closedir(d);
    EXPECT_EQ(vl_opendir(vol, "g").status().error(), ENOTDIR);
    EXPECT_EQ(vl_opendir(vol, "nothing").status().error(), ENOENT);
}

// Enough entries that the listing has to cross from one catalog leaf to the next without losing or
// repeating any.
TEST_F(DirTest, ListingSpansManyLeaves) {
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) {
        char name[32];
        // Zero padding makes name order equal creation order, n0000 to n0299, so the loop below
        // can work out each expected name from its counter alone.
        std::snprintf(name, sizeof name, ":a:sub:n%04d", i);
        ASSERT_EQ(qtest::outcome(vl_create(vol, name, "TEXT", "ttxt")), "ok") << name;
    }
    Dir* d = qtest::or_null(vl_opendir(vol, ":a:sub"));
    DirEntry ent;
    int count = 0;
    while (qtest::outcome(vl_readdir(d, &ent)) == "true") {
        char expect[32];
        std::snprintf(expect, sizeof expect, "n%04d", count++);
        EXPECT_STREQ(ent.name, expect);
    }
    vl_closedir(d);
    EXPECT_EQ(count, 300);
    // Valence counts the direct children, so it must match the number of entries listed.
    EXPECT_EQ(stat(":a:sub").valence, 300u);
}

TEST_F(DirTest, CurrentDirectory) {
    ASSERT_EQ(qtest::outcome(vl_changedir(vol, ":a:sub")), "ok");
    EXPECT_EQ(vl_getcwd(vol), 17u);
    // From a:sub the doubled colon climbs one level to a, where f is a file, hence ENOTDIR and not
    // ENOENT. Neither failed change may move the current directory, which the walk below then
    // starts from.
    EXPECT_EQ(vl_changedir(vol, "::f").error(), ENOTDIR);
    EXPECT_EQ(vl_changedir(vol, "nothing").error(), ENOENT);
    std::string names;
    uint32_t id = vl_getcwd(vol);
    char name[32];
    // Each vl_dirinfo call writes the directory's name and replaces id with its parent's. The walk
    // goes 17 "sub", 16 "a", 2 "Vol", then 1, the parent of the root, which ends it. Names are put
    // in front, since they arrive from the innermost outwards.
    while (id != 1) {
        ASSERT_EQ(qtest::outcome(vl_dirinfo(vol, &id, name)), "ok");
        names = std::string(name) + ":" + names;
    }
    EXPECT_EQ(names, "Vol:a:sub:");
    EXPECT_EQ(qtest::outcome(vl_setcwd(vol, 2)), "ok");
    EXPECT_EQ(vl_getcwd(vol), 2u);
    // Id 18 is the file a:f. Like the unknown id 999, it must be refused and leave the current
    // directory at 2, as the last check shows.
    EXPECT_FALSE(vl_setcwd(vol, 18).ok()) << "a file";
    EXPECT_EQ(vl_setcwd(vol, 999).error(), ENOENT);
    EXPECT_EQ(vl_getcwd(vol), 2u);
}

TEST_F(DirTest, AttributesOfADirectory) {
    // Looked up as "A" but stored as "a": lookup ignores case, and the entry returns the stored
    // spelling.
    DirEntry ent = stat("A");
    EXPECT_STREQ(ent.name, "a");
    EXPECT_EQ(ent.flags, ENTRY_DIRECTORY);
    EXPECT_EQ(ent.valence, 2u);
    // The rectangle's third and fourth values are bottom and right, and the second value of
    // fdlocation is h. The negative coordinate checks that the sign survives storage.
    ent.rect = {10, 20, 300, 400};
    ent.fdflags = 0x0100;
    ent.fdlocation = {5, -6};
    ent.bkdate = 900000000;
    ASSERT_EQ(qtest::outcome(vl_setattr(vol, "a", &ent)), "ok");
    // Unmounting and mounting again makes the values come back from the image instead of from
    // memory.
    ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    vol = qtest::or_null(
        vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READWRITE_WANTED));
    DirEntry back = stat("a");
    EXPECT_EQ(back.rect.bottom, 300);
    EXPECT_EQ(back.rect.right, 400);
    EXPECT_EQ(back.fdflags, 0x0100);
    EXPECT_EQ(back.fdlocation.h, -6);
    EXPECT_EQ(back.bkdate, 900000000);
    EXPECT_EQ(back.valence, 2u) << "never taken from the entry";
}

// One failing call and its expected text in state_of form. The volume is passed in as an argument,
// so the rows need not capture the fixture, and label names the row when a check fails.
struct ErrorRow {
    const char* label;
    std::function<Status(Volume*)> op;
    std::string error;
};

TEST_F(DirTest, ErrorTable) {
    // All rows run in turn on one volume, so each relies on the earlier ones having changed
    // nothing. The long volume name has 28 characters, one more than the 27 an HFS volume name can
    // hold, although files and directories may use 31.
    const ErrorRow rows[] = {
        {"mkdir existing", [](Volume* v) { return vl_mkdir(v, "Vol:a"); },
         state_of(nullptr, EEXIST)},
        {"mkdir root", [](Volume* v) { return vl_mkdir(v, "Vol:"); }, state_of(nullptr, EEXIST)},
        {"mkdir under missing", [](Volume* v) { return vl_mkdir(v, ":no:x"); },
         state_of(nullptr, ENOENT)},
        {"mkdir beside root", [](Volume* v) { return vl_mkdir(v, "Other:"); },
         state_of(nullptr, EINVAL)},
        {"rmdir full root", [](Volume* v) { return vl_rmdir(v, "Vol:"); },
         state_of(nullptr, ENOTEMPTY)},
        {"rmdir non-empty", [](Volume* v) { return vl_rmdir(v, "a"); },
         state_of(nullptr, ENOTEMPTY)},
        {"rmdir file", [](Volume* v) { return vl_rmdir(v, "g"); }, state_of(nullptr, ENOTDIR)},
        {"rmdir missing", [](Volume* v) { return vl_rmdir(v, "x"); }, state_of(nullptr, ENOENT)},
        {"delete directory", [](Volume* v) { return vl_delete(v, ":a:sub"); },
         state_of(nullptr, EISDIR)},
        {"delete missing", [](Volume* v) { return vl_delete(v, ":a:x"); },
         state_of(nullptr, ENOENT)},
        {"rename onto file", [](Volume* v) { return vl_rename(v, "a", "g"); },
         state_of("can't use destination name", EEXIST)},
        {"move onto taken name", [](Volume* v) { return vl_rename(v, ":a:f", "g"); },
         state_of("can't use destination name", EEXIST)},
        {"bad destination", [](Volume* v) { return vl_rename(v, "g", ":no:g"); },
         state_of("bad destination path", ENOENT)},
        {"above root", [](Volume* v) { return vl_rename(v, "g", "Other:"); },
         state_of("can't move above root directory", EINVAL)},
        {"move root", [](Volume* v) { return vl_rename(v, "Vol:", ":a:"); },
         state_of("can't move root directory", EINVAL)},
        {"inside itself", [](Volume* v) { return vl_rename(v, "a", ":a:sub:new"); },
         state_of("can't move directory inside itself", EINVAL)},
        {"into itself", [](Volume* v) { return vl_rename(v, "a", ":a:sub"); },
         state_of("can't move directory inside itself", EINVAL)},
        {"long volume name",
         [](Volume* v) { return vl_rename(v, "Vol:", "abcdefghijklmnopqrstuvwxyz12:"); },
         state_of(nullptr, ENAMETOOLONG)},
        {"missing source", [](Volume* v) { return vl_rename(v, "x", "y"); },
         state_of(nullptr, ENOENT)},
    };
    for (const ErrorRow& row : rows) EXPECT_EQ(qtest::outcome(row.op(vol)), row.error) << row.label;
    // The tree must look as SetUp left it: a refused call may not leave a partial change behind.
    EXPECT_EQ(list(":a"), "f sub/ .");
    EXPECT_EQ(list(":"), "a/ g .");
}

// Entries addressed by their directory's id reach what the paths reach,
// take names as they are (31 bytes, a colon) and leave the current
// directory where it was.
TEST_F(DirTest, EntriesById) {
    // 31 bytes is the longest name an entry can have. ErrorTableById tries 32 and gets
    // ENAMETOOLONG.
    const std::string longest(31, 'n');
    ASSERT_EQ(qtest::outcome(vl_mkdir_in(vol, 16, "made")), "ok");
    ASSERT_EQ(qtest::outcome(vl_create_in(vol, 16, longest.c_str(), "TEXT", "ttxt")), "ok");
    File* f = qtest::or_null(vl_open_in(vol, 16, longest.c_str()));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(qtest::count(vl_write(f, "data", 4)), 4);
    EXPECT_EQ(qtest::outcome(vl_close(f)), "ok");
    DirEntry ent{};
    ASSERT_EQ(qtest::outcome(vl_stat_in(vol, 16, std::string(31, 'N').c_str(), &ent)), "ok")
        << "names compare without case";
    EXPECT_EQ(std::string(ent.name), longest);
    EXPECT_EQ(ent.parid, 16u);
    EXPECT_EQ(ent.dsize, 4u);
    // The path and the pair of directory id and name must lead to the same catalog entry, which
    // equal ids prove.
    EXPECT_EQ(stat((":a:" + longest).c_str()).cnid, ent.cnid);
    ent.fdflags = 0x0100;
    ASSERT_EQ(qtest::outcome(vl_setattr_in(vol, 16, longest.c_str(), &ent)), "ok");
    EXPECT_EQ(stat((":a:" + longest).c_str()).fdflags, 0x0100);

    // As a path, ":a:sub:x:y" means y inside a directory x, so this file can be reached only by
    // id. It is deleted by id too, which leaves sub empty for the listing below.
    ASSERT_EQ(qtest::outcome(vl_create_in(vol, 17, "x:y", "TEXT", "ttxt")), "ok");
    EXPECT_EQ(qtest::outcome(vl_stat_in(vol, 17, "x:y", &ent)), "ok");
    EXPECT_FALSE(vl_stat(vol, ":a:sub:x:y", &ent).ok()) << "a path splits it";
    ASSERT_EQ(qtest::outcome(vl_delete_in(vol, 17, "x:y")), "ok");

    Dir* d = qtest::or_null(vl_opendir_id(vol, 16));
    ASSERT_NE(d, nullptr);
    std::string names;
    while (qtest::outcome(vl_readdir(d, &ent)) == "true") names += std::string(ent.name) + " ";
    vl_closedir(d);
    EXPECT_EQ(names, "f made " + longest + " sub ");
    EXPECT_EQ(list(":a:sub"), ".");
    ASSERT_EQ(qtest::outcome(vl_delete_in(vol, 16, longest.c_str())), "ok");
    EXPECT_EQ(list(":a"), "f made/ sub/ .");
    EXPECT_EQ(vl_getcwd(vol), 2u);
    // The root still holds just a and g, because everything was made inside 16 and 17.
    EXPECT_EQ(stat(":").valence, 2u);
}

// Our files have no thread, so a file's id names no directory: ENOENT, as
// for an id no entry has (or no longer has).
TEST_F(DirTest, ErrorTableById) {
    // Must come before the table: the "vanished" rows need an id that was once valid and now
    // belongs to nothing.
    ASSERT_EQ(qtest::outcome(vl_rmdir(vol, ":a:sub")), "ok");  // id 17 vanishes
    const std::string too_long(32, 'n');
    // The directory is looked up before the name, so a bad id gives ENOENT whatever the name is.
    // Existing names are tried in the other case, "A" for a and "F" for f, to show that collisions
    // ignore case as well.
    const ErrorRow rows[] = {
        {"list a file", [](Volume* v) { return vl_opendir_id(v, 18).status(); },
         state_of(nullptr, ENOENT)},
        {"list vanished", [](Volume* v) { return vl_opendir_id(v, 17).status(); },
         state_of(nullptr, ENOENT)},
        {"list unknown", [](Volume* v) { return vl_opendir_id(v, 999).status(); },
         state_of(nullptr, ENOENT)},
        {"create in a file", [](Volume* v) { return vl_create_in(v, 18, "x", "TEXT", "ttxt"); },
         state_of(nullptr, ENOENT)},
        {"create in vanished", [](Volume* v) { return vl_create_in(v, 17, "x", "TEXT", "ttxt"); },
         state_of(nullptr, ENOENT)},
        {"mkdir in a file", [](Volume* v) { return vl_mkdir_in(v, 19, "x"); },
         state_of(nullptr, ENOENT)},
        {"mkdir in vanished", [](Volume* v) { return vl_mkdir_in(v, 17, "x"); },
         state_of(nullptr, ENOENT)},
        {"mkdir existing", [](Volume* v) { return vl_mkdir_in(v, 2, "A"); },
         state_of(nullptr, EEXIST)},
        {"stat in a file",
         [](Volume* v) {
             DirEntry e;
             return vl_stat_in(v, 18, "x", &e);
         },
         state_of(nullptr, ENOENT)},
        {"stat in vanished",
         [](Volume* v) {
             DirEntry e;
             return vl_stat_in(v, 17, "x", &e);
         },
         state_of(nullptr, ENOENT)},
        {"stat missing",
         [](Volume* v) {
             DirEntry e;
             return vl_stat_in(v, 16, "x", &e);
         },
         state_of(nullptr, ENOENT)},
        {"stat empty name",
         [](Volume* v) {
             DirEntry e;
             return vl_stat_in(v, 16, "", &e);
         },
         state_of("empty path", ENOENT)},
        {"create 32 bytes",
         [&](Volume* v) { return vl_create_in(v, 16, too_long.c_str(), "TEXT", "ttxt"); },
         state_of(nullptr, ENAMETOOLONG)},
        {"create existing", [](Volume* v) { return vl_create_in(v, 16, "F", "TEXT", "ttxt"); },
         state_of(nullptr, EEXIST)},
        {"create dot", [](Volume* v) { return vl_create_in(v, 16, "..", "TEXT", "ttxt"); },
         state_of("name may not be . or ..", EINVAL)},
        {"open a folder", [](Volume* v) { return vl_open_in(v, 2, "a").status(); },
         state_of(nullptr, EISDIR)},
        {"open in vanished", [](Volume* v) { return vl_open_in(v, 17, "f").status(); },
         state_of(nullptr, ENOENT)},
        {"delete a folder", [](Volume* v) { return vl_delete_in(v, 2, "a"); },
         state_of(nullptr, EISDIR)},
        {"setattr missing",
         [](Volume* v) {
             // Zeroed, unlike the entries in the stat rows, because here the entry is input to the
             // call and not its result.
             DirEntry e{};
             return vl_setattr_in(v, 16, "x", &e);
         },
         state_of(nullptr, ENOENT)},
    };
    for (const ErrorRow& row : rows) EXPECT_EQ(qtest::outcome(row.op(vol)), row.error) << row.label;
    EXPECT_EQ(list(":a"), "f .");
    EXPECT_EQ(list(":"), "a/ g .");
}

TEST_F(DirTest, RenameInPlace) {
    // Old and new name are equal when case is ignored, so the entry meets itself at the
    // destination. That must not count as a name already taken, and the new spelling must be
    // stored.
    ASSERT_EQ(qtest::outcome(vl_rename(vol, "g", "G")), "ok");
    EXPECT_STREQ(stat("g").name, "G");
    // The snapshot is taken after unmounting, so the file holds all earlier changes. The
    // comparison below then covers mounting, two renames without effect and unmounting, none of
    // which may alter a byte.
    ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    std::string image = qtest::read_file(img.path);
    vol = qtest::or_null(
        vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READWRITE_WANTED));
    ASSERT_EQ(qtest::outcome(vl_rename(vol, "G", "G")), "ok");
    ASSERT_EQ(qtest::outcome(vl_rename(vol, ":a", ":A:")), "ok")
        << "a trailing colon keeps the stored name";
    ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    EXPECT_EQ(qtest::read_file(img.path), image) << "nothing to do writes nothing";
    vol = qtest::or_null(
        vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READWRITE_WANTED));

    DirEntry before = stat("a");
    ASSERT_EQ(qtest::outcome(vl_rename(vol, "a", "Renamed")), "ok");
    DirEntry after = stat("renamed");
    EXPECT_STREQ(after.name, "Renamed");
    // A rename keeps the entry's identity: same id and same modification date.
    EXPECT_EQ(after.cnid, before.cnid);
    EXPECT_EQ(after.mddate, before.mddate);
    EXPECT_EQ(list(":Renamed"), "f sub/ .");
    ASSERT_EQ(qtest::outcome(vl_changedir(vol, ":Renamed:sub")), "ok");
    uint32_t id = vl_getcwd(vol);
    char name[32];
    // The first call reports sub and moves id on to its parent. The second therefore reports the
    // renamed directory, reached by id and not by path.
    ASSERT_EQ(qtest::outcome(vl_dirinfo(vol, &id, name)), "ok");
    ASSERT_EQ(qtest::outcome(vl_dirinfo(vol, &id, name)), "ok");
    EXPECT_STREQ(name, "Renamed") << "the thread follows the new name";
    // Renaming the root renames the volume, so the new name must show in the volume's information,
    // in the root's own entry and in the lookup by name, which ignores case.
    ASSERT_EQ(qtest::outcome(vl_rename(vol, "Vol:", "New Name:")), "ok");
    VolumeEntry ve;
    static_cast<void>(vl_vstat(vol, &ve));
    EXPECT_STREQ(ve.name, "New Name");
    EXPECT_STREQ(stat("New Name:").name, "New Name");
    EXPECT_EQ(vl_getvol(qtest::library_session(), "new name"), vol);
    // Unmounted here because TearDown looks for "Vol" and would not find the volume under its new
    // name.
    ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    // The HFS master directory block starts at byte 1024 and holds the volume name at offset 36 as
    // a length byte and the characters: 8, then "New Name", 9 bytes in all.
    EXPECT_EQ(qtest::read_bytes(img.path, 1024 + 36, 9), std::string("\x08New Name", 9));
}

TEST_F(DirTest, MovesKeepValencesAndRootCounts) {
    // drNmFls counts only files directly in the root, here just g. It goes from 1 to 0 when g
    // moves into sub, and back to 1 when f arrives as "moved".
    uint16_t rootfiles = vol->mdb.drNmFls;
    ASSERT_EQ(qtest::outcome(vl_rename(vol, "g", ":a:sub")), "ok")
        << "onto a directory: into it, same name";
    EXPECT_EQ(list(":a:sub"), "g .");
    EXPECT_EQ(stat(":a:sub").valence, 1u);
    EXPECT_EQ(stat("Vol:").valence, 1u);
    EXPECT_EQ(vol->mdb.drNmFls, rootfiles - 1);
    // Moves and renames in one call: the destination does not exist yet, so its last part becomes
    // the new name.
    ASSERT_EQ(qtest::outcome(vl_rename(vol, ":a:f", "Vol:moved")), "ok");
    EXPECT_EQ(list(":"), "a/ moved .");
    EXPECT_EQ(stat("a").valence, 1u);
    EXPECT_EQ(vol->mdb.drNmFls, rootfiles);
    ASSERT_EQ(qtest::outcome(vl_rename(vol, ":a:sub", "Vol:")), "ok")
        << "a directory into the root";
    EXPECT_EQ(list(":"), "a/ moved sub/ .");
    EXPECT_EQ(stat("a").valence, 0u);
    EXPECT_EQ(stat("sub").parid, 2u);
    // Allowed only now: both children of a have moved away, taking its valence from 2 through 1 to
    // 0.
    ASSERT_EQ(qtest::outcome(vl_rmdir(vol, "a")), "ok");
    EXPECT_EQ(stat(":").valence, 2u);
    ASSERT_EQ(qtest::outcome(vl_delete(vol, ":sub:g")), "ok");
    ASSERT_EQ(qtest::outcome(vl_rmdir(vol, "sub")), "ok");
    EXPECT_EQ(list(":"), "moved .");
    // The root itself is not counted, so with a and sub removed the directory count is 0, while
    // "moved" is the one file left.
    EXPECT_EQ(vol->mdb.drDirCnt, 0u);
    EXPECT_EQ(vol->mdb.drFilCnt, 1u);
}

TEST_F(DirTest, DeleteFreesEveryBlockIncludingOverflowExtents) {
    VolumeEntry ve;
    static_cast<void>(vl_vstat(vol, &ve));
    // Taken while both files are still empty, so it is the exact figure to return to once they are
    // deleted.
    uint32_t free_before = ve.freebytes;
    // Interleaved growth gives both files many separate extents.
    File* f = qtest::or_null(vl_open(vol, "g"));
    File* h = qtest::or_null(vl_open(vol, ":a:f"));
    ASSERT_TRUE(f && h);
    std::string chunk(2048, 'q');
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(qtest::count(vl_write(f, chunk.data(), chunk.size())), 2048);
        ASSERT_EQ(qtest::count(vl_write(h, chunk.data(), chunk.size())), 2048);
    }
    // Switches f to its other fork while h goes on writing to its first. Deleting g then has to
    // free the extents of two forks, 12 chunks in one and 5 in the other.
    ASSERT_EQ(qtest::outcome(vl_setfork(f, 1)), "ok");
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(qtest::count(vl_write(f, chunk.data(), chunk.size())), 2048);
        ASSERT_EQ(qtest::count(vl_write(h, chunk.data(), chunk.size())), 2048);
    }
    ASSERT_EQ(qtest::outcome(vl_close(f)), "ok");
    ASSERT_EQ(qtest::outcome(vl_close(h)), "ok");
    // A catalog record holds only the first three extents of a fork and the rest go to the extents
    // tree. Without records there, the deletes below would not test the overflow case.
    EXPECT_GT(vol->extents_tree.hdr.bthNRecs, 0u) << "overflow extent records were needed";
    // h received 12 + 5 = 17 chunks of 2048 bytes, which is 68 blocks of 512. After g is deleted,
    // only these 34816 bytes may still be missing from the free space.
    uint32_t h_blocks = 17 * 2048 / 512;
    ASSERT_EQ(qtest::outcome(vl_delete(vol, "g")), "ok");
    static_cast<void>(vl_vstat(vol, &ve));
    EXPECT_EQ(ve.freebytes, free_before - h_blocks * 512);
    ASSERT_EQ(qtest::outcome(vl_delete(vol, ":a:f")), "ok");
    static_cast<void>(vl_vstat(vol, &ve));
    EXPECT_EQ(ve.freebytes, free_before);
    // Deleting must also remove the overflow records; a leftover would claim blocks that are free
    // again.
    EXPECT_EQ(vol->extents_tree.hdr.bthNRecs, 0u);
}

TEST_F(DirTest, MovesStayOnOneVolume) {
    qtest::FormattedImage other{1600, "Other"};
    Volume* second = qtest::or_null(
        vl_mount(qtest::library_session(), other.path.c_str(), 0, MOUNT_READWRITE_WANTED));
    ASSERT_NE(second, nullptr);
    // "Other" is a mounted volume here, so the error is about crossing volumes. In ErrorTable no
    // such volume is mounted and "Other:" fails as a move above the root.
    EXPECT_EQ(qtest::outcome(vl_rename(vol, "g", "Other:g")),
              state_of("can't move across volumes", EINVAL));
    EXPECT_EQ(qtest::outcome(vl_mkdir(vol, "Other:made")), "ok") << "the path chooses the volume";
    DirEntry ent;
    EXPECT_EQ(qtest::outcome(vl_stat(second, "made", &ent)), "ok");
    // The fixture only looks after vol, so the second volume is unmounted and its image checked
    // here.
    EXPECT_EQ(qtest::outcome(vl_umount(second)), "ok");
    EXPECT_VOLUME_CONSISTENT(other.path);
}

TEST_F(DirTest, ReadOnlyMountChangesNothing) {
    // The read-write mount must be closed before the snapshot, so that the bytes compared at the
    // end already include the set-up.
    ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    std::string image = qtest::read_file(img.path);
    vol = qtest::or_null(vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READONLY));
    ASSERT_NE(vol, nullptr);
    // Reading still works on this mount, and the entry gives the setattr call below real
    // attributes to pass.
    DirEntry ent = stat("g");
    const std::vector<std::pair<const char*, std::function<Status()>>> ops = {
        {"mkdir", [&] { return vl_mkdir(vol, "new"); }},
        {"rmdir", [&] { return vl_rmdir(vol, ":a:sub"); }},
        {"delete", [&] { return vl_delete(vol, "g"); }},
        {"rename", [&] { return vl_rename(vol, "g", "h"); }},
        {"move", [&] { return vl_rename(vol, "g", "a"); }},
        {"setattr", [&] { return vl_setattr(vol, "g", &ent); }},
        {"create", [&] { return vl_create(vol, "n", "TEXT", "ttxt"); }},
    };
    // Each of these calls would be valid on a writable volume in this state, so EROFS can only
    // come from the mount mode.
    for (const auto& [label, op] : ops) EXPECT_EQ(op().error(), EROFS) << label;
    EXPECT_EQ(list(":a"), "f sub/ .");
    // Flushing with nothing to write must succeed, not report EROFS.
    EXPECT_EQ(qtest::outcome(vl_flush(vol)), "ok");
    ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    EXPECT_EQ(qtest::read_file(img.path), image);
}

}  // namespace

namespace {

// Overwrites the first occurrence of `find` in the image with `replace`.
bool patch_image(const std::string& img, const std::string& find, const std::string& replace) {
    // Works on the image file directly, so the volume must be unmounted first.
    std::string disk = qtest::read_file(img);
    size_t at = disk.find(find);
    // Reports a missing pattern, so that the caller's ASSERT stops the test instead of letting it
    // run on an undamaged image.
    if (at == std::string::npos) return false;
    // Replaces as many bytes as replace holds. With patterns of equal length, as both callers use,
    // nothing after them shifts.
    disk.replace(at, replace.size(), replace);
    qtest::write_file(img, disk);
    return true;
}

// A small volume with the directory d (id 16) and the file x.
std::string damaged_volume(const qtest::FormattedImage& img) {
    // Returns an empty string on success, otherwise the stage that failed. It unmounts before
    // returning, so the records are in the file for patch_image to find.
    Volume* vol = qtest::or_null(
        vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READWRITE_WANTED));
    // d is made first and so gets id 16, which the thread pattern in the second test relies on.
    if (!vol || !vl_mkdir(vol, "d").ok() || !vl_create(vol, "x", "TEXT", "ttxt").ok())
        return "setup";
    return vl_umount(vol).ok() ? "" : "umount";
}

using namespace std::string_literals;

TEST(DamagedCatalog, RecordOfAnUnknownTypeIsRefused) {
    qtest::UnmountAll guard;
    qtest::FormattedImage img(1600, "Vol");
    ASSERT_EQ(damaged_volume(img), "");
    // The pattern is a catalog key and the start of its record: key length 7, a zero byte, parent
    // id 2, name length 1, "x", then record type 2 for a file. Only the type changes, to 7. The s
    // suffix is needed because the zero bytes would otherwise cut the string short.
    ASSERT_TRUE(patch_image(img.path, "\x07\x00\x00\x00\x00\x02\x01x\x02\x00"s,
                            "\x07\x00\x00\x00\x00\x02\x01x\x07\x00"s));
    Volume* vol =
        qtest::or_null(vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READONLY));
    ASSERT_NE(vol, nullptr);
    DirEntry ent;
    // The key is intact, so the lookup finds x and fails only when it reads the record's type.
    Status found = vl_stat(vol, "x", &ent);
    EXPECT_EQ(state_of(found.message(), found.error()), state_of("unexpected catalog record", EIO));
    Dir* d = qtest::or_null(vl_opendir(vol, ":"));
    ASSERT_NE(d, nullptr);
    // d sorts before x, so one good entry comes out before the listing meets the damaged one.
    ASSERT_EQ(qtest::outcome(vl_readdir(d, &ent)), "true");
    EXPECT_STREQ(ent.name, "d");
    Status next = vl_readdir(d, &ent).status();
    EXPECT_EQ(state_of(next.message(), next.error()),
              state_of("unexpected directory entry found", EIO));
    EXPECT_EQ(qtest::outcome(vl_readdir(d, &ent)), "false") << "the listing ends there";
    vl_closedir(d);
    EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
}

// The patched key has parent id 16 and an empty name, which is where the thread of d is stored.
// Its type goes from 3, a directory thread, to 2, a file, so the record is too short for what it
// claims to be. The entry for d under the root stays as it was.
TEST(DamagedCatalog, RecordShorterThanItsTypeIsRefused) {
    qtest::UnmountAll guard;
    qtest::FormattedImage img(1600, "Vol");
    ASSERT_EQ(damaged_volume(img), "");
    // The thread of d claims to be a file record, longer than it is.
    ASSERT_TRUE(patch_image(img.path, "\x07\x00\x00\x00\x00\x10\x00\x00\x03\x00"s,
                            "\x07\x00\x00\x00\x00\x10\x00\x00\x02\x00"s));
    Volume* vol =
        qtest::or_null(vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READONLY));
    ASSERT_NE(vol, nullptr);
    DirEntry ent;
    // The path enters d and climbs out again, and finding the parent of d needs its thread.
    // Opening d must fail in the same way, not read past the end of the short record.
    EXPECT_EQ(vl_stat(vol, ":d::", &ent).error(), EIO);
    EXPECT_EQ(vl_opendir(vol, "d").status().error(), EIO);
    EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
}

}  // namespace

}  // namespace quivane
