// Formatting: the layouts chosen for media of several sizes, field by field,
// the refusals, and formatting one partition of a partitioned medium.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "hfs/catalog/library_fixture.h"
#include "hfs/library.h"
#include "hfs/volume/volume.h"
#include "support/library_session.h"
#include "support/outcome.h"

namespace quivane {

namespace {

using qtest::be16;
using qtest::be32;

// The expected results of formatting a medium of a given length. blocks, bitmap_blocks and alblst
// count 512-byte blocks, nmalblks and tree_clump count allocation blocks, and alblksiz and clpsiz
// are in bytes.
struct Layout {
    uint64_t blocks;
    // The 512-byte blocks in one allocation block, large enough to keep the count within 16 bits:
    // 65535 blocks manage with 1, 65536 need 2, and 1048576 need 17.
    uint32_t lpa;
    uint32_t alblksiz;
    uint32_t bitmap_blocks;
    // The allocation area follows the two boot blocks, the directory block and the bitmap, so this
    // is 3 + bitmap_blocks.
    uint32_t alblst;
    // What fits between alblst and the last two blocks, rounded down: (1048576 - 19 - 2) / 17
    // gives 61679.
    uint32_t nmalblks;
    uint32_t clpsiz;
    // In these rows it is nmalblks / 128 rounded down, for example 40945 / 128 = 319.
    uint32_t tree_clump;  // allocation blocks in each tree file
};

// The sizes run from the smallest medium accepted, over both sides of the step from 65535 to 65536
// blocks, to one whose trees need map nodes.
const Layout layouts[] = {
    {1600, 1, 512, 1, 4, 1594, 2048, 12},           {2880, 1, 512, 1, 4, 2874, 2048, 22},
    {40960, 1, 512, 10, 13, 40945, 2048, 319},      {65535, 1, 512, 16, 19, 65514, 2048, 511},
    {65536, 2, 1024, 8, 11, 32761, 4096, 255},      {204800, 4, 2048, 13, 16, 51195, 8192, 399},
    {1048576, 17, 8704, 16, 19, 61679, 34816, 481},
};

// The header node has bits for 2048 nodes and each map node for 3936 more. Adding 3935 before
// dividing rounds up: 8177 nodes, as in the largest layout, leave 6129 unmapped and need 2 map
// nodes.
uint32_t map_nodes(uint32_t nodes) {
    return nodes <= 2048 ? 0 : (nodes - 2048 + 3935) / 3936;
}

class FormatLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(FormatLayout, WritesTheExpectedMasterDirectoryBlockAndTrees) {
    const Layout& l = GetParam();
    qtest::ScratchDir dir;
    std::string img = qtest::make_image(dir, "v.img", l.blocks);
    ASSERT_EQ(qtest::outcome(vl_format(qtest::library_session(), img.c_str(), 0, "Worked")), "ok");

    // The directory block is the third block of the volume, at byte 1024. The offsets below count
    // from its start, and its numbers are big-endian.
    std::string mdb = qtest::read_bytes(img, 1024, 512);
    EXPECT_EQ(be16(mdb, 0), 0x4244u);
    EXPECT_EQ(be16(mdb, 10) & 0x0100u, 0x0100u) << "cleanly unmounted";
    EXPECT_EQ(be16(mdb, 12), 0u) << "drNmFls";
    EXPECT_EQ(be16(mdb, 14), 3u) << "drVBMSt";
    EXPECT_EQ(be16(mdb, 18), l.nmalblks) << "drNmAlBlks";
    EXPECT_EQ(be32(mdb, 20), l.alblksiz) << "drAlBlkSiz";
    EXPECT_EQ(be32(mdb, 24), l.clpsiz) << "drClpSiz";
    EXPECT_EQ(be16(mdb, 28), l.alblst) << "drAlBlSt";
    EXPECT_EQ(be32(mdb, 30), 16u) << "drNxtCNID";
    // A new volume has just its two tree files in use: with 1600 blocks, 1594 - 2 * 12 = 1570 are
    // free.
    EXPECT_EQ(be16(mdb, 34), l.nmalblks - 2 * l.tree_clump) << "drFreeBks";
    // The name is stored with its length in front. The 7 covers that byte and the six letters. A
    // hex escape runs on through any hex digits, so a name starting with a to f would need the
    // literal split after \x06.
    EXPECT_EQ(mdb.substr(36, 7), std::string("\x06Worked", 7));
    EXPECT_EQ(be32(mdb, 74), l.tree_clump * l.alblksiz) << "drXTClpSiz";
    EXPECT_EQ(be32(mdb, 78), l.tree_clump * l.alblksiz) << "drCTClpSiz";
    EXPECT_EQ(be16(mdb, 82), 0u) << "drNmRtDirs";
    EXPECT_EQ(be32(mdb, 84), 0u) << "drFilCnt";
    EXPECT_EQ(be32(mdb, 88), 0u) << "drDirCnt";
    EXPECT_EQ(be32(mdb, 130), l.tree_clump * l.alblksiz) << "drXTFlSize";
    // The extents tree starts at allocation block 0 and the catalog follows directly, so the start
    // of the second equals the length of the first.
    EXPECT_EQ(be16(mdb, 134), 0u);
    EXPECT_EQ(be16(mdb, 136), l.tree_clump);
    EXPECT_EQ(be32(mdb, 146), l.tree_clump * l.alblksiz) << "drCTFlSize";
    EXPECT_EQ(be16(mdb, 150), l.tree_clump);
    EXPECT_EQ(be16(mdb, 152), l.tree_clump);
    EXPECT_EQ(qtest::read_bytes(img, (l.blocks - 2) * 512, 512), mdb) << "alternate MDB";
    EXPECT_EQ(qtest::read_bytes(img, 0, 1024), std::string(1024, '\0')) << "boot blocks";

    // Bitmap: exactly the two tree clumps are in use.
    std::string bitmap = qtest::read_bytes(img, 3 * 512, l.bitmap_blocks * 512);
    uint32_t used = 0;
    // The highest bit of a byte belongs to the lowest block: block 10 is in byte 1 under the mask
    // 0x20.
    for (uint32_t n = 0; n < l.nmalblks; ++n) used += (uint8_t(bitmap[n / 8]) >> (7 - n % 8)) & 1;
    EXPECT_EQ(used, 2 * l.tree_clump);
    EXPECT_EQ(uint8_t(bitmap[0]) & 0x80, 0x80);

    // A node is 512 bytes, one block, so a tree file holds as many nodes as it has 512-byte
    // blocks.
    uint32_t nodes = l.lpa * l.tree_clump;
    uint32_t maps = map_nodes(nodes);
    // The extents tree is empty: its header and map nodes are in use and its depth is 0. The
    // catalog already describes the root directory in one leaf, so it has one node fewer free and
    // depth 1. With 1600 blocks that is 11 and 10 free of 12.
    struct Tree {
        uint64_t header_block;
        uint32_t key_len;
        uint32_t free;
        uint32_t depth;
    } trees[] = {
        {l.alblst, 7, nodes - 1 - maps, 0},
        {l.alblst + uint64_t{l.tree_clump} * l.lpa, 37, nodes - 2 - maps, 1},
    };
    for (const Tree& t : trees) {
        std::string h = qtest::read_bytes(img, t.header_block * 512, 512);
        EXPECT_EQ(uint8_t(h[8]), 1u) << "header node type";
        EXPECT_EQ(be16(h, 10), 3u);
        EXPECT_EQ(be16(h, 14), t.depth) << "bthDepth";
        EXPECT_EQ(be16(h, 32), 512u) << "bthNodeSize";
        EXPECT_EQ(be16(h, 34), t.key_len) << "bthKeyLen";
        EXPECT_EQ(be32(h, 36), nodes) << "bthNNodes";
        EXPECT_EQ(be32(h, 40), t.free) << "bthFree";
        // Record offsets stand at the end of the node in reverse order: the records start at 14,
        // 120 and 248, and free space at 504. The third one is the map, 256 bytes or 2048 bits,
        // which is where the limit in map_nodes comes from.
        EXPECT_EQ(be16(h, 510), 14u);
        EXPECT_EQ(be16(h, 508), 120u);
        EXPECT_EQ(be16(h, 506), 248u);
        EXPECT_EQ(be16(h, 504), 504u);
        // The header links to the first map node and holds 0 when its own map is enough.
        EXPECT_EQ(be32(h, 0) != 0, maps > 0) << "map node chain";
    }
    EXPECT_VOLUME_CONSISTENT(img);
}

// The block count becomes the name of the test, so it has to differ from row to row.
INSTANTIATE_TEST_SUITE_P(Layouts, FormatLayout, ::testing::ValuesIn(layouts),
                         [](const auto& p) { return std::to_string(p.param.blocks); });

TEST(Format, NewVolumeMountsWithAnEmptyRootNamedAfterIt) {
    qtest::UnmountAll guard;
    qtest::FormattedImage img(2880, "Fresh Disk");
    Volume* vol = qtest::or_null(
        vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READWRITE_WANTED));
    ASSERT_NE(vol, nullptr);
    DirEntry ent;
    // The root carries the volume's name, its id is 2, and its parent id 1 belongs to no directory
    // on the volume.
    ASSERT_EQ(qtest::outcome(vl_stat(vol, ":", &ent)), "ok");
    EXPECT_STREQ(ent.name, "Fresh Disk");
    EXPECT_EQ(ent.cnid, 2u);
    EXPECT_EQ(ent.parid, 1u);
    EXPECT_EQ(ent.valence, 0u);
    Dir* d = qtest::or_null(vl_opendir(vol, ":"));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(qtest::outcome(vl_readdir(d, &ent)), "false");
    vl_closedir(d);
    EXPECT_EQ(vl_rmdir(vol, "Fresh Disk:").error(), EINVAL) << "the root cannot be removed";
    EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
}

// The message is kept without its errno, because the refusals in the table share EINVAL and the
// loop adds it.
struct Refusal {
    const char* label;
    uint64_t blocks;
    const char* name;
    const char* message;
};

TEST(Format, RefusesBadNamesAndSmallMedia) {
    // The rows sit just outside the limits: 1600 blocks are exactly 800K, so 1599 are one too few,
    // and 28 characters are one too many.
    const Refusal rows[] = {
        {"1599 blocks", 1599, "Vol", "volume size must be >= 800K"},
        {"colon", 1600, "a:b", "volume name may not contain colons"},
        {"empty name", 1600, "", "volume name must be 1-27 chars"},
        {"28 characters", 1600, "abcdefghijklmnopqrstuvwxyz12", "volume name must be 1-27 chars"},
    };
    for (const Refusal& row : rows) {
        qtest::ScratchDir dir;
        std::string img = qtest::make_image(dir, "v.img", row.blocks);
        EXPECT_EQ(qtest::outcome(vl_format(qtest::library_session(), img.c_str(), 0, row.name)),
                  std::string(row.message) + "|" + std::to_string(EINVAL))
            << row.label;
        // The first four blocks would hold the boot blocks, the directory block and the start of
        // the bitmap. They are still zero, so the refusal came before anything was written there.
        EXPECT_EQ(qtest::read_bytes(img, 0, 2048), std::string(2048, '\0')) << row.label;
    }
    qtest::ScratchDir dir;
    std::string img = qtest::make_image(dir, "v.img", 1600);
    // The longest name allowed is accepted, on a medium of the smallest size allowed.
    EXPECT_EQ(qtest::outcome(vl_format(qtest::library_session(), img.c_str(), 0,
                                       "abcdefghijklmnopqrstuvwxyz1")),
              "ok")
        << "27 characters";
    EXPECT_EQ(qtest::outcome(
                  vl_format(qtest::library_session(), dir.file("missing/x.img").c_str(), 0, "Vol")),
              "error opening device for writing|" + std::to_string(ENOENT));
}

TEST(Format, MeasuresAnUnpartitionedMediumByReading) {
    qtest::ScratchDir dir;
    std::string img = qtest::make_image(dir, "v.img", 3000);
    ASSERT_EQ(qtest::outcome(vl_format(qtest::library_session(), img.c_str(), 0, "Odd")), "ok");
    std::string mdb = qtest::read_bytes(img, 1024, 512);
    // Four blocks before the allocation area and two after it are not counted, which leaves 2994,
    // with the alternate directory block at 3000 - 2.
    EXPECT_EQ(be16(mdb, 18), 3000u - 6);
    EXPECT_EQ(qtest::read_bytes(img, 2998 * 512, 512), mdb);
    EXPECT_VOLUME_CONSISTENT(img);
}

// Beyond 512 GiB the tree clump of 1/128 of the volume no longer fits a
// 32-bit file length; beyond 2^32 - 1 blocks the volume cannot reach the rest
// of the medium.
TEST(Format, HugeMediaKeepTheTreeFilesWithinTheirLengths) {
    // vlen is the part of the medium the volume covers, and differs from blocks in the second row,
    // where the medium is longer than a 32-bit count can express.
    struct Row {
        uint64_t blocks;
        uint32_t vlen;
        uint32_t alblksiz;
        uint32_t nmalblks;
        uint32_t tree_clump;
    } rows[] = {
        {1075840000, 1075840000, 8405504, 65532, 510},
        {(1ull << 32) + 100, 0xFFFFFFFF, 33554432, 65535, 127},
    };
    // In the first row 65532 / 128 gives 511 blocks, but 511 * 8405504 is over 4294967295, so 510
    // are used. In the second, 128 blocks of 32 MiB are exactly 2^32 bytes, one too many for the
    // field, which leaves 127.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.blocks);
        qtest::UnmountAll guard;
        qtest::ScratchDir dir;
        std::string img = qtest::make_image(dir, "v.img", row.blocks);
        ASSERT_EQ(qtest::outcome(vl_format(qtest::library_session(), img.c_str(), 0, "Huge")),
                  "ok");
        std::string mdb = qtest::read_bytes(img, 1024, 512);
        EXPECT_EQ(be32(mdb, 20), row.alblksiz);
        EXPECT_EQ(be16(mdb, 18), row.nmalblks);
        EXPECT_EQ(be32(mdb, 24), row.alblksiz) << "drClpSiz: one block, as blocks exceed 1 MiB";
        EXPECT_EQ(be32(mdb, 74), row.tree_clump * row.alblksiz) << "drXTClpSiz";
        EXPECT_EQ(be32(mdb, 130), row.tree_clump * row.alblksiz) << "drXTFlSize";
        EXPECT_EQ(be32(mdb, 146), row.tree_clump * row.alblksiz) << "drCTFlSize";
        // The 2ull makes the whole offset a 64-bit one; in 32 bits the multiplication by 512 would
        // wrap. In the second row this block lies well before the end of the medium.
        EXPECT_EQ(qtest::read_bytes(img, (row.vlen - 2ull) * 512, 512), mdb) << "alternate MDB";

        Volume* vol = qtest::or_null(
            vl_mount(qtest::library_session(), img.c_str(), 0, MOUNT_READWRITE_WANTED));
        ASSERT_NE(vol, nullptr);
        EXPECT_EQ(vol->vlen, row.vlen) << "where formatting put the alternate MDB";
        ASSERT_EQ(qtest::outcome(vl_mkdir(vol, "d")), "ok");
        ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    }
}

// Formatting over old data where the trees go: a tree of more nodes than its
// header maps gets a map node at once, which the zeroing of the old bytes
// must leave alone (512 MiB: 8176 catalog nodes).
TEST(Format, OverOldBytesKeepsTheMapNodesOfLargeTrees) {
    qtest::UnmountAll guard;
    qtest::ScratchDir dir;
    std::string img = qtest::make_image(dir, "v.img", 1048576);
    // 10 MiB reach past both tree files, which take 2 * 8177 blocks from block 19 on and end at
    // about 8 MiB, so every node is formatted over old bytes.
    const std::string junk(10 << 20, '\xA5');
    int fd = ::open(img.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
    ::close(fd);
    ASSERT_EQ(qtest::outcome(vl_format(qtest::library_session(), img.c_str(), 0, "Again")), "ok");
    Volume* vol =
        qtest::or_null(vl_mount(qtest::library_session(), img.c_str(), 0, MOUNT_READWRITE_WANTED));
    ASSERT_NE(vol, nullptr);
    // A change to the catalog and an unmount put the new trees to use before the consistency check
    // looks at them.
    ASSERT_EQ(qtest::outcome(vl_mkdir(vol, "d")), "ok");
    ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    EXPECT_VOLUME_CONSISTENT(img);
}

// A medium that takes no write beyond its first MiB: the catalog file lies
// further out, so the write-out fails; the MDB never reaches the medium and
// all the blocks the cache held (over a hundred map nodes) are freed.
TEST(Format, FailedWriteOutLeavesNoVolumeBehind) {
    qtest::ScratchDir dir;
    // The image is made before the limit is lowered, which would otherwise stop it from reaching
    // its full length.
    std::string img = qtest::make_image(dir, "v.img", 66000000);
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit low = old;
    // The soft limit alone is lowered, so the process may raise it again without privileges.
    low.rlim_cur = 1 << 20;
    // Writing past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
    // the write fail with EFBIG. It has to be ignored before the limit takes effect and restored
    // after the limit is lifted.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    // The result is kept and checked after the limit is back, so no failed assertion can leave the
    // test program with the low limit.
    Status r = vl_format(qtest::library_session(), img.c_str(), 0, "Fails");
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(qtest::outcome(r), "error writing to device|" + std::to_string(EFBIG));
    // The directory block lies within the first MiB and could have been written, so its absence
    // shows that it is not written ahead of the blocks that failed.
    EXPECT_EQ(qtest::read_bytes(img, 1024, 512), std::string(512, '\0')) << "no MDB";
}

// A medium with a driver descriptor, a three-entry map and two HFS
// partitions of 2000 and 1700 blocks.
void write_partition_map(const std::string& img) {
    // The image must already have its full length, as the bytes are set in place without a check.
    std::string disk = qtest::read_file(img);
    auto put16 = [&](size_t at, uint32_t v) {
        disk[at] = char(v >> 8);
        disk[at + 1] = char(v);
    };
    auto put32 = [&](size_t at, uint32_t v) {
        put16(at, v >> 16);
        put16(at + 2, v & 0xFFFF);
    };
    put16(0, 0x4552);
    put16(2, 512);
    put32(4, 4000);
    // The partitions follow one another without a gap: 64 + 2000 = 2064 and 2064 + 1700 = 3764,
    // which leaves 236 of the 4000 blocks outside the map.
    struct Entry {
        uint32_t start, count;
        const char* type;
    } entries[] = {
        {1, 63, "Apple_partition_map"}, {64, 2000, "Apple_HFS"}, {2064, 1700, "Apple_HFS"}};
    for (size_t i = 0; i < 3; ++i) {
        // Block 0 is the driver descriptor, so entry i goes into block i + 1. Each entry repeats
        // the total of three.
        size_t b = (i + 1) * 512;
        put16(b, 0x504D);
        put32(b + 4, 3);
        put32(b + 8, entries[i].start);
        put32(b + 12, entries[i].count);
        // No terminator is copied; the zeros already in the image end the type.
        std::memcpy(&disk[b + 48], entries[i].type, std::strlen(entries[i].type));
    }
    qtest::write_file(img, disk);
}

TEST(Format, SecondPartitionLeavesTheMapAndTheFirstPartitionAlone) {
    qtest::ScratchDir dir;
    std::string img = qtest::make_image(dir, "disk.img", 4000);
    write_partition_map(img);
    // Partition numbers count the HFS partitions and not the entries of the map: 1 is the map's
    // second entry.
    ASSERT_EQ(qtest::outcome(vl_format(qtest::library_session(), img.c_str(), 1, "First")), "ok");
    // The two pieces kept surround the second partition: the map and the first volume before it,
    // and the 236 unclaimed blocks behind it.
    std::string before = qtest::read_bytes(img, 0, 2064 * 512);
    std::string tail = qtest::read_bytes(img, 3764 * 512, 236 * 512);

    ASSERT_EQ(qtest::outcome(vl_format(qtest::library_session(), img.c_str(), 2, "Second")), "ok");
    EXPECT_EQ(qtest::read_bytes(img, 0, 2064 * 512), before);
    EXPECT_EQ(qtest::read_bytes(img, 3764 * 512, 236 * 512), tail);
    // Within a partition the layout is that of a whole medium, so the directory block is the third
    // block from the partition's start.
    std::string mdb = qtest::read_bytes(img, (2064 + 2) * 512, 512);
    EXPECT_EQ(be16(mdb, 0), 0x4244u);
    EXPECT_EQ(be16(mdb, 18), 1700u - 6);
    EXPECT_VOLUME_CONSISTENT(img, 1);
    EXPECT_VOLUME_CONSISTENT(img, 2);

    // The map has three entries but just two HFS partitions, so there is no third one to format.
    EXPECT_EQ(qtest::outcome(vl_format(qtest::library_session(), img.c_str(), 3, "Third")),
              "can't find HFS partition|" + std::to_string(EINVAL));
}

}  // namespace

}  // namespace quivane
