// Path resolution, the catalog bookkeeping behind creating directories,
// names compared by all their bytes and the most entries a directory holds.
#include "hfs/catalog/catalog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "hfs/btree/btree.h"
#include "hfs/io/backing.h"
#include "hfs/io/block_cache.h"
#include "hfs/io/fault_layer.h"
#include "hfs/library.h"
#include "hfs/volume/volume.h"
#include "library_fixture.h"
#include "support/library_session.h"
#include "support/outcome.h"
#include "util/codec.h"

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
        Volume* v = vol;
        CatalogRecord rec;
        uint32_t parent = 12345;
        CatalogName name = catalog_name("untouched");
        Result<bool> found = resolve_path(&v, row.path, &rec, &parent, &name, nullptr);
        int r = outcome(found);
        ASSERT_EQ(r, row.result);
        EXPECT_EQ(v, vol);
        if (r == -1) {
            EXPECT_EQ(failure_text(found.status()), row.error);
            continue;
        }
        EXPECT_EQ(parent, row.parent);
        if (row.name) {
            EXPECT_EQ(name.view(), row.name);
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
    CatalogName name;
    EXPECT_EQ(outcome(resolve_path(&v, "sECOND:", &rec, &parent, &name, nullptr)), 1);
    EXPECT_EQ(v, second);
    EXPECT_EQ(name.view(), "Second");
    EXPECT_EQ(outcome(resolve_path(&v, "vol:a:b", &rec, &parent, &name, nullptr)), 1);
    EXPECT_EQ(v, vol);
    EXPECT_EQ(rec.dir.dirDirID, 18u);
    // A relative path works on the caller's volume, whatever is current.
    v = vol;
    EXPECT_EQ(outcome(resolve_path(&v, "a", &rec, &parent, &name, nullptr)), 1);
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
    ASSERT_EQ(qtest::outcome(vl_flush(vol)), "ok");
    cache_forget(vol, 0, vol->vlen);
    // Every read fails as it does through a descriptor open for writing alone.
    FaultPlan plan{{{FaultOp::read, 0, 0, UINT64_MAX, EBADF}}};
    LayerHook faults = fault_hook(&plan);
    ASSERT_EQ(qtest::outcome(backing_attach(vol, &faults)), "ok");
    // Delta 0: the lookup is all that is tried, the counts stay as they are.
    Status failed = adjust_counts(vol, 16, true, 0);
    ASSERT_EQ(qtest::outcome(backing_attach(vol)), "ok");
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
    Result<bool> wrong = thread_lookup(vol, 16, &rec, nullptr, CATALOG_FILE_THREAD);
    EXPECT_EQ(failure_text(wrong.status()), "bad thread record|" + std::to_string(EIO));
    EXPECT_EQ(outcome(thread_lookup(vol, 17, &rec, nullptr, CATALOG_FILE_THREAD)), 0)
        << "files have no thread";
    EXPECT_EQ(outcome(thread_lookup(vol, 16, &rec, nullptr, CATALOG_DIRECTORY_THREAD)), 1);
    EXPECT_EQ(rec.thread.thdParID, 2u);
    EXPECT_EQ(rec.thread.thdCName.view(), "a");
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
    ASSERT_TRUE(delete_catalog_record(vol, 2, "a").ok());
    Volume* v = vol;
    CatalogRecord rec;
    uint32_t parent = 12345;
    CatalogName name = catalog_name("untouched");
    EXPECT_EQ(outcome(resolve_path(&v, ":", &rec, &parent, &name, nullptr)), 0);
    EXPECT_EQ(parent, 0u);
    uint32_t next = vol->mdb.drNxtCNID;
    EXPECT_EQ(vl_mkdir(vol, ":").error(), ENOENT);
    EXPECT_EQ(vl_create(vol, ":", "TEXT", "ttxt").error(), ENOENT);
    EXPECT_EQ(vol->mdb.drNxtCNID, next) << "nothing was created";
}

using namespace std::literals;

// Root "Vol" holding files "A" (16) and "a<NUL>b" (17) and folders "D" (18)
// and "d<NUL>x" (19), names that differ only after a NUL as another writer
// may store them. They are made as "aXb" and "dXx" and get their NUL in
// place, in the keys and in the folder's thread: the keys keep their order.
class NulNamesTest : public ::testing::Test {
   protected:
    qtest::UnmountAll guard;
    qtest::FormattedImage img{1600, "Vol"};
    Volume* vol = nullptr;

    void SetUp() override {
        vol = qtest::or_null(
            vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READWRITE_WANTED));
        ASSERT_NE(vol, nullptr);
        ASSERT_EQ(qtest::outcome(vl_create(vol, "A", "TEXT", "ttxt")), "ok");
        ASSERT_EQ(qtest::outcome(vl_create(vol, "aXb", "TEXT", "ttxt")), "ok");
        ASSERT_EQ(qtest::outcome(vl_mkdir(vol, "D")), "ok");
        ASSERT_EQ(qtest::outcome(vl_mkdir(vol, "dXx")), "ok");
        put_nul_in_keys(2, "aXb");
        put_nul_in_keys(2, "dXx");
        put_nul_in_thread(19);
    }
    void TearDown() override {
        EXPECT_EQ(qtest::outcome(vl_umountall(qtest::library_session())), "ok");
        EXPECT_VOLUME_CONSISTENT(img.path);
    }

    // Makes the middle byte of the 3-byte name a NUL in every key (parent,
    // name): the leaf's and those of the index nodes above it.
    void put_nul_in_keys(uint32_t parent, const char* name) {
        BTree* tree = &vol->catalog_tree;
        int changed = 0;
        for (uint32_t n = 1; n < tree->hdr.bthNNodes; n++) {
            if (!(tree->map[n / 8] & (0x80 >> n % 8))) continue;  // a free node
            Node node{};
            node.tree = tree;
            node.nnum = n;
            ASSERT_TRUE(read_node(&node).ok());
            if (node.ndType != ND_LEAF_NODE && node.ndType != ND_INDEX_NODE) continue;
            bool here = false;
            for (int i = 0; i < node.ndNRecs; i++) {
                unsigned char* r = node_record(&node, i);
                if (static_cast<uint32_t>(get_long(r + 2)) == parent && r[6] == 3 &&
                    std::memcmp(r + 7, name, 3) == 0) {
                    r[7 + 1] = 0;
                    here = true;
                }
            }
            if (here) {
                ASSERT_TRUE(write_node(&node).ok());
                changed++;
            }
        }
        ASSERT_GE(changed, 1) << name;
    }
    // The same in the name held by the thread of directory id.
    void put_nul_in_thread(uint32_t id) {
        Node node;
        Result<bool> there = catalog_lookup(vol, id, "", nullptr, nullptr, &node);
        ASSERT_TRUE(there.ok() && *there);
        unsigned char* record = node_record(&node, node.rnum);
        record[record_data_offset(record) + 15 + 1] = 0;
        ASSERT_TRUE(write_node(&node).ok());
    }
    // The root's entries: whole name, id and valence of each.
    std::string listing() {
        DirHandle dir(qtest::or_null(vl_opendir(vol, ":")));
        std::string out;
        DirEntry ent;
        while (qtest::outcome(vl_readdir(dir.get(), &ent)) == "true") {
            for (char c : entry_name(ent)) out += c ? c : '0';
            out += "(" + std::to_string(ent.cnid);
            if (ent.flags & ENTRY_DIRECTORY) out += ", " + std::to_string(ent.valence);
            out += ") ";
        }
        return out;
    }
};

TEST_F(NulNamesTest, LookupsCountsAndDeletionTellTheNamesApart) {
    EXPECT_EQ(listing(), "A(16) a0b(17) D(18, 0) d0x(19, 0) ");
    DirEntry ent;
    for (const char* path : {"A", ":a", "Vol:A"}) {
        ASSERT_EQ(qtest::outcome(vl_stat(vol, path, &ent)), "ok") << path;
        EXPECT_EQ(ent.cnid, 16u) << path;
        EXPECT_EQ(entry_name(ent), "A") << path;
    }
    EXPECT_EQ(qtest::outcome(vl_stat(vol, ":d:", &ent)), "ok");
    EXPECT_EQ(ent.cnid, 18u);
    EXPECT_EQ(vl_stat(vol, "aXb", &ent).error(), ENOENT);

    // Each folder's count is its own, found through its thread's whole name.
    ASSERT_EQ(qtest::outcome(vl_create(vol, ":D:in D", "TEXT", "ttxt")), "ok");
    ASSERT_EQ(qtest::outcome(vl_mkdir_in(vol, 19, "in d0x")), "ok");
    ASSERT_EQ(qtest::outcome(vl_create_in(vol, 19, "also", "TEXT", "ttxt")), "ok");
    EXPECT_EQ(listing(), "A(16) a0b(17) D(18, 1) d0x(19, 2) ");
    uint32_t id = 19;
    char name[32];
    ASSERT_EQ(qtest::outcome(vl_dirinfo(vol, &id, name)), "ok");
    EXPECT_EQ(std::string(name, 4), "d\0x\0"s);

    ASSERT_EQ(qtest::outcome(vl_rename(vol, "A", "B")), "ok");
    EXPECT_EQ(listing(), "a0b(17) B(16) D(18, 1) d0x(19, 2) ");
    ASSERT_EQ(qtest::outcome(vl_delete(vol, "b")), "ok");
    ASSERT_EQ(qtest::outcome(vl_delete(vol, ":D:in D")), "ok");
    EXPECT_EQ(listing(), "a0b(17) D(18, 0) d0x(19, 2) ");
    EXPECT_EQ(vol->mdb.drNmFls, 1u);
    EXPECT_EQ(vol->mdb.drNmRtDirs, 2u);
}

// No name we write holds a NUL: a path could never name the entry again.
TEST_F(NulNamesTest, NewNamesMayHoldNoNul) {
    const std::string refused = "name may not hold a NUL byte|" + std::to_string(EINVAL);
    for (std::string_view name : {"a\0b"sv, "\0"sv, "x\0"sv}) {
        EXPECT_EQ(failure_text(check_new_name(name)), refused);
        EXPECT_EQ(failure_text(check_creatable(vol, false, 2, name, false)), refused);
    }
    EXPECT_TRUE(check_new_name("a.b").ok());
}

constexpr uint32_t MOST = 65535;  // entries a directory's 16-bit counts hold

// A directory holds 65535 entries, as many as its valence (and the root's
// drNmFls and drNmRtDirs) can count, and both checkers accept it so full;
// every way an entry enters one more refuses it and changes nothing.
TEST(DirectoryLimit, AFullDirectoryTakesNoEntryByAnyWay) {
    qtest::UnmountAll guard;
    qtest::FormattedImage img{81920, "Vol"};
    Volume* vol = qtest::or_null(
        vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READWRITE_WANTED));
    ASSERT_NE(vol, nullptr);
    for (const char* dir : {"Top", "Src", ":Src:d", ":Top:dir 1", ":Top:dir 2"})
        ASSERT_EQ(qtest::outcome(vl_mkdir(vol, dir)), "ok") << dir;
    ASSERT_EQ(qtest::outcome(vl_create(vol, ":Src:f", "TEXT", "ttxt")), "ok");
    DirEntry top;
    ASSERT_EQ(qtest::outcome(vl_stat(vol, "Top", &top)), "ok");
    // Top, and the root with Top and Src, to the last entry they hold.
    auto fill = [&](uint32_t dir, const char* prefix, uint32_t files) {
        for (uint32_t i = 0; i < files; i++) {
            char name[32];
            std::snprintf(name, sizeof name, "%s%05u", prefix, i);
            if (Status s = vl_create_in(vol, dir, name, "TEXT", "ttxt"); !s.ok())
                return qtest::outcome(s) + " at " + name;
        }
        return std::string("ok");
    };
    ASSERT_EQ(fill(top.cnid, "f", MOST - 2), "ok");
    ASSERT_EQ(fill(ROOT_ID, "r", MOST - 2), "ok");
    ASSERT_EQ(qtest::outcome(vl_stat(vol, "Top", &top)), "ok");
    EXPECT_EQ(top.valence, MOST);
    EXPECT_EQ(vol->mdb.drNmFls, MOST - 2);
    EXPECT_EQ(vol->mdb.drNmRtDirs, 2u);

    const std::string full =
        "directory holds 65535 entries, the most HFS allows|" + std::to_string(EMLINK);
    const std::pair<const char*, std::function<Status()>> ways[] = {
        {"create", [&] { return vl_create(vol, ":Top:new", "TEXT", "ttxt"); }},
        {"create by id", [&] { return vl_create_in(vol, top.cnid, "new", "TEXT", "ttxt"); }},
        {"mkdir", [&] { return vl_mkdir(vol, ":Top:new"); }},
        {"mkdir by id", [&] { return vl_mkdir_in(vol, top.cnid, "new"); }},
        {"move a file in", [&] { return vl_rename(vol, ":Src:f", ":Top:"); }},
        {"move a folder in, renamed", [&] { return vl_rename(vol, ":Src:d", ":Top:new"); }},
        {"create in the root", [&] { return vl_create(vol, "Vol:new", "TEXT", "ttxt"); }},
        {"mkdir in the root", [&] { return vl_mkdir_in(vol, ROOT_ID, "new"); }},
        {"move into the root", [&] { return vl_rename(vol, ":Src:f", "Vol:"); }},
    };
    const uint32_t next = vol->mdb.drNxtCNID, files = vol->mdb.drFilCnt, dirs = vol->mdb.drDirCnt;
    for (const auto& [way, op] : ways) EXPECT_EQ(qtest::outcome(op()), full) << way;
    EXPECT_EQ(vol->mdb.drNxtCNID, next);
    EXPECT_EQ(vol->mdb.drFilCnt, files);
    EXPECT_EQ(vol->mdb.drDirCnt, dirs);
    DirEntry src;
    ASSERT_EQ(qtest::outcome(vl_stat(vol, "Src", &src)), "ok");
    EXPECT_EQ(src.valence, 2u);

    // A rename inside the full directory adds nothing to it; once an entry
    // goes, one may come in.
    ASSERT_EQ(qtest::outcome(vl_rename(vol, ":Top:f00000", ":Top:g")), "ok");
    ASSERT_EQ(qtest::outcome(vl_delete(vol, ":Top:g")), "ok");
    ASSERT_EQ(qtest::outcome(vl_rename(vol, ":Src:f", ":Top:")), "ok");
    ASSERT_EQ(qtest::outcome(vl_stat(vol, "Top", &top)), "ok");
    EXPECT_EQ(top.valence, MOST);
    ASSERT_EQ(qtest::outcome(vl_umountall(qtest::library_session())), "ok");
    EXPECT_VOLUME_CONSISTENT(img.path);
}

}  // namespace

}  // namespace quivane
