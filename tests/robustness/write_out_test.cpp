// Changes that outgrow the block cache wait in memory until the flush, and
// reads and whole-block runs see them as they would see cached blocks.
#include <gtest/gtest.h>

#include <string>

#include "hfs/library.h"
#include "robust_support.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/library_session.h"
#include "support/outcome.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

constexpr int kFiles = 300;

std::string name_of(int i) {
    return ":F" + std::to_string(1000 + i);
}

long write_at(File* f, long at, const std::string& data) {
    if (qtest::count(vl_lseek(f, at, 0)) != at) return -1;
    return qtest::count(vl_write(f, data.data(), data.size()));
}

std::string read_all(File* f) {
    std::string out;
    char buf[8192];
    static_cast<void>(vl_lseek(f, 0, 0));
    long n;
    while ((n = qtest::count(vl_read(f, buf, sizeof buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

TEST(WriteOut, ChangesBeyondTheCacheStayInMemoryAndReadBack) {
    qtest::ScratchDir dir;
    std::string image = dir.file("disk.img");
    qtest::make_blank_image(image, 8192);
    ASSERT_EQ(qtest::outcome(vl_format(qtest::library_session(), image.c_str(), 0, "Held")), "ok");
    std::string before = qtest::read_file(image);
    Volume* vol =
        qtest::or_null(vl_mount(qtest::library_session(), image.c_str(), 0, MOUNT_READWRITE));
    ASSERT_NE(vol, nullptr);
    // Many files with partial blocks: far more dirty blocks than cache slots.
    for (int i = 0; i < kFiles; i++) {
        ASSERT_EQ(qtest::outcome(vl_create(vol, name_of(i).c_str(), "TEXT", "ttxt")), "ok");
        File* f = qtest::or_null(vl_open(vol, name_of(i).c_str()));
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(qtest::count(vl_write(f, robust::pattern_bytes(700, i).data(), 700)), 700);
        ASSERT_EQ(qtest::outcome(vl_close(f)), "ok");
    }
    // Only the in-use mark has reached the medium: its data area is untouched.
    std::string mid = qtest::read_file(image);
    EXPECT_EQ(
        mid.compare(4096, mid.size() - 4096 - 1024, before, 4096, before.size() - 4096 - 1024), 0)
        << "changed blocks reached the medium before the flush";
    // Whole-block runs over held blocks: a run read sees the held bytes, a
    // run write replaces them.
    for (int i = 0; i < kFiles; i += 7) {
        File* f = qtest::or_null(vl_open(vol, name_of(i).c_str()));
        ASSERT_NE(f, nullptr);
        std::string expect = robust::pattern_bytes(700, i);
        std::string more = robust::pattern_bytes(3000, 5000 + i);
        ASSERT_EQ(write_at(f, 700, more), 3000);
        expect += more;
        ASSERT_EQ(read_all(f), expect) << name_of(i);
        std::string over = robust::pattern_bytes(2048, 9000 + i);
        ASSERT_EQ(write_at(f, 0, over), 2048);
        expect.replace(0, 2048, over);
        ASSERT_EQ(read_all(f), expect) << name_of(i);
        ASSERT_EQ(qtest::outcome(vl_close(f)), "ok");
    }
    ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    EXPECT_VOLUME_CONSISTENT(image);
    for (int i = 0; i < kFiles; i++) {
        std::string expect = robust::pattern_bytes(700, i);
        if (i % 7 == 0) {
            expect += robust::pattern_bytes(3000, 5000 + i);
            expect.replace(0, 2048, robust::pattern_bytes(2048, 9000 + i));
        }
        ASSERT_EQ(robust::hfs_read(image, name_of(i)), expect) << name_of(i);
    }
}

}  // namespace

}  // namespace quivane
