// Apple's fsck_hfs as the second judge of our volumes: it is there (or the
// skip says why), it catches what our own checker lets pass, and new volumes
// of every size, also over old contents, satisfy it.
#include "support/apple_checker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "library_fixture.h"
#include "support/library_session.h"
#include "support/outcome.h"

namespace quivane {

namespace {

#define REQUIRE_APPLE_HFS()             \
    if (qtest::apple_hfs_dir().empty()) \
    GTEST_SKIP() << "Apple's fsck_hfs: skipped: " << qtest::apple_hfs_skip_reason()

TEST(AppleChecker, IsBuilt) {
    REQUIRE_APPLE_HFS();
    qtest::FormattedImage img(2880);
    EXPECT_TRUE(qtest::apple_fsck_clean(img.path));
}

// Leftovers in a free catalog node (node 11 of the 800 KB layout, volume
// block 4 + 12 + 11) are no concern of our checker; Apple's refuses them.
TEST(AppleChecker, CatchesWhatOurCheckerLetsPass) {
    REQUIRE_APPLE_HFS();
    qtest::FormattedImage img(1600);
    {
        std::fstream f(img.path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(27 * 512 + 100);
        f.write("left over", 9);
    }
    EXPECT_TRUE(qtest::check_volume(img.path).consistent());
    ::testing::AssertionResult r = qtest::apple_fsck_clean(img.path);
    ASSERT_FALSE(r);
    EXPECT_NE(std::string(r.message()).find("Unused node is not erased"), std::string::npos)
        << r.message();
}

// A medium full of old bytes: the new trees' free nodes must still be zero.
TEST(AppleChecker, FormatOverOldContentsIsClean) {
    qtest::ScratchDir dir;
    std::string path = dir.file("old.img");
    std::ofstream(path, std::ios::binary) << std::string(2880 * 512, '\xA5');
    ASSERT_EQ(qtest::outcome(vl_format(qtest::library_session(), path.c_str(), 0, "Reused")), "ok");
    EXPECT_VOLUME_CONSISTENT(path);
}

// Beyond the worked layouts: 2 GiB, the largest volume whose tree files
// grow by 1/128 of it, and the largest volume of all.
class LargeFormat : public ::testing::TestWithParam<uint64_t> {};

TEST_P(LargeFormat, IsCleanWithAFileAndADirectory) {
    qtest::UnmountAll guard;
    qtest::ScratchDir dir;
    std::string img = qtest::make_image(dir, "v.img", GetParam());
    ASSERT_EQ(qtest::outcome(vl_format(qtest::library_session(), img.c_str(), 0, "Large")), "ok");
    Volume* vol =
        qtest::or_null(vl_mount(qtest::library_session(), img.c_str(), 0, MOUNT_READWRITE_WANTED));
    ASSERT_NE(vol, nullptr);
    ASSERT_EQ(qtest::outcome(vl_mkdir(vol, "d")), "ok");
    ASSERT_EQ(qtest::outcome(vl_create(vol, ":d:f", "TEXT", "ttxt")), "ok");
    ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    EXPECT_VOLUME_CONSISTENT(img);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeFormat,
                         ::testing::Values(4194304ull, 1075840000ull, (1ull << 32) + 100),
                         [](const auto& p) { return std::to_string(p.param); });

}  // namespace

}  // namespace quivane
