// The tree files: a node is the fork blocks it spans, and on a volume that
// fills up the catalog keeps in reserve the nodes an insertion may split
// into, growing to that reserve by no more blocks than it needs, so that
// the files it is for still fit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "hfs/catalog/library_fixture.h"
#include "hfs/volume/volume.h"

namespace quivane {

namespace {

// What the image says of its free blocks and of its catalog's reserve.
struct Fill {
    uint32_t free_blocks;   // drFreeBks
    uint32_t reserve_lack;  // allocation blocks the catalog lacks for one insertion
};

Fill read_fill(const std::string& image) {
    std::string mdb = qtest::read_bytes(image, 1024, 162);
    uint32_t block_size = qtest::be32(mdb, 20);  // drAlBlkSiz
    uint64_t header = uint64_t{qtest::be16(mdb, 28)} * 512 +
                      uint64_t{qtest::be16(mdb, 150)} * block_size;  // drAlBlSt, drCTExtRec
    std::string node = qtest::read_bytes(image, header + 14, 30);
    uint32_t depth = qtest::be16(node, 0);        // bthDepth
    uint32_t free_nodes = qtest::be32(node, 26);  // bthFree
    uint32_t wanted = depth + 1 > free_nodes ? depth + 1 - free_nodes : 0;
    uint32_t per_block = block_size / 512;
    return {qtest::be16(mdb, 34), (wanted + per_block - 1) / per_block};
}

// One file of `bytes` bytes, made as one operation (undone whole when it
// fails, as every command does): success, or the failure.
Status add_file(Volume* vol, const std::string& name, size_t bytes) {
    if (Status s = vl_begin_operation(vol); !s.ok()) return s;
    Status made = vl_create(vol, name.c_str(), "TEXT", "ttxt");
    if (made.ok()) {
        Result<File*> file = vl_open(vol, name.c_str());
        made = file.status();
        if (file.ok()) {
            if (bytes) made = vl_write(*file, std::string(bytes, 'x').data(), bytes).status();
            if (Status closed = vl_close(*file); made.ok()) made = closed;
        }
    }
    Status ended = vl_end_operation(vol, made.ok());
    return made.ok() ? ended : made;
}

// Volumes of several sizes filled with files until one fails (1-byte files
// alone, or after files of up to 6000 bytes): what is left free is no more
// than the catalog lacks of its reserve, and an empty file, which needs no
// block of its own, then fits exactly when the blocks left are those.
TEST(TreeFile, AFullVolumeKeepsNoMoreThanTheCatalogsReserve) {
    const struct {
        uint64_t blocks;
        bool mixed;
    } rows[] = {{1600, false}, {1623, false}, {2106, false}, {3191, false},
                {3487, false}, {5411, false}, {2925, true},  {3455, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.blocks) + (row.mixed ? " mixed" : ""));
        qtest::FormattedImage img(row.blocks);
        qtest::UnmountAll unmount;
        Volume* vol = qtest::or_null(
            vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READWRITE));
        ASSERT_NE(vol, nullptr);
        Status added;
        int files = 0;
        while (row.mixed &&
               (added = add_file(vol, "m" + std::to_string(files), 1 + files * 977 % 6000)).ok())
            files++;
        while ((added = add_file(vol, "f" + std::to_string(files), 1)).ok()) files++;
        ASSERT_EQ(added.error(), ENOSPC) << qtest::outcome(added);
        ASSERT_GT(files, 300);
        ASSERT_EQ(qtest::outcome(vl_flush(vol)), "ok");
        Fill full = read_fill(img.path);
        EXPECT_LE(full.free_blocks, full.reserve_lack) << files << " files";
        Status empty = add_file(vol, "empty", 0);
        EXPECT_EQ(empty.ok(), full.free_blocks == full.reserve_lack) << qtest::outcome(empty);
        ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
        EXPECT_VOLUME_CONSISTENT(img.path);
    }
}

// A node of more than a block is as many fork blocks from n times that
// many: with 4096-byte nodes, node 1 of the catalog file is its fork blocks
// 8 to 15, node 2 blocks 16 to 23, and the file holds an eighth as many
// nodes. The blocks hold distinct bytes (no node of the tree lies there
// yet), and the volume is only read.
TEST(TreeFile, ALargerNodeIsTheForkBlocksItSpans) {
    qtest::FormattedImage img(4096);
    std::string mdb = qtest::read_bytes(img.path, 1024, 162);
    uint32_t block_size = qtest::be32(mdb, 20);  // drAlBlkSiz
    uint64_t file = uint64_t{qtest::be16(mdb, 28)} * 512 +
                    uint64_t{qtest::be16(mdb, 150)} * block_size;  // drAlBlSt, drCTExtRec
    uint32_t physical = qtest::be32(mdb, 146);                     // drCTFlSize
    ASSERT_GE(physical, 24u * 512);
    std::string pattern(16 * 512, '\0');
    for (size_t i = 0; i < pattern.size(); i++) pattern[i] = static_cast<char>(i * 7 % 251 + 1);
    int fd = ::open(img.path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, pattern.data(), pattern.size(), static_cast<off_t>(file + 8 * 512)),
              static_cast<ssize_t>(pattern.size()));
    ::close(fd);
    qtest::UnmountAll unmount;
    Volume* vol =
        qtest::or_null(vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READONLY));
    ASSERT_NE(vol, nullptr);
    TreeFile* tree = &vol->catalog_tree;
    tree->node_size = 4096;
    std::vector<unsigned char> node(4096);
    for (uint32_t n : {1u, 2u}) {
        ASSERT_EQ(qtest::outcome(tree->store->read(tree, n, node.data(), 1)), "ok") << n;
        EXPECT_EQ(std::string(node.begin(), node.end()), pattern.substr((n - 1) * 4096, 4096))
            << "node " << n;
    }
    EXPECT_EQ(tree->store->capacity(tree), physical / 4096);
    tree->node_size = HFS_NODE_SIZE;
}

}  // namespace

}  // namespace quivane
