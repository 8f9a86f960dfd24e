// The alternate Master Directory Block stays in the medium's second-to-last
// block when the allocation area ends short of the medium, also after the
// catalog file grows.
#include <gtest/gtest.h>

#include <string>

#include "hfs/library.h"
#include "hfs/volume/volume.h"
#include "library_fixture.h"
#include "support/library_session.h"
#include "support/outcome.h"

namespace quivane {

namespace {

using qtest::be32;

TEST(AlternateMdb, FollowsCatalogGrowthAtTheEndOfTheMedium) {
    // 65536 blocks with 1024-byte allocation blocks: one block is left over.
    qtest::ScratchDir dir;
    std::string image = qtest::make_image(dir, "vol.img", 65536);
    ASSERT_EQ(qtest::outcome(vl_format(qtest::library_session(), image.c_str(), 0, "Alt")), "ok");
    std::string before = qtest::read_bytes(image, 2 * 512, 512);

    Volume* vol =
        qtest::or_null(vl_mount(qtest::library_session(), image.c_str(), 0, MOUNT_READWRITE));
    ASSERT_NE(vol, nullptr);
    uint32_t catalog_size = vol->mdb.drCTFlSize;
    for (int i = 0; vol->mdb.drCTFlSize == catalog_size && i < 20000; ++i) {
        std::string name = ":file " + std::to_string(i);
        ASSERT_EQ(qtest::outcome(vl_create(vol, name.c_str(), "TEXT", "ttxt")), "ok") << name;
    }
    ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");

    std::string primary = qtest::read_bytes(image, 2 * 512, 512);
    std::string alternate = qtest::read_bytes(image, (65536 - 2) * 512ull, 512);
    ASSERT_GT(be32(primary, 146), be32(before, 146)) << "the catalog file did not grow";
    EXPECT_EQ(be32(alternate, 146), be32(primary, 146));            // drCTFlSize
    EXPECT_EQ(alternate.substr(150, 12), primary.substr(150, 12));  // drCTExtRec
    EXPECT_VOLUME_CONSISTENT(image);
}

}  // namespace

}  // namespace quivane
