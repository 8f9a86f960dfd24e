#include "hfs/io/block_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hfs/io/device.h"
#include "hfs/volume/volume.h"
#include "support/harness.h"
#include "support/outcome.h"
#include "util/codec.h"

namespace quivane {

namespace {

// The tests rely on 399 being the last block: one truncates the file inside it, another reads a
// run across the end.
constexpr uint32_t IMAGE_BLOCKS = 400;

std::vector<std::pair<bool, uint64_t>> transfers;  // (write, medium block)

// The context is the pointer stored beside this function in the observer, so the cast has to name
// the exact type of the transfers vector.
void record_transfer(void* context, bool write, uint64_t block) {
    static_cast<std::vector<std::pair<bool, uint64_t>>*>(context)->emplace_back(write, block);
}

size_t reads() {
    size_t n = 0;
    for (auto& t : transfers) n += !t.first;
    return n;
}

std::vector<uint64_t> writes() {
    std::vector<uint64_t> w;
    for (auto& t : transfers)
        if (t.first) w.push_back(t.second);
    return w;
}

// A medium whose block i begins with the long i; a cached volume on it.
class CacheTest : public ::testing::Test {
   protected:
    void SetUp() override {
        path = dir.file("medium.img");
        std::string image(IMAGE_BLOCKS * 512, '\0');
        for (uint32_t i = 0; i < IMAGE_BLOCKS; ++i)
            put_long(reinterpret_cast<unsigned char*>(&image[i * 512]), i);
        qtest::write_file(path, image);
        owned = std::move(*new_volume(0));
        vol = owned.get();
        vol->fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(vol->fd, 0);
        ASSERT_TRUE(cache_create(vol).ok());
        transfers.clear();
        vol->observer = {record_transfer, &transfers};
    }

    void TearDown() override {
        static_cast<void>(cache_release(vol));
        close(vol->fd);
        owned.reset();
    }

    // The long at the start of block b as the cache hands it out.
    uint32_t read_tag(uint32_t b) {
        unsigned char buf[512];
        EXPECT_EQ(qtest::outcome(block_read(vol, b, buf)), "ok") << "block " << b;
        return static_cast<uint32_t>(get_long(buf));
    }

    // Reads the file by its path, past both cache and observer, so it shows what was really
    // written and adds nothing to the transfer counts. The number is a medium block, without the
    // volume start applied.
    uint32_t medium_tag(uint32_t b) {
        std::string image = qtest::read_file(path);
        return static_cast<uint32_t>(
            get_long(reinterpret_cast<const unsigned char*>(&image[b * 512])));
    }

    // "ok", or the failure as qtest::outcome gives it.
    std::string write_tag(uint32_t b, uint32_t tag) {
        unsigned char buf[512] = {};
        put_long(buf, tag);
        return qtest::outcome(block_write(vol, b, buf));
    }

    // True when reading b costs no medium read.
    bool cached(uint32_t b) {
        size_t before = reads();
        read_tag(b);
        return reads() == before;
    }

    qtest::ScratchDir dir;
    std::string path;
    std::unique_ptr<Volume> owned;
    Volume* vol = nullptr;
};

TEST_F(CacheTest, RepeatedReadIsAHit) {
    EXPECT_EQ(read_tag(5), 5u);
    EXPECT_EQ(read_tag(5), 5u);
    EXPECT_EQ(reads(), 1u);
}

TEST_F(CacheTest, WritesWaitForFlushAndReadNothing) {
    // A whole block is replaced, so the old contents need not be fetched. The zero read count at
    // the end of the test covers this write and the later read of the same block.
    ASSERT_EQ(write_tag(7, 0xC0FFEE), "ok");
    EXPECT_TRUE(transfers.empty());
    EXPECT_EQ(medium_tag(7), 7u);
    EXPECT_EQ(read_tag(7), 0xC0FFEEu);
    ASSERT_EQ(qtest::outcome(cache_flush(vol)), "ok");
    EXPECT_EQ(writes(), std::vector<uint64_t>{7});
    EXPECT_EQ(medium_tag(7), 0xC0FFEEu);
    ASSERT_EQ(qtest::outcome(cache_flush(vol)), "ok");  // clean now: nothing more
    EXPECT_EQ(writes().size(), 1u);
    EXPECT_EQ(reads(), 0u);
}

TEST_F(CacheTest, LeastRecentlyUsedWithoutHits) {
    // Blocks 0 to 127 just fit, so the first one is still held. The next test reads one block
    // more, and that pushes block 0 out.
    for (uint32_t b = 0; b < 128; ++b) read_tag(b);
    EXPECT_TRUE(cached(0));
}

TEST_F(CacheTest, HundredTwentyNinthBlockEvictsTheFirst) {
    for (uint32_t b = 0; b < 129; ++b) read_tag(b);
    EXPECT_FALSE(cached(0));
}

// A block read k times outlives 126 + k further blocks read once each.
TEST_F(CacheTest, HitsKeepABlockLonger) {
    // For k = 1 the block survives 127 others and is gone after 128, as in a plain
    // least-recently-used cache with 128 slots. For k = 6 it survives 132 and is gone after 133,
    // so each further read buys one more block.
    for (uint32_t k : {1u, 2u, 3u, 6u}) {
        for (bool one_more : {false, true}) {
            // Each case starts with a fresh cache, because reads from the case before would shift
            // the exact limit.
            static_cast<void>(cache_release(vol));
            ASSERT_TRUE(cache_create(vol).ok());
            for (uint32_t i = 0; i < k; ++i) read_tag(300);
            uint32_t others = 126 + k + (one_more ? 1 : 0);
            // The others are numbered from 0 to 132 at most, so they never touch block 300 itself.
            for (uint32_t b = 0; b < others; ++b) read_tag(b);
            EXPECT_EQ(cached(300), !one_more) << "k " << k << " after " << others;
        }
    }
}

TEST_F(CacheTest, EvictedDirtyBlockWaitsForTheFlush) {
    ASSERT_EQ(write_tag(3, 0xBEEF), "ok");
    for (uint32_t b = 100; b < 228; ++b) read_tag(b);  // pushes block 3 out of the slots
    EXPECT_EQ(medium_tag(3), 3u);  // nothing changed reaches the medium before the flush
    EXPECT_EQ(read_tag(3), 0xBEEFu);
    // The read above used block 3 again, so the same blocks are read once more to push it out
    // before the flush.
    for (uint32_t b = 100; b < 228; ++b) read_tag(b);
    // A flush the medium refuses loses nothing: the retry writes it.
    int rw = vol->fd;
    // Writing through a read-only descriptor fails with EBADF. The volume's own flags stay
    // writable, so the refusal comes from the medium and not from the read-only check.
    vol->fd = open(path.c_str(), O_RDONLY);
    Status refused = cache_flush(vol);
    EXPECT_STREQ(refused.message(), "error writing to device");
    EXPECT_EQ(refused.error(), EBADF);
    EXPECT_EQ(medium_tag(3), 3u);
    close(vol->fd);
    vol->fd = rw;
    EXPECT_EQ(qtest::outcome(cache_flush(vol)), "ok");
    EXPECT_EQ(medium_tag(3), 0xBEEFu);
}

// More changed blocks than the slots hold wait in memory, over more than
// one chunk of held items and many growths of their table, each with its
// own contents; a flush writes each once, and the next run of changes
// reuses the items.
TEST_F(CacheTest, ManyHeldBlocksWaitForTheFlushEachWithItsContents) {
    const uint32_t blocks = 2 * HeldBlocks::CHUNK_ITEMS + 300;  // the medium grows to hold them
    // Ascending, the MDB's block (2) last, as a write-out puts it.
    std::vector<uint64_t> all;
    for (uint32_t b = 0; b < blocks; ++b)
        if (b != 2) all.push_back(b);
    all.push_back(2);
    for (uint32_t round = 1; round <= 2; ++round) {
        for (uint32_t b = 0; b < blocks; ++b)
            ASSERT_EQ(write_tag(b, round << 24 | b), "ok") << "block " << b;
        EXPECT_EQ(cache_held_bytes(vol), uint64_t{blocks - CACHE_SLOTS} * BLOCK_SIZE);
        EXPECT_TRUE(writes().empty()) << "round " << round;
        for (uint32_t b = 0; b < blocks; ++b)
            ASSERT_EQ(read_tag(b), round << 24 | b) << "round " << round << " block " << b;
        ASSERT_EQ(qtest::outcome(cache_flush(vol)), "ok");
        EXPECT_EQ(writes(), all) << "round " << round;
        EXPECT_EQ(cache_held_bytes(vol), 0u);
        std::string image = qtest::read_file(path);
        ASSERT_EQ(image.size(), size_t{blocks} * BLOCK_SIZE);
        for (uint32_t b = 0; b < blocks; ++b)
            ASSERT_EQ(get_long(reinterpret_cast<const unsigned char*>(&image[b * 512])),
                      round << 24 | b)
                << "round " << round << " block " << b;
        transfers.clear();
    }
}

TEST_F(CacheTest, ReleaseWritesInAscendingOrder) {
    // The blocks are written out of order on purpose; the order seen below comes from the cache,
    // not from the calls.
    for (uint32_t b : {9u, 3u, 200u, 4u, 130u}) ASSERT_EQ(write_tag(b, b + 1000), "ok");
    read_tag(50);  // clean blocks are not written
    ASSERT_EQ(qtest::outcome(cache_release(vol)), "ok");
    EXPECT_EQ(vol->cache, nullptr);
    EXPECT_EQ(writes(), (std::vector<uint64_t>{3, 4, 9, 130, 200}));
    EXPECT_EQ(medium_tag(130), 1130u);
}

TEST_F(CacheTest, WithoutCacheEveryTransferReachesTheMedium) {
    // From here block_read and block_write work without a cache: the write is on the medium at
    // once, and reading one block twice costs two transfers.
    static_cast<void>(cache_release(vol));
    ASSERT_EQ(write_tag(12, 0xAB), "ok");
    EXPECT_EQ(writes(), std::vector<uint64_t>{12});
    EXPECT_EQ(medium_tag(12), 0xABu);
    read_tag(12);
    read_tag(12);
    EXPECT_EQ(reads(), 2u);
}

TEST_F(CacheTest, VolumeStartOffsetsEveryBlock) {
    vol->vstart = 100;
    // Volume block 5 is medium block 100 + 5, whose tag is 105. The write to 6 is likewise looked
    // up at 106, since medium_tag counts from the start of the file.
    EXPECT_EQ(read_tag(5), 105u);
    ASSERT_EQ(write_tag(6, 0x66), "ok");
    ASSERT_EQ(qtest::outcome(cache_flush(vol)), "ok");
    EXPECT_EQ(medium_tag(106), 0x66u);
}

struct DeviceFailureRow {
    uint32_t block;
    const char* message;
    int err;
};

TEST_F(CacheTest, MediumFailures) {
    // Without the cache each call goes straight to the device, so its status comes back from the
    // call itself and not from a later flush.
    static_cast<void>(cache_release(vol));
    // The medium ends inside block 399.
    ASSERT_EQ(truncate(path.c_str(), 399 * 512 + 100), 0);
    // The file now holds 100 of block 399's 512 bytes, so that read comes up short, while 400 and
    // beyond start past the end and yield nothing. Both cases carry EIO.
    const DeviceFailureRow rows[] = {
        {399, "read incomplete block", EIO},
        {400, "read EOF on volume", EIO},
        {5000, "read EOF on volume", EIO},
    };
    for (const auto& r : rows) {
        unsigned char buf[512];
        Status s = block_read(vol, r.block, buf);
        EXPECT_STREQ(s.message(), r.message) << r.block;
        EXPECT_EQ(s.error(), r.err) << r.block;
    }
    int rw = vol->fd;
    vol->fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(write_tag(1, 1), "error writing to device|" + std::to_string(EBADF));
    close(vol->fd);
    vol->fd = rw;
}

TEST_F(CacheTest, ReadOnlyVolumeRefusesWrites) {
    vol->flags |= VOL_READONLY;
    // The refusal comes from the write call itself, although the cache could have held the block
    // until a flush.
    EXPECT_EQ(write_tag(1, 1), "volume is read-only|" + std::to_string(EROFS));
    vol->flags = 0;
}

// Blocks changed in the cache or held beyond it read as changed in a run;
// a run the medium cannot give whole fails as a block read does.
TEST_F(CacheTest, RunReadGivesNewerCopiesOverTheMedium) {
    ASSERT_EQ(write_tag(11, 0xAAAA), "ok");
    for (uint32_t b = 200; b < 200 + CACHE_SLOTS + 8; ++b)  // pushes block 11 out of the slots
        read_tag(b);
    // Written after the long series of reads, so this block is changed within the slots while
    // block 11 is held beyond them; the run has to find both.
    ASSERT_EQ(write_tag(12, 0xBBBB), "ok");
    transfers.clear();
    std::vector<unsigned char> buf(8 * 512);
    ASSERT_EQ(qtest::outcome(block_read_run(vol, 10, 8, buf.data())), "ok");
    // All eight blocks are fetched from the medium, 11 and 12 included; the newer copies then
    // replace the old ones in the buffer.
    EXPECT_EQ(reads(), 8u);
    std::vector<uint32_t> tags;
    for (size_t i = 0; i < 8; ++i) tags.push_back(static_cast<uint32_t>(get_long(&buf[i * 512])));
    EXPECT_EQ(tags, (std::vector<uint32_t>{10, 0xAAAA, 0xBBBB, 13, 14, 15, 16, 17}));
    // The run covers blocks 398 to 401, of which only the first two exist, and it fails as a
    // whole.
    EXPECT_STREQ(block_read_run(vol, IMAGE_BLOCKS - 2, 4, buf.data()).message(),
                 "read EOF on volume");
}

// Allocation blocks of 1024 bytes from volume block 10; blocks 0-3 of 8 in use.
class AblockTest : public CacheTest {
   protected:
    void SetUp() override {
        CacheTest::SetUp();
        vol->mdb.drSigWord = 0x4244;
        vol->mdb.drNmAlBlks = 8;
        vol->mdb.drAlBlkSiz = 1024;
        vol->mdb.drAlBlSt = 10;
        vol->mdb.drAtrb = ATRB_UNMOUNTED;
        vol->mdb.drWrCnt = 41;
        vol->lpa = 2;
        vol->vlen = 30;
        vol->bitmap = std::make_unique<unsigned char[]>(512);
        vol->bitmap[0] = 0xF0;
    }
};

TEST_F(AblockTest, MapsToVolumeBlocks) {
    unsigned char buf[512];
    ASSERT_EQ(qtest::outcome(ablock_read(vol, 3, 1, buf)), "ok");
    EXPECT_EQ(get_long(buf), 10 + 3 * 2 + 1);
    EXPECT_EQ(vol->flags, 0u);  // a read changes nothing
}

struct AblockFailRow {
    uint32_t n;
    bool write;
    const char* message;
};

TEST_F(AblockTest, RefusesMissingAndFreeBlocks) {
    // Block 8 is the first number past the count of 8, and block 4 exists but has a clear bit in
    // the bitmap.
    const AblockFailRow rows[] = {
        {8, false, "read nonexistent block"},
        {8, true, "write nonexistent block"},
        {4, false, "read unallocated block"},
        {4, true, "write unallocated block"},
    };
    for (const auto& r : rows) {
        unsigned char buf[512] = {};
        Status result = r.write ? ablock_write(vol, r.n, 0, buf) : ablock_read(vol, r.n, 0, buf);
        EXPECT_EQ(qtest::outcome(result), std::string(r.message) + "|" + std::to_string(EIO));
    }
    // A refused call must leave no trace: the write count, the unmounted mark, the flags and the
    // medium are as before.
    EXPECT_EQ(vol->mdb.drWrCnt, 41u);
    EXPECT_EQ(vol->mdb.drAtrb, ATRB_UNMOUNTED);
    EXPECT_EQ(vol->flags, 0u);
    EXPECT_TRUE(transfers.empty());
}

// The first change of a run puts the MDB, marked as in use, on the medium
// before anything else; later writes wait in the cache.
TEST_F(AblockTest, FirstWriteMarksTheMediumInUse) {
    unsigned char buf[512] = {};
    put_long(buf, 0x1234);
    ASSERT_EQ(qtest::outcome(ablock_write(vol, 2, 0, buf)), "ok");
    // Block 2 is the MDB. The data belongs to volume block 10 + 2 * 2 + 0 = 14 and is still only
    // in the cache, so 14 keeps its old tag until the flush.
    EXPECT_EQ(writes(), std::vector<uint64_t>{2});
    std::string image = qtest::read_file(path);
    auto mdb = reinterpret_cast<const unsigned char*>(&image[2 * 512]);
    EXPECT_EQ(get_word(mdb), 0x4244);
    EXPECT_EQ(get_word(mdb + 10) & ATRB_UNMOUNTED, 0);
    EXPECT_EQ(vol->mdb.drAtrb & ATRB_UNMOUNTED, 0);
    EXPECT_EQ(vol->mdb.drWrCnt, 42u);
    EXPECT_NE(vol->mdb.drLsMod, 0u);
    EXPECT_TRUE(vol->flags & VOL_UPDATE_MDB);
    EXPECT_EQ(medium_tag(14), 14u);

    ASSERT_EQ(qtest::outcome(ablock_write(vol, 2, 1, buf)), "ok");
    // The medium is already marked, so the second write sends nothing to it, yet the count in
    // memory still goes from 42 to 43.
    EXPECT_EQ(writes().size(), 1u);
    EXPECT_EQ(vol->mdb.drWrCnt, 43u);
    ASSERT_EQ(qtest::outcome(cache_flush(vol)), "ok");
    // The flush adds only data blocks 14 and 15; it does not write the MDB again.
    EXPECT_EQ(writes(), (std::vector<uint64_t>{2, 14, 15}));
    EXPECT_EQ(medium_tag(14), 0x1234u);
}

}  // namespace

}  // namespace quivane
