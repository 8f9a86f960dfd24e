// Entries through the C++ interface: names holding a NUL byte come out whole
// (from a volume another writer made), and the crossing between Entry and
// the lower interface's DirEntry loses nothing either way.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "api/hfs_driver.h"
#include "api/quivane.h"
#include "api_fixture.h"
#include "hfs/library.h"
#include "support/harness.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

using namespace std::string_literals;

class EntryApi : public qtest::ApiVolume {};

// The fixture's root holds files "A" and "a<NUL>b" and folders "D" and
// "d<NUL>x" beside "Folder" and "ReadMe".
TEST_F(EntryApi, NamesHoldingANulComeOutWhole) {
    const std::string script = qtest::source_dir() + "/tests/images/fixture/make-fixture.pl";
    qtest::RunResult made = qtest::run("/usr/bin/perl", {script, image, "nul_names=1"});
    ASSERT_EQ(made.status, 0) << made.err;
    Result<MountedVolume> vol = session.mount(image.c_str(), 0, MountAccess::read_write);
    ASSERT_TRUE(vol.ok());

    Result<DirListing> listing = vol->list(":");
    ASSERT_TRUE(listing.ok());
    std::vector<Entry> entries;
    Entry entry;
    for (;;) {
        Result<bool> next = listing->next(entry);
        ASSERT_TRUE(next.ok());
        if (!*next) break;
        entries.push_back(entry);
    }
    listing->close();
    std::vector<std::string> names;
    for (const Entry& e : entries) names.push_back(e.name.str());
    EXPECT_EQ(names, (std::vector<std::string>{"A", "a\0b"s, "D", "d\0x"s, "Folder", "ReadMe"}));
    ASSERT_EQ(entries.size(), 6u);
    const Entry& file = entries[1];
    EXPECT_EQ(file.name.size(), 3u);
    EXPECT_EQ(file.name.view(), "a\0b"s);
    EXPECT_STREQ(file.name.c_str(), "a");
    EXPECT_FALSE(file.name_in_paths());
    EXPECT_TRUE(entries[0].name_in_paths());
    EXPECT_EQ(file.id, 20u);
    EXPECT_EQ(file.data_size, 15u);
    const Entry& folder = entries[3];
    EXPECT_TRUE(folder.is_folder());
    EXPECT_EQ(folder.id, 22u);

    // No path names them: the whole name is refused, where a name cut at
    // the NUL would reach "a".
    EXPECT_EQ(vol->stat("a\0b"s).status().error(), EINVAL);
    EXPECT_EQ(vol->remove(2, "a\0b"s).error(), EINVAL);
    EXPECT_EQ(vol->open(":a\0b"s).status().error(), EINVAL);
    EXPECT_EQ(vol->stat(":a")->id, 19u);
    // By its id the folder is reached all the same, and its thread gives
    // its name as far as the NUL.
    EXPECT_EQ(qtest::names_of(vol->list(folder.id)), std::vector<std::string>{});
    Result<FolderThread> thread = vol->folder_thread(folder.id);
    ASSERT_TRUE(thread.ok());
    EXPECT_EQ(thread->name, "d");
    EXPECT_EQ(thread->parent, 2u);
    ASSERT_EQ(qtest::outcome(std::move(*vol).unmount()), "ok");
    EXPECT_VOLUME_CONSISTENT(image);
}

// Every field of DirEntry as vl_stat fills it, for a file and a folder
// whose Finder fields are all set, against the Entry the interface gives,
// and back byte for byte.
TEST_F(EntryApi, CrossingToTheLowerRecordIsExact) {
    MountedVolume vol = mount();
    ASSERT_EQ(qtest::outcome(vol.make_dir(":Folder")), "ok");
    ASSERT_EQ(qtest::outcome(vol.create(":Folder:File", "TEXT", "ttxt")), "ok");
    Result<OpenFork> opened = vol.open(":Folder:File");
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(opened->write(qtest::bytes_of("data")).ok());
    ASSERT_EQ(qtest::outcome(opened->select(Fork::resource)), "ok");
    ASSERT_TRUE(opened->write(qtest::bytes_of("resource")).ok());
    ASSERT_EQ(qtest::outcome(std::move(*opened).close()), "ok");

    for (const char* path : {":Folder", ":Folder:File"}) {
        SCOPED_TRACE(path);
        DirEntry set;
        ASSERT_EQ(qtest::outcome(vl_stat(vol.raw(), path, &set)), "ok");
        for (size_t i = 0; i < sizeof set.finder_info; i++)
            set.finder_info[i] = static_cast<unsigned char>(0x11 + i);
        set.fdflags = 0x4100;
        set.fdlocation.v = -3;
        set.fdlocation.h = 700;
        set.crdate = 1000000000;
        set.mddate = 1100000000;
        set.bkdate = 1200000000;
        if (set.flags & ENTRY_DIRECTORY) {
            set.rect.top = 1, set.rect.left = -2, set.rect.bottom = 300, set.rect.right = 400;
        } else {
            std::memcpy(set.type, "APPL", 4);
            std::memcpy(set.creator, "\x01\x02\xA5\x00", 4);
            set.flags |= ENTRY_LOCKED;
        }
        ASSERT_EQ(qtest::outcome(vl_setattr(vol.raw(), path, &set)), "ok");

        DirEntry lower;
        ASSERT_EQ(qtest::outcome(vl_stat(vol.raw(), path, &lower)), "ok");
        Result<Entry> entry = vol.stat(path);
        ASSERT_TRUE(entry.ok());
        EXPECT_EQ(entry->name.view(), entry_name(lower));
        EXPECT_EQ(entry->is_folder(), (lower.flags & ENTRY_DIRECTORY) != 0);
        EXPECT_EQ(entry->locked, (lower.flags & ENTRY_LOCKED) != 0);
        EXPECT_EQ(entry->id, lower.cnid);
        EXPECT_EQ(entry->parent, lower.parid);
        EXPECT_EQ(entry->created, lower.crdate);
        EXPECT_EQ(entry->modified, lower.mddate);
        EXPECT_EQ(entry->backed_up, lower.bkdate);
        EXPECT_EQ(entry->finder_flags, lower.fdflags);
        EXPECT_EQ(entry->location, (Point{lower.fdlocation.v, lower.fdlocation.h}));
        EXPECT_EQ(0, std::memcmp(entry->finder_info.data(), lower.finder_info, 32));
        if (entry->is_folder()) {
            EXPECT_EQ(entry->valence, lower.valence);
            EXPECT_EQ(entry->window, (Rect{1, -2, 300, 400}));
            EXPECT_EQ(entry->data_size, 0u);
        } else {
            EXPECT_TRUE(entry->locked);
            EXPECT_EQ(entry->data_size, 4u);
            EXPECT_EQ(entry->resource_size, 8u);
            EXPECT_EQ(entry->type, FourCC("APPL"));
            EXPECT_EQ(entry->creator.view(), "\x01\x02\xA5\x00"s);
            EXPECT_EQ(entry->valence, 0);
        }
        DirEntry back = to_dir_entry(*entry);
        EXPECT_EQ(0, std::memcmp(&back, &lower, sizeof back)) << "to_dir_entry differs";
        // Set through the interface, the attributes land as the lower call put them.
        ASSERT_EQ(qtest::outcome(vol.set_attributes(path, *entry)), "ok");
        DirEntry after;
        ASSERT_EQ(qtest::outcome(vl_stat(vol.raw(), path, &after)), "ok");
        EXPECT_EQ(0, std::memcmp(&after, &lower, sizeof after)) << "set_attributes changed it";
    }
    DirEntry file;
    ASSERT_EQ(qtest::outcome(vl_stat(vol.raw(), ":Folder:File", &file)), "ok");
    file.flags &= ~ENTRY_LOCKED;
    ASSERT_EQ(qtest::outcome(vl_setattr(vol.raw(), ":Folder:File", &file)), "ok");
    ASSERT_EQ(qtest::outcome(std::move(vol).unmount()), "ok");
    EXPECT_VOLUME_CONSISTENT(image);
}

}  // namespace

}  // namespace quivane
