// Path resolution and the catalog bookkeeping behind creating directories.
#include "hfs/catalog/catalog.h"

#include <gtest/gtest.h>

#include <string>

#include "hfs/btree/btree.h"
#include "hfs/io/block_cache.h"
#include "hfs/library.h"
#include "hfs/volume/volume.h"
#include "library_fixture.h"
#include "platform/host.h"
#include "support/library_session.h"
#include "support/outcome.h"

namespace quivane {

namespace {

// A lookup's outcome as the tables write it: 1 found, 0 not found, -1 failed.
int outcome(const Result<bool>& found) {
    // The status is tested first because a failed Result holds no value to dereference. This
    // overload hides nothing in qtest, which is why calls for the text form are written
    // qtest::outcome in full.
    if (!found.ok()) return -1;
    return *found ? 1 : 0;
}

// A failure as "message|errno".
std::string failure_text(const Status& s) {
    // A failure may carry only an errno and a null message, as the too-long names in PathTable do.
    // A std::string must not be built from null, so such a failure becomes "(null)|36".
    return std::string(s.message() ? s.message() : "(null)") + "|" + std::to_string(s.error());
}

// Root "Vol" (2): a (16) with b (18) with c (19), and the file "file" (17).
class ResolveTest : public ::testing::Test {
   protected:
    qtest::UnmountAll guard;
    qtest::FormattedImage img{1600, "Vol"};
    Volume* vol = nullptr;

    // The order of creation matters: ids are handed out one by one from 16, so a, file, b and c
    // get 16, 17, 18 and 19. The tests use these numbers as literals, so a new entry belongs after
    // the last one.
    void SetUp() override {
        vol = qtest::or_null(
            vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READWRITE_WANTED));
        ASSERT_NE(vol, nullptr);
        ASSERT_EQ(qtest::outcome(vl_mkdir(vol, "a")), "ok");
        ASSERT_EQ(qtest::outcome(vl_create(vol, "file", "TEXT", "ttxt")), "ok");
        ASSERT_EQ(qtest::outcome(vl_mkdir(vol, ":a:b")), "ok");
        ASSERT_EQ(qtest::outcome(vl_mkdir(vol, ":a:b:c")), "ok");
    }
    // The unmount comes before the check so that the checker reads the finished image. Every test
    // on this fixture must therefore undo the damage it does to counts, ids or records before it
    // ends.
    void TearDown() override {
        EXPECT_EQ(qtest::outcome(vl_umountall(qtest::library_session())), "ok");
        EXPECT_VOLUME_CONSISTENT(img.path);
    }
};

// One call of resolve_path and what it must give back. A parent of 0 with result 0 means that the
// directory meant to hold the last name was not found either; name is then null and goes
// unchecked.
struct Row {
    uint32_t cwd;
    const char* path;
    int result;
    uint32_t parent;
    const char* name;   // name out (when result >= 0)
    const char* error;  // "message|errno" (when result is -1)
};

// 31 characters is the longest file or directory name HFS allows, so n31 is merely not found while
// n32 fails.
const std::string n31(31, 'n');
const std::string n32(32, 'n');
// The colon inside makes the path absolute, so the 28 characters are taken as a volume name, one
// more than the 27 HFS allows.
const std::string v28 = std::string(28, 'v') + ":x";

TEST_F(ResolveTest, PathTable) {
    // After the first colon, each further one in a row climbs a level. ":::" from c (19) goes to b
    // and then a, giving parent 2 and name "a"; ":a::file" enters a, returns to the root and finds
    // file. The root's own parent is 1, which is no directory, so "::" from the root is not found
    // with parent 0.
    const Row rows[] = {
        {2, "Vol:a", 1, 2, "a", nullptr},
        {2, ":a", 1, 2, "a", nullptr},
        {2, "a", 1, 2, "a", nullptr},
        {2, "A", 1, 2, "a", nullptr},
        {18, "::", 1, 2, "a", nullptr},
        {19, ":::", 1, 2, "a", nullptr},
        {2, ":a::file", 1, 2, "file", nullptr},
        {2, "a::file", 0, 0, nullptr, nullptr},  // absolute: volume "a"
        {2, ":a:b:c::", 1, 16, "b", nullptr},
        {18, ":", 1, 16, "b", nullptr},
        {18, "c", 1, 18, "c", nullptr},
        {2, ":", 1, 1, "Vol", nullptr},
        {2, "Vol:", 1, 1, "Vol", nullptr},
        {2, "VOL:", 1, 1, "Vol", nullptr},
        {2, ":file:", 1, 2, "file", nullptr},
        {2, "Vol:file:", 1, 2, "file", nullptr},
        {2, "file:", 0, 1, "file", nullptr},  // absolute: beside the root
        {2, ":a:", 1, 2, "a", nullptr},
        {2, "Vol:new", 0, 2, "new", nullptr},
        {16, "New", 0, 16, "New", nullptr},
        {2, "Vol:nodir:new", 0, 0, nullptr, nullptr},
        {2, n31.c_str(), 0, 2, n31.c_str(), nullptr},
        {2, "::", 0, 0, nullptr, nullptr},
        {2, ":::", 0, 0, nullptr, nullptr},
        {2, "Other:x", 0, 0, nullptr, nullptr},
        {2, "", -1, 0, nullptr, "empty path|2"},
        {2, ":file:x", -1, 0, nullptr, "invalid pathname|20"},
        {2, n32.c_str(), -1, 0, nullptr, "(null)|36"},
        {2, v28.c_str(), -1, 0, nullptr, "(null)|36"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("path '") + row.path + "' from " + std::to_string(row.cwd));
        vol->cwd = row.cwd;
        // resolve_path may redirect the pointer it is given to another volume, so it gets a copy.
        // No row here may change it, not even "Other:x", which names a volume that is not mounted.
        Volume* v = vol;
        CatalogRecord rec;
        // A value no row expects, so a parent that was never written cannot pass for the 0 of a
        // missing directory.
        uint32_t parent = 12345;
        char name[32] = "untouched";
        Result<bool> found = resolve_path(&v, row.path, &rec, &parent, name, nullptr);
        int r = outcome(found);
        ASSERT_EQ(r, row.result);
        EXPECT_EQ(v, vol);
        // Failed rows end here: parent and name are not compared for them.
        if (r == -1) {
            EXPECT_EQ(failure_text(found.status()), row.error);
            continue;
        }
        EXPECT_EQ(parent, row.parent);
        if (row.name) {
            EXPECT_STREQ(name, row.name);
        }
    }
}

TEST_F(ResolveTest, AbsolutePathSwitchesToTheVolumeItNames) {
    qtest::FormattedImage other{1600, "Second"};
    Volume* second = qtest::or_null(
        vl_mount(qtest::library_session(), other.path.c_str(), 0, MOUNT_READWRITE_WANTED));
    ASSERT_NE(second, nullptr);
    ASSERT_NE(second, vol);
    Volume* v = vol;
    CatalogRecord rec;
    uint32_t parent;
    char name[32];
    // Volume names match without regard to case, and the trailing colon alone stands for the
    // volume's root.
    EXPECT_EQ(outcome(resolve_path(&v, "sECOND:", &rec, &parent, name, nullptr)), 1);
    EXPECT_EQ(v, second);
    EXPECT_STREQ(name, "Second");
    // v still points to the second volume here, so this also covers the switch back from it.
    EXPECT_EQ(outcome(resolve_path(&v, "vol:a:b", &rec, &parent, name, nullptr)), 1);
    EXPECT_EQ(v, vol);
    EXPECT_EQ(rec.dir.dir_id, 18u);
    // A relative path works on the caller's volume, whatever is current.
    v = vol;
    EXPECT_EQ(outcome(resolve_path(&v, "a", &rec, &parent, name, nullptr)), 1);
    EXPECT_EQ(v, vol);
}

TEST_F(ResolveTest, MakeDirectoryKeepsTheCounts) {
    DirEntry root;
    ASSERT_EQ(qtest::outcome(vl_stat(vol, "Vol:", &root)), "ok");
    // The two entries are a and file; b and c lie deeper and do not count in the root's valence.
    EXPECT_EQ(root.valence, 2u);
    uint32_t next = vol->mdb.drNxtCNID;
    uint32_t dirs = vol->mdb.drDirCnt;
    uint16_t rootdirs = vol->mdb.drNmRtDirs;
    ASSERT_TRUE(make_directory(vol, 2, "fresh").ok());
    EXPECT_EQ(vol->mdb.drNxtCNID, next + 1);
    EXPECT_EQ(vol->mdb.drDirCnt, dirs + 1);
    EXPECT_EQ(vol->mdb.drNmRtDirs, rootdirs + 1);
    ASSERT_EQ(qtest::outcome(vl_stat(vol, "Vol:", &root)), "ok");
    EXPECT_EQ(root.valence, 3u);
    EXPECT_GE(root.mddate, time(nullptr) - 5);
    DirEntry ent;
    ASSERT_EQ(qtest::outcome(vl_stat(vol, "fresh", &ent)), "ok");
    EXPECT_EQ(ent.cnid, next);

    // A directory below the root counts on the volume but not in the root.
    ASSERT_TRUE(make_directory(vol, 16, "deeper").ok());
    EXPECT_EQ(vol->mdb.drDirCnt, dirs + 2);
    EXPECT_EQ(vol->mdb.drNmRtDirs, rootdirs + 1);
    ASSERT_EQ(qtest::outcome(vl_stat(vol, "a", &ent)), "ok");
    EXPECT_EQ(ent.valence, 2u);

    // Names differing only in case give the same key, so this collides with "fresh". The refusal
    // leaves the directory count at dirs + 2, as the next count check relies on.
    EXPECT_EQ(failure_text(make_directory(vol, 2, "FRESH")),
              "b*-tree record already exists|" + std::to_string(EIO));
    // No directory has id 999. The volume's count is changed before the parent is looked up, so it
    // stays one too high after the failure.
    EXPECT_EQ(failure_text(adjust_counts(vol, 999, true, 1)),
              "can't find parent directory|" + std::to_string(EIO));
    EXPECT_EQ(vol->mdb.drDirCnt, dirs + 3) << "the volume count stays changed";
    // This fails in the same way but takes the count back to dirs + 2, which the consistency check
    // in TearDown needs.
    EXPECT_FALSE(adjust_counts(vol, 999, true, -1).ok());
}

// A parent that is not there is "can't find parent directory" (above); a
// lookup that fails on the way, here a read of the catalog, says its own.
TEST_F(ResolveTest, CountsPassTheParentLookupsFailureUp) {
    // Pending changes are written out before the cached blocks are dropped. With the cache empty,
    // the lookup has to read from the descriptor, and a write-only one makes that read fail with
    // EBADF.
    ASSERT_EQ(qtest::outcome(vl_flush(vol)), "ok");
    cache_forget(vol, 0, vol->vlen);
    int write_only = host_open(img.path.c_str(), HOST_WRITE);
    ASSERT_GE(write_only, 0);
    int medium = vol->fd;
    vol->fd = write_only;
    // Delta 0: the lookup is all that is tried, the counts stay as they are.
    Status failed = adjust_counts(vol, 16, true, 0);
    // The real descriptor returns before anything else is done with the volume, since TearDown
    // unmounts through it.
    vol->fd = medium;
    host_close(write_only);
    EXPECT_EQ(failure_text(failed), "error reading from device|" + std::to_string(EBADF));
}

// A damaged MDB whose next id is reserved (or wrapped to 0) or names a
// directory would have a new entry share that id's thread and extents.
TEST_F(ResolveTest, NextIdReservedOrInUseCreatesNothing) {
    const uint32_t good = vol->mdb.drNxtCNID;
    const uint32_t cases[] = {0, 2, 4, 15, 16 /* :a */, 19 /* :a:b:c */};
    for (uint32_t next : cases) {
        SCOPED_TRACE(next);
        vol->mdb.drNxtCNID = next;
        EXPECT_EQ(qtest::outcome(vl_mkdir(vol, "new dir")),
                  "bad next catalog node id|" + std::to_string(EIO));
        EXPECT_EQ(qtest::outcome(vl_create(vol, "new file", "TEXT", "ttxt")),
                  "bad next catalog node id|" + std::to_string(EIO));
        // A refusal must not advance the id, and neither name may be left behind in the catalog.
        EXPECT_EQ(vol->mdb.drNxtCNID, next);
        DirEntry ent;
        EXPECT_FALSE(vl_stat(vol, "new dir", &ent).ok());
        EXPECT_FALSE(vl_stat(vol, "new file", &ent).ok());
    }
    // With the good id back, the name refused before can be created, and the volume is consistent
    // again for TearDown.
    vol->mdb.drNxtCNID = good;
    ASSERT_EQ(qtest::outcome(vl_mkdir(vol, "new dir")), "ok");
    EXPECT_EQ(vol->mdb.drNxtCNID, good + 1);
}

TEST_F(ResolveTest, ThreadOfTheWrongTypeIsDamage) {
    CatalogRecord rec;
    // Directory 16 has a thread, but of the other type: that is an error, while a thread that does
    // not exist is an ordinary "not found".
    Result<bool> wrong = thread_lookup(vol, 16, &rec, nullptr, CATALOG_FILE_THREAD);
    EXPECT_EQ(failure_text(wrong.status()), "bad thread record|" + std::to_string(EIO));
    EXPECT_EQ(outcome(thread_lookup(vol, 17, &rec, nullptr, CATALOG_FILE_THREAD)), 0)
        << "files have no thread";
    EXPECT_EQ(outcome(thread_lookup(vol, 16, &rec, nullptr, CATALOG_DIRECTORY_THREAD)), 1);
    EXPECT_EQ(rec.thread.parent_id, 2u);
    EXPECT_STREQ(rec.thread.name, "a");
}

// Damage that a lookup meets on the way says which node of the catalog holds
// it. Each row changes the type of one record and puts it back afterwards.
TEST_F(ResolveTest, DamageFoundInALookupSaysItsNode) {
    struct DamageRow {
        uint32_t parent;  // key of the changed record
        const char* name;
        int8_t type;  // the record's type becomes this
        uint32_t cwd;
        const char* path;  // resolved from cwd; null: resolve_in(cwd) itself
        const char* message;
    };
    // The first row breaks the thread needed to climb from a. The second makes a's own record a
    // type that cannot be stepped through on the way to b. The third labels b's thread a
    // directory, whose record is longer than the thread's data.
    const DamageRow rows[] = {
        {16, "", CATALOG_FILE_THREAD, 16, "::", "bad thread record"},
        {2, "a", CATALOG_DIRECTORY_THREAD, 2, ":a:b", "unexpected catalog record"},
        {18, "", CATALOG_DIRECTORY, 18, nullptr, "b*-tree record too short"},
    };
    for (const DamageRow& row : rows) {
        SCOPED_TRACE(std::string("record (") + std::to_string(row.parent) + ", '" + row.name +
                     "') turned type " + std::to_string(row.type));
        Node node;
        Result<bool> there = catalog_lookup(vol, row.parent, row.name, nullptr, nullptr, &node);
        ASSERT_TRUE(there.ok() && *there);
        unsigned char* record = node_record(&node, node.rnum);
        // The type is the first byte after the key. Being a reference into the node's buffer, it
        // lets an assignment change what write_node stores.
        unsigned char& type = record[record_data_offset(record)];
        const unsigned char kept = type;
        type = static_cast<unsigned char>(row.type);
        ASSERT_TRUE(write_node(&node).ok());

        vol->cwd = row.cwd;
        Volume* v = vol;
        CatalogRecord rec;
        Result<bool> found =
            row.path ? resolve_path(&v, row.path, &rec, nullptr, nullptr, nullptr)
                     : resolve_in(vol, row.cwd, nullptr, &rec, nullptr, nullptr, nullptr);
        ASSERT_FALSE(found.ok());
        EXPECT_EQ(found.status().error(), EIO);
        EXPECT_EQ(
            found.status().located_message(),
            std::string(row.message) + " (catalog tree, node " + std::to_string(node.nnum) + ")");

        // The node buffer still holds everything else as it was read, so writing it again restores
        // the record for the next row and for TearDown.
        type = kept;
        ASSERT_TRUE(write_node(&node).ok());
    }
    vol->cwd = 2;
}

// The current directory keeps its thread but has lost its own record.
TEST(ResolveDamage, DirectoryWithoutItsRecordIsNotFoundWithoutAParent) {
    qtest::UnmountAll guard;
    qtest::FormattedImage img{1600, "Vol"};
    Volume* vol = qtest::or_null(
        vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READWRITE_WANTED));
    ASSERT_NE(vol, nullptr);
    ASSERT_EQ(qtest::outcome(vl_mkdir(vol, "a")), "ok");
    ASSERT_EQ(qtest::outcome(vl_changedir(vol, "a")), "ok");
    // Only the record under the root goes; the thread keyed by a's own id stays and still names
    // parent 2 and "a". The test stands outside ResolveTest because that fixture's TearDown
    // demands a consistent volume.
    ASSERT_TRUE(delete_catalog_record(vol, 2, "a").ok());
    Volume* v = vol;
    CatalogRecord rec;
    uint32_t parent = 12345;
    char name[32] = "untouched";
    // The thread leads to (2, "a"), which is gone. The result must be parent 0 and not 2, since
    // "not found" with a real parent, as for "Vol:new", tells where a new entry could go. Creating
    // at ":" therefore ends in ENOENT.
    EXPECT_EQ(outcome(resolve_path(&v, ":", &rec, &parent, name, nullptr)), 0);
    EXPECT_EQ(parent, 0u);
    uint32_t next = vol->mdb.drNxtCNID;
    EXPECT_EQ(vl_mkdir(vol, ":").error(), ENOENT);
    EXPECT_EQ(vl_create(vol, ":", "TEXT", "ttxt").error(), ENOENT);
    EXPECT_EQ(vol->mdb.drNxtCNID, next) << "nothing was created";
}

}  // namespace

}  // namespace quivane
