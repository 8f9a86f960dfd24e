// MFS file directory entries, laid out by a small writer field by field as
// Inside Macintosh gives them: each field decodes from its offset, a block's
// entries end at the first unused one, and an entry that runs out of its
// block or a file number used twice is refused.
#include "mfs/directory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quivane {

namespace {

void put(std::vector<unsigned char>& b, size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        b[at + i] = static_cast<unsigned char>(v >> (8 * (bytes - 1 - i)));
}

// Writes an entry at offset at of dir: its length, padded to even.
size_t entry(std::vector<unsigned char>& dir, size_t at, uint32_t number, const std::string& name,
             int16_t folder = 0, uint8_t flags = MFS_ENTRY_USED) {
    dir[at] = flags;
    dir[at + 1] = 0;                                      // flTyp
    std::copy_n("APPLMACA", 8, dir.begin() + at + 2);     // fdType, fdCreator
    put(dir, at + 10, 0x2100, 2);                         // fdFlags
    put(dir, at + 12, 0x00280050, 4);                     // fdLocation
    put(dir, at + 16, static_cast<uint16_t>(folder), 2);  // fdFldr
    put(dir, at + 18, number, 4);                         // flFlNum
    put(dir, at + 22, 5, 2);                              // flStBlk
    put(dir, at + 24, 1500, 4);                           // flLgLen
    put(dir, at + 28, 2048, 4);                           // flPyLen
    put(dir, at + 32, 7, 2);                              // flRStBlk
    put(dir, at + 34, 300, 4);                            // flRLgLen
    put(dir, at + 38, 1024, 4);                           // flRPyLen
    put(dir, at + 42, 0x9A000000, 4);                     // flCrDat
    put(dir, at + 46, 0x9A001000, 4);                     // flMdDat
    dir[at + 50] = static_cast<unsigned char>(name.size());
    std::copy(name.begin(), name.end(), dir.begin() + at + 51);
    return (51 + name.size() + 1) & ~size_t{1};
}

MfsMdb two_blocks() {
    MfsMdb m;
    m.drBlLen = 2;
    return m;
}

TEST(MfsDirectory, EveryFieldDecodesFromItsOffset) {
    std::vector<unsigned char> dir(2 * MFS_BLOCK);
    entry(dir, 0, 17, "MacWrite", 3, MFS_ENTRY_USED | MFS_ENTRY_LOCKED);
    Result<std::vector<MfsFile>> files = mfs_decode_directory(two_blocks(), dir);
    ASSERT_TRUE(files.ok());
    ASSERT_EQ(files->size(), 1u);
    const MfsFile& f = (*files)[0];
    EXPECT_EQ(f.flFlags, MFS_ENTRY_USED | MFS_ENTRY_LOCKED);
    EXPECT_EQ(std::string(f.flUsrWds.begin(), f.flUsrWds.begin() + 8), "APPLMACA");
    EXPECT_EQ(f.folder(), 3);
    EXPECT_EQ(f.flFlNum, 17u);
    EXPECT_EQ(f.flStBlk, 5);
    EXPECT_EQ(f.flLgLen, 1500u);
    EXPECT_EQ(f.flPyLen, 2048u);
    EXPECT_EQ(f.flRStBlk, 7);
    EXPECT_EQ(f.flRLgLen, 300u);
    EXPECT_EQ(f.flRPyLen, 1024u);
    EXPECT_EQ(f.flCrDat, 0x9A000000u);
    EXPECT_EQ(f.flMdDat, 0x9A001000u);
    EXPECT_EQ(f.flNam, "MacWrite");
}

TEST(MfsDirectory, EntriesPackPassOverDeletedOnesAndEndAtUnusedSpace) {
    std::vector<unsigned char> dir(2 * MFS_BLOCK);
    size_t at = entry(dir, 0, 16, "Odd");  // 54 bytes: padded
    at += entry(dir, at, 17, "Deleted", 0, 0);
    at += entry(dir, at, 18, "Even", -3);
    entry(dir, at + 20, 19, "Hidden");  // after unused space: not read
    entry(dir, MFS_BLOCK, 20, "Second");
    Result<std::vector<MfsFile>> files = mfs_decode_directory(two_blocks(), dir);
    ASSERT_TRUE(files.ok());
    std::vector<std::string> names;
    for (const MfsFile& f : *files) names.push_back(f.flNam);
    EXPECT_EQ(names, (std::vector<std::string>{"Odd", "Even", "Second"}));
    EXPECT_EQ((*files)[1].folder(), -3);
}

TEST(MfsDirectory, DamageIsRefused) {
    std::vector<unsigned char> over(2 * MFS_BLOCK);
    size_t at = entry(over, 0, 14, std::string(200, 'a'));  // 252 bytes
    at += entry(over, at, 15, std::string(149, 'b'));       // 200 bytes
    entry(over, at, 16, "Too long a name");                 // 66 bytes in the last 60
    std::vector<unsigned char> twice(2 * MFS_BLOCK);
    entry(twice, entry(twice, 0, 16, "One"), 16, "Two");
    std::vector<unsigned char> nameless(2 * MFS_BLOCK);
    entry(nameless, 0, 16, "");
    for (const auto& [dir, message] :
         {std::pair{over, "runs out of its block"}, std::pair{twice, "one file number"},
          std::pair{nameless, "runs out of its block"}}) {
        Result<std::vector<MfsFile>> r = mfs_decode_directory(two_blocks(), dir);
        ASSERT_FALSE(r.ok()) << message;
        EXPECT_NE(std::string(r.status().message()).find(message), std::string::npos)
            << r.status().message();
    }
}

}  // namespace

}  // namespace quivane
