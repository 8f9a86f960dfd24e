// The journal beside a medium, written here byte by byte from its layout:
// the next mount applies a committed one and removes it, drops one that
// never committed, and refuses one written for another volume.
#include "hfs/volume/journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "hfs/library.h"
#include "hfs/volume/volume.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/library_session.h"
#include "support/outcome.h"

namespace quivane {

namespace {

void put(std::string& s, size_t at, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; i--, v >>= 8)
        s[at + static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
}

struct JournalRun {
    uint64_t first;
    std::string blocks;  // a multiple of 512 bytes
};

std::string journal_bytes(const std::vector<JournalRun>& runs, uint32_t crdate) {
    size_t nblocks = 0;
    for (const JournalRun& r : runs) nblocks += r.blocks.size() / 512;
    size_t table = (runs.size() * 12 + 511) / 512 * 512;
    std::string j(512 + table, '\0');
    for (size_t i = 0; i < runs.size(); i++) {
        put(j, 512 + i * 12, runs[i].first, 8);
        put(j, 512 + i * 12 + 8, runs[i].blocks.size() / 512, 4);
    }
    for (const JournalRun& r : runs) j += r.blocks;
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 512; i < j.size(); i++)
        h = (h ^ static_cast<unsigned char>(j[i])) * 0x100000001b3ull;
    std::memcpy(&j[0], "QVJRNL01", 8);
    put(j, 8, runs.size(), 4);
    put(j, 12, nblocks, 4);
    put(j, 16, h, 8);
    put(j, 24, 0, 4);       // jhVStart
    put(j, 28, crdate, 4);  // jhCrDate
    return j;
}

class JournalTest : public ::testing::Test {
   protected:
    void SetUp() override {
        image = dir.file("disk.img");
        qtest::make_blank_image(image, 1600);
        ASSERT_EQ(qtest::outcome(vl_format(qtest::library_session(), image.c_str(), 0, "Journal")),
                  "ok");
        before = qtest::read_file(image);
        crdate = static_cast<uint32_t>(static_cast<unsigned char>(before[1026])) << 24 |
                 static_cast<unsigned char>(before[1027]) << 16 |
                 static_cast<unsigned char>(before[1028]) << 8 |
                 static_cast<unsigned char>(before[1029]);
        journal = journal_path(image);
    }

    // Boot blocks 0-1 and block 1500 (free space), as a committed write-out
    // would put them.
    std::vector<JournalRun> runs() const {
        return {{0, std::string(1024, 'B')}, {1500, std::string(512, 'F')}};
    }

    std::string expected_after() const {
        std::string img = before;
        img.replace(0, 1024, std::string(1024, 'B'));
        img.replace(1500 * 512, 512, std::string(512, 'F'));
        return img;
    }

    qtest::ScratchDir dir;
    std::string image, before, journal;
    uint32_t crdate = 0;
};

TEST_F(JournalTest, ReadOnlyMountFinishesACommittedWriteOut) {
    qtest::write_file(journal, journal_bytes(runs(), crdate));
    Result<Volume*> mounted = vl_mount(qtest::library_session(), image.c_str(), 0, MOUNT_READONLY);
    ASSERT_EQ(qtest::outcome(mounted.status()), "ok");
    Volume* vol = *mounted;
    EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    EXPECT_FALSE(qtest::file_exists(journal));
    EXPECT_TRUE(qtest::read_file(image) == expected_after());
}

// A journal cut short or spoilt never committed: the medium was not yet
// touched, and the journal is dropped.
TEST_F(JournalTest, UncommittedJournalIsDropped) {
    std::string good = journal_bytes(runs(), crdate);
    std::string flipped = good;
    flipped[600] ^= 1;
    for (const std::string& j :
         {good.substr(0, good.size() - 1), flipped, std::string(), good.substr(0, 512)}) {
        qtest::write_file(journal, j);
        Result<Volume*> mounted =
            vl_mount(qtest::library_session(), image.c_str(), 0, MOUNT_READWRITE);
        ASSERT_EQ(qtest::outcome(mounted.status()), "ok");
        Volume* vol = *mounted;
        EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
        EXPECT_FALSE(qtest::file_exists(journal));
        EXPECT_TRUE(qtest::read_file(image) == before);
    }
}

// A journal for another volume (another creation date) is left alone and
// the mount refused, so that it is not written over the wrong volume.
TEST_F(JournalTest, JournalOfAnotherVolumeIsRefused) {
    qtest::write_file(journal, journal_bytes(runs(), crdate + 1));
    EXPECT_STREQ(vl_mount(qtest::library_session(), image.c_str(), 0, MOUNT_READWRITE_WANTED)
                     .status()
                     .message(),
                 "the journal beside the medium belongs to another volume");
    EXPECT_TRUE(qtest::file_exists(journal));
    EXPECT_TRUE(qtest::read_file(image) == before);
}

}  // namespace

}  // namespace quivane
