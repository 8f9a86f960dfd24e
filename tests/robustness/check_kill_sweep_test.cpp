// qcheck -y killed at every write: a damaged volume whose repair rebuilds
// the catalog tree, the bitmap and the MDB is repaired under strace, killed
// at its first, second, ... write (every one). After each kill the next run
// that opens the medium finishes or drops the journal, and the volume is
// byte for byte either the damaged one or the one the whole repair leaves;
// a second repair then leaves it clean for both checkers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "hfs/library.h"
#include "robust_support.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/library_session.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

// Makes a volume of a few files in a folder and damages it: the folder's
// record unreadable (its thread still found), so that the repair rebuilds
// the catalog; and a bitmap bit cleared.
std::string make_damaged(const qtest::Session& s) {
    std::string image = qtest::format_volume(s, "Sweep", "disk.img", 1600);
    qtest::must_run(s, "qmkdir", {"Folder"});
    for (int k = 0; k < 6; ++k) {
        std::string name = "file" + std::to_string(k);
        qtest::write_file(s.file(name), robust::pattern_bytes(700 + 300 * k, k));
        qtest::must_run(s, "qcopy", {"-r", s.file(name), ":Folder:"});
    }
    std::string img = qtest::read_file(image);
    robust::Layout l = robust::read_layout(img);
    robust::LeafRecord folder = robust::find_record(img, l, 2, "Folder");
    robust::put8(img, folder.data, 9);
    size_t bitmap = size_t{robust::be16(img, l.mdb + 14)} * 512;
    robust::put8(img, bitmap + 3, robust::be16(img, bitmap + 3) >> 8 ^ 0x01);
    qtest::write_file(image, img);
    return image;
}

// Opening the medium as the next run would: a committed journal is
// finished, an uncommitted one dropped (the mount itself may refuse the
// damaged volume).
void open_next(const std::string& image) {
    Result<Volume*> vol = vl_mount(qtest::library_session(), image.c_str(), 0, MOUNT_READONLY);
    if (vol.ok()) static_cast<void>(vl_umount(*vol));
}

TEST(CheckKillSweep, EveryWriteOfARepairLeavesTheVolumeDamagedOrRepaired) {
    if (!robust::have_strace()) GTEST_SKIP() << "strace is not installed";
    qtest::Session s;
    std::string image = make_damaged(s);
    const std::string journal = image + "-journal";
    const std::string damaged = qtest::read_file(image);
    qtest::RunResult whole = qtest::run(s, "qcheck", {"-y", "disk.img"});
    ASSERT_EQ(whole.status, 1) << whole.out << whole.err;
    ASSERT_VOLUME_CONSISTENT(image);
    const std::string repaired = qtest::read_file(image);
    qtest::write_file(image, damaged);
    int calls = robust::count_calls(s, "pwrite64", "qcheck", {"-y", "disk.img"});
    ASSERT_GT(calls, 2);
    int as_before = 0, as_repaired = 0;
    for (int n = 1; n <= calls; ++n) {
        SCOPED_TRACE("killed at pwrite64 " + std::to_string(n) + " of " + std::to_string(calls));
        qtest::write_file(image, damaged);
        unlink(journal.c_str());
        std::string inject = "inject=pwrite64:signal=KILL:when=" + std::to_string(n);
        ASSERT_EQ(robust::run_traced(s, {"-o", "/dev/null", "-e", "trace=pwrite64", "-e", inject},
                                     "qcheck", {"-y", "disk.img"}),
                  128 + SIGKILL);
        open_next(image);
        EXPECT_FALSE(qtest::file_exists(journal));
        std::string now = qtest::read_file(image);
        ASSERT_TRUE(now == damaged || now == repaired) << "neither damaged nor repaired";
        (now == damaged ? as_before : as_repaired) += 1;
        qtest::RunResult again = qtest::run(s, "qcheck", {"-y", "disk.img"});
        ASSERT_TRUE(again.status == 0 || again.status == 1) << again.out << again.err;
        ASSERT_VOLUME_CONSISTENT(image);
    }
    EXPECT_GT(as_before, 0);
    EXPECT_GT(as_repaired, 0);
}

}  // namespace

}  // namespace quivane
