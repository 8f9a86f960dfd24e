// The operation guard: what an operation changed is undone when the guard
// goes without a commit, down to the volume's bytes, and kept when it is
// committed; a checkpoint keeps what came before it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/quivane.h"
#include "api_fixture.h"
#include "support/harness.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

// The 512-byte blocks of the image that differ, leaving out those of
// allocation blocks free in before's bitmap: a large write goes straight
// into free blocks, which an undone operation leaves free again.
std::vector<uint32_t> changed_blocks(const std::string& before, const std::string& after) {
    auto byte = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<unsigned char>(before[at]));
    };
    auto word = [&](size_t at) { return byte(at) << 8 | byte(at + 1); };
    // drVBMSt, drAlBlkSiz and drAlBlSt of the master directory block.
    const uint32_t bitmap = word(1024 + 14), block_size = word(1024 + 20) << 16 | word(1024 + 22),
                   first = word(1024 + 28);
    std::vector<uint32_t> changed;
    for (uint32_t b = 0; b * 512 < before.size(); b++) {
        if (before.compare(b * 512, 512, after, b * 512, 512) == 0) continue;
        if (b >= first) {
            uint32_t n = (b - first) * 512 / block_size;
            if (!(byte(bitmap * 512 + n / 8) & (0x80 >> (n % 8)))) continue;
        }
        changed.push_back(b);
    }
    return changed;
}

class OperationGuard : public qtest::ApiVolume {
   protected:
    // Makes a folder and a file with data in it, as parts of one operation.
    static Status change(VolumeRef vol, const std::string& folder, const std::string& file) {
        if (Status s = vol.make_dir(folder); !s.ok()) return s;
        if (Status s = vol.create(file, "TEXT", "ttxt"); !s.ok()) return s;
        Result<OpenFork> opened = vol.open(file);
        if (!opened.ok()) return opened.status();
        Result<size_t> n = opened->write(qtest::bytes_of(std::string(40000, 'x')));
        if (!n.ok()) return n.status();
        return std::move(*opened).close();
    }
};

// Undone, an operation leaves every block the volume uses as it was.
TEST_F(OperationGuard, UncommittedIsUndoneToTheVolumesBytes) {
    {
        MountedVolume vol = mount();
        ASSERT_EQ(qtest::outcome(vol.create(":Kept", "TEXT", "ttxt")), "ok");
        ASSERT_EQ(qtest::outcome(std::move(vol).unmount()), "ok");
    }
    const std::string before = qtest::read_file(image);
    MountedVolume vol = mount();
    {
        Result<VolumeOperation> op = vol.begin_operation();
        ASSERT_TRUE(op.ok());
        ASSERT_EQ(qtest::outcome(change(vol, ":Folder", ":Folder:File")), "ok");
        ASSERT_EQ(qtest::outcome(vol.remove(":Kept")), "ok");
        EXPECT_TRUE(vol.stat(":Folder:File").ok());
    }  // dropped uncommitted
    EXPECT_EQ(vol.stat(":Folder").status().error(), ENOENT);
    EXPECT_TRUE(vol.stat(":Kept").ok());
    // Undone explicitly, with the outcome.
    Result<VolumeOperation> op = vol.begin_operation();
    ASSERT_TRUE(op.ok());
    ASSERT_EQ(qtest::outcome(change(vol, ":Other", ":Other:File")), "ok");
    EXPECT_EQ(qtest::outcome(std::move(*op).undo()), "ok");
    EXPECT_EQ(vol.stat(":Other").status().error(), ENOENT);
    ASSERT_EQ(qtest::outcome(std::move(vol).unmount()), "ok");
    EXPECT_EQ(changed_blocks(before, qtest::read_file(image)), std::vector<uint32_t>{});
    EXPECT_VOLUME_CONSISTENT(image);
}

TEST_F(OperationGuard, CommittedAndCheckpointedChangesStay) {
    MountedVolume vol = mount();
    Result<VolumeOperation> op = vol.begin_operation();
    ASSERT_TRUE(op.ok());
    ASSERT_EQ(qtest::outcome(change(vol, ":Committed", ":Committed:File")), "ok");
    ASSERT_EQ(qtest::outcome(std::move(*op).commit()), "ok");
    {
        Result<VolumeOperation> partly = vol.begin_operation();
        ASSERT_TRUE(partly.ok());
        ASSERT_EQ(qtest::outcome(change(vol, ":Before", ":Before:File")), "ok");
        ASSERT_EQ(qtest::outcome(partly->checkpoint()), "ok");
        EXPECT_TRUE(partly->open());
        ASSERT_EQ(qtest::outcome(change(vol, ":After", ":After:File")), "ok");
    }  // dropped: only what followed the checkpoint is undone
    ASSERT_EQ(qtest::outcome(std::move(vol).unmount()), "ok");

    vol = mount();
    ASSERT_TRUE(vol);
    EXPECT_EQ(qtest::names_of(vol.list(":")), (std::vector<std::string>{"Before", "Committed"}));
    Result<Entry> file = vol.stat(":Committed:File");
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file->data_size, 40000u);
    EXPECT_TRUE(vol.stat(":Before:File").ok());
    ASSERT_EQ(qtest::outcome(std::move(vol).unmount()), "ok");
    EXPECT_VOLUME_CONSISTENT(image);
}

}  // namespace

}  // namespace quivane
