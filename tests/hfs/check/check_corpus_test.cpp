// The damaged-volume corpus: each case damages a small volume of known
// contents in one way, and qcheck -n must report exactly the expected
// lines (exit 4), qcheck -y must repair it (exit 1, the expected repairs),
// a second qcheck -n must find nothing, the volume must list as expected,
// and both our checker and Apple's must call it clean. Where Apple's checker
// also finds the damage, its verdict before the repair is compared with
// ours. The damage is made here byte by byte, from the on-disk layouts,
// without the library's code. QUIVANE_CORPUS_PRINT=1 prints each case's
// reports as qcheck gives them, to write a new case's expectations from.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/apple_checker.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

using qtest::RunResult;

// Big-endian fields and the places of the structures of a volume image.
struct Image {
    // Holds the whole image in memory, and each offset below is a byte position counted from its
    // start. The string's operator[] does no bounds check, so callers must pass offsets that lie
    // inside the image.
    std::string b;

    // Returns 32 bits although the field has 16, so that sums and shifts by the callers do not
    // wrap at 65536.
    uint32_t u16(size_t at) const {
        // The casts to unsigned char matter where char is signed: a byte of 0x80 or more would
        // otherwise be sign-extended and spoil the high bits. For example, bytes 0x0B and 0x3A
        // give 0x0B3A, the 2874 allocation blocks of the fixture.
        return static_cast<uint32_t>(static_cast<unsigned char>(b[at]) << 8 |
                                     static_cast<unsigned char>(b[at + 1]));
    }
    uint32_t u32(size_t at) const { return u16(at) << 16 | u16(at + 2); }
    // Stores the low 16 bits of v and drops the rest without complaint, which put32 relies on for
    // its lower half.
    void put16(size_t at, uint32_t v) {
        b[at] = static_cast<char>(v >> 8);
        b[at + 1] = static_cast<char>(v);
    }
    void put32(size_t at, uint32_t v) {
        put16(at, v >> 16);
        put16(at + 2, v);
    }
    // Replaces n bytes by n zeros, so later offsets stay put. The range must lie inside the image:
    // past the end, replace would still insert all n zeros and make the image longer.
    void zero(size_t at, size_t n) { b.replace(at, n, n, '\0'); }

    static constexpr size_t MDB = 1024;
    // The field counts 512-byte sectors, not allocation blocks. Bits run from the high end of each
    // byte: mask 0x01 in byte 2 is block 2 * 8 + 7 = 23, and mask 0x80 in byte 200 is block 1600,
    // the numbers the two bitmap cases expect.
    size_t bitmap() const { return size_t{u16(MDB + 14)} * 512; }
    // Measured from the end, as the alternate lies in the last sector but one: with 2880 sectors
    // that is sector 2878, the block named in the reports. The result therefore depends on the
    // current size of b and changes once a case has resized it.
    size_t alternate() const { return b.size() - 1024; }
    // Node n of a tree file (first extent of the MDB's record: the fixture
    // is small), tree 134 (extents) or 150 (catalog).
    size_t node(size_t tree, uint32_t n) const {
        // The allocation block size in bytes, 512 on the fixture. It is read from the MDB at each
        // call, so a case that wipes or alters the MDB has to look up its nodes first.
        size_t ablock = u32(MDB + 20);
        // Adds three parts: the sector where allocation blocks begin, the tree's first block from
        // its extent record, and 512 bytes per node. This holds only for nodes within the tree's
        // first extent, and n is not checked against the tree's size.
        return size_t{u16(MDB + 28)} * 512 + (u16(MDB + tree) * ablock) + size_t{n} * 512;
    }
    // Node 0 is the header node. Its header record starts at byte 14, which puts the root node
    // number at 16, the record count at 20 and the first leaf at 24. The node map starts at 248,
    // high bit first, so the mask 0xBF there clears the bit of node 1.
    size_t catalog(uint32_t n) const { return node(150, n); }
    size_t extents(uint32_t n) const { return node(134, n); }
    // Record offsets are stored backwards from the end of the node: record 0's at byte 510, record
    // 1's at 508 and so on. Passing the record count as i gives the start of the free space, which
    // remove_record and swap_records use as the end of the last record.
    size_t record(size_t node_at, unsigned i) const {
        return node_at + u16(node_at + 512 - 2 * (i + 1));
    }
    // A key is a length byte and that many bytes, padded so that the data starts at an even
    // offset. The key of "Notes" has length 11 (reserved byte, four bytes of parent, name length,
    // five letters) and fills 12 bytes: (11 + 2) & ~1 = 12. A length of 10 also gives 12, with one
    // byte of padding.
    static size_t data_of(const std::string& b, size_t rec) {
        return rec + ((static_cast<unsigned char>(b[rec]) + 2u) & ~1u);
    }

    // The catalog leaf record of the given type whose key names parent and
    // name (a thread: the id and ""): its first byte, its node and index.
    struct Found {
        // Both are byte offsets in the whole image, not in the node: rec is where the key starts
        // and data where the record's contents start. They go stale once records of that node are
        // moved.
        size_t rec = 0, data = 0;
        // Node number and index, counted from 0, in the form catalog() and remove_record() take
        // them.
        uint32_t node = 0;
        unsigned index = 0;
    };
    // Scans the nodes one after another instead of descending from the root, so it depends on
    // neither index keys nor leaf links. Types used here are 1 for a folder, 2 for a file and 3
    // for a folder's thread.
    Found find(int type, uint32_t parent, const std::string& name) const {
        // The catalog file's length in bytes divided by the node size; 22 nodes on the fixture.
        uint32_t nodes = u32(MDB + 146) / 512;
        // Starts at 1 because node 0 is the header node and holds no catalog records.
        for (uint32_t n = 1; n < nodes; ++n) {
            size_t at = catalog(n);
            // Byte 8 is the node's kind, and 0xFF (-1) marks a leaf. This passes over index nodes,
            // whose keys look like catalog keys but lead to child node numbers, and erased free
            // nodes, whose kind is 0.
            if (static_cast<unsigned char>(b[at + 8]) != 0xFF) continue;
            for (unsigned i = 0; i < u16(at + 10); ++i) {
                size_t rec = record(at, i);
                size_t data = data_of(b, rec);
                // The name length is at byte 6 of the key and the name follows it, after the key
                // length, a reserved byte and the parent id.
                std::string key_name = b.substr(rec + 7, static_cast<unsigned char>(b[rec + 6]));
                // Names are compared byte for byte, so callers must give the exact case, and the
                // first match in node order wins.
                if (b[data] == type && u32(rec + 2) == parent && key_name == name)
                    return {rec, data, n, i};
            }
        }
        // Throwing keeps a case from damaging some other place when its target is absent: the test
        // fails instead. id_of also depends on it to go on from folders to files.
        throw std::runtime_error("record not found: " + name);
    }
    // Removes record i of the node at node_at, as if it had never been
    // inserted (the records after it move down, the offsets with them).
    void remove_record(size_t node_at, unsigned i) {
        // Only this node is changed. The tree header's record count stays as it was, so a case
        // that wants no other inconsistency must lower it too, and removing record 0 would leave
        // the parent's index key behind.
        unsigned count = u16(node_at + 10);
        // For the last record, i + 1 equals the count, and the offset read is that of the free
        // space, so the length still comes out right.
        size_t from = record(node_at, i), to = record(node_at, i + 1);
        size_t end = record(node_at, count);
        size_t length = to - from;
        // Closes the gap and puts as many zeros after the moved records, so the replacement is as
        // long as what it replaces and nothing outside the range shifts.
        b.replace(from, end - from, b.substr(to, end - to) + std::string(length, '\0'));
        // Each slot takes its neighbour's offset less the removed length. Going upwards reads
        // every slot before it is overwritten. With offsets 14, 60, 100 and free space at 150,
        // removing record 1 (40 bytes) leaves 14, 60 and free space at 110.
        for (unsigned k = i + 1; k <= count; ++k)
            put16(node_at + 512 - 2 * k,
                  u16(node_at + 512 - 2 * (k + 1)) - static_cast<uint32_t>(length));
        // The offset table is now one entry shorter, so its former last slot becomes free space
        // and is zeroed like the rest. The count is lowered afterwards.
        put16(node_at + 512 - 2 * (count + 1), 0);
        put16(node_at + 10, count - 1);
    }
    // Swaps records i and i + 1 of the node at node_at.
    void swap_records(size_t node_at, unsigned i) {
        // Record i + 1 must exist. Its end is the next record's offset or, if it is the last one,
        // that of the free space.
        size_t a = record(node_at, i), m = record(node_at, i + 1), e = record(node_at, i + 2);
        std::string first = b.substr(a, m - a), second = b.substr(m, e - m);
        b.replace(a, e - a, second + first);
        // Only the boundary between the two can move, since the pair still starts at a and ends at
        // e. When both records are equally long, as for two notes with names of one length, this
        // writes the old value back.
        put16(node_at + 512 - 2 * (i + 2), static_cast<uint32_t>(a - node_at + second.size()));
    }
    // The default parent, 2, is the root folder. A folder keeps its id at byte 6 of its data and a
    // file at byte 20, so the record type has to be known before the id is read.
    uint32_t id_of(const std::string& name, uint32_t parent = 2) const {
        Found f;
        try {
            f = find(1, parent, name);
            return u32(f.data + 6);
        } catch (const std::runtime_error&) {
            // Outside the try block's reach: if no file has the name either, this exception goes
            // on to the caller and fails the test.
            f = find(2, parent, name);
            return u32(f.data + 20);
        }
    }
};

// One row of the table below. The two reports are compared as whole strings, summary line
// included, so a change to the fixture's size, ids or node layout touches nearly every row.
struct Case {
    // Becomes part of the GoogleTest test name, so it must be unique in the table and consist of
    // letters, digits and underscores.
    const char* name;
    // Gets the image of a volume that has just passed qcheck and edits it in memory; the test
    // writes it back to disk afterwards.
    std::function<void(Image&)> damage;
    const char* expect_n;  // qcheck -n's report
    const char* expect_y;  // qcheck -y's report
    // Checked in both directions: with false, Apple's checker has to stay silent about the damaged
    // volume. It has no effect when Apple's checker is not available.
    bool apple_finds;      // Apple's checker finds the damage too
    // Given where the repair cannot bring everything back, as when a folder's record or a whole
    // leaf node is gone.
    const char* listing;   // qls -R after the repair; null: as before the damage
};

// Must follow make_fixture: the root first, then each folder under its own heading, names in
// catalog order.
constexpr const char* CLEAN_LISTING =
    "Empty\nLetters\nNotes\n\n:Empty:\n\n:Letters:\nnote 01\nnote 02\nnote 03\nnote 04\nnote "
    "05\nnote 06\nnote 07\nnote 08\nnote 09\nnote 10\nnote 11\nnote 12\none\ntwo\n";

// The fixture: a floppy with a folder of two files, an empty folder and a
// file in the root.
std::string make_fixture(const qtest::Session& s) {
    // The order of the steps below fixes ids and blocks that the expected reports name. Ids go up
    // from 16: Notes 16, Letters 17, Empty 18, one 19, two 20, the notes 21 to 32. The two trees
    // take 44 blocks, so Notes gets block 44.
    std::string image = qtest::format_volume(s, "Corpus");
    qtest::write_file(s.file("Notes"), "notes of the day\n");
    qtest::must_run(s, "qcopy", {"-r", s.file("Notes"), ":"});
    qtest::must_run(s, "qmkdir", {"Letters", "Empty"});
    // 1500 bytes need three blocks of 512, 45 to 47, and "two" then gets block 48. extents_overlap
    // depends on these places.
    qtest::write_file(s.file("one"), std::string(1500, 'a'));
    qtest::write_file(s.file("two"), "second letter\n");
    qtest::must_run(s, "qcopy", {"-r", s.file("one"), s.file("two"), ":Letters:"});
    // Twelve more files spread the catalog over several leaf nodes under an index node, which the
    // cases on links, index keys and a lost leaf need. The catalog then has 21 records: 18 for the
    // root, the folders and the files, and 3 threads.
    for (int k = 1; k <= 12; ++k) {
        // The leading zero makes name order agree with creation order, so ids and records rise
        // together: note 01 to note 04 are ids 21 to 24 and fill node 4.
        std::string name = std::string("note ") + (k < 10 ? "0" : "") + std::to_string(k);
        qtest::write_file(s.file(name), name + "\n");
        qtest::must_run(s, "qcopy", {"-r", s.file(name), ":Letters:"});
    }
    return image;
}

// Keeps no state of its own: each case makes a new session and volume, so cases do not see each
// other's damage.
class CheckCorpus : public ::testing::TestWithParam<Case> {};

TEST_P(CheckCorpus, ReportsRepairsAndLeavesACleanVolume) {
    const Case& c = GetParam();
    qtest::Session s;
    std::string image = make_fixture(s);
    // Shows that the volume is in order before the damage, so that later reports can be put down
    // to the damage alone. It is an ASSERT because nothing after it would mean anything otherwise.
    RunResult clean = qtest::run(s, "qcheck", {"disk.img"});
    ASSERT_EQ(clean.status, 0) << clean.out;
    // The image is read only after the fixture's commands and the first check have run, so the
    // bytes damaged are the final state of the volume.
    Image img{qtest::read_file(image)};
    c.damage(img);
    qtest::write_file(image, img.b);

    // Runs first on the damaged image, and the steps after it count on -n leaving the image alone:
    // both Apple's checker and the -y run below must still meet the damage.
    RunResult n = qtest::run(s, "qcheck", {"-n", "disk.img"});
    RunResult y_dry;
    if (getenv("QUIVANE_CORPUS_PRINT")) {
        // -y repairs in place, so the printed report is made on a copy and the image keeps its
        // damage for the comparisons below. The copy's name must match the argument given to
        // qcheck.
        std::string copy = image + ".copy";
        qtest::write_file(copy, img.b);
        y_dry = qtest::run(s, "qcheck", {"-y", "disk.img.copy"});
        printf("CASE %s\n%sYYYY\n%sEND\n", c.name, n.out.c_str(), y_dry.out.c_str());
    }
    // From here on the checks are EXPECTs, so one run shows the differences in both reports and in
    // the listing together.
    EXPECT_EQ(n.out, c.expect_n) << c.name;
    EXPECT_EQ(n.status, 4) << n.err;
    // Without a directory for Apple's checker this comparison is skipped and the rest of the test
    // still runs.
    if (!qtest::apple_hfs_dir().empty()) {
        EXPECT_EQ(!qtest::apple_fsck_problems(image).empty(), c.apple_finds)
            << "Apple's checker says of " << c.name << ":\n"
            << qtest::apple_fsck_problems(image);
    }

    // The report repeats the problems of the -n run and then names the repairs, so expect_y holds
    // the lines of expect_n with a longer summary.
    RunResult y = qtest::run(s, "qcheck", {"-y", "disk.img"});
    EXPECT_EQ(y.out, c.expect_y) << c.name;
    EXPECT_EQ(y.status, 1) << y.err;
    // A second -n run reads the volume afresh from disk, so it catches repairs that were reported
    // but not written, or that caused new damage.
    RunResult again = qtest::run(s, "qcheck", {"-n", "disk.img"});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find("no problems found"), std::string::npos) << again.out;
    // A journal file beside the image must not be left behind once the repair is complete.
    EXPECT_FALSE(qtest::file_exists(image + "-journal"));

    // qls is given no image here, so the repaired volume has to be mounted first.
    qtest::must_run(s, "qmount", {"disk.img"});
    // Shows that the files and folders are still there under their names, which a consistent but
    // emptied volume would not. It compares names only, not file contents.
    EXPECT_EQ(qtest::must_run(s, "qls", {"-R"}), c.listing ? c.listing : CLEAN_LISTING);
    EXPECT_VOLUME_CONSISTENT(image);
}

// Offsets of MDB fields and record fields used below (Inside Macintosh's
// layouts): drNxtCNID 30, drFreeBks 34, drFilCnt 84; bthNRecs at 6 of the
// header record (node byte 20); a folder record's dirVal at 4, dirDirID at
// 6; a file record's filStBlk extents at 74, filPyLen at 30.
const Case CASES[] = {
    {"bitmap_block_in_use_marked_free",
     [](Image& i) { i.b[i.bitmap() + 2] = static_cast<char>(i.b[i.bitmap() + 2] ^ 0x01); },
     "bitmap: block 23 in use but marked free\n"
     "MDB: drFreeBks is 2813, the bitmap marks 2814 blocks free\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 2 problems found\n",
     "bitmap: block 23 in use but marked free\n"
     "MDB: drFreeBks is 2813, the bitmap marks 2814 blocks free\n"
     "repaired: bitmap rebuilt from the blocks in use\n"
     "repaired: MDB counts and alternate rewritten\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 2 problems found, 2 repairs made, volume repaired\n",
     true, nullptr},
    {"bitmap_unused_block_marked_in_use",
     [](Image& i) { i.b[i.bitmap() + 200] = static_cast<char>(0x80); },
     "bitmap: block 1600 marked in use but unused\n"
     "MDB: drFreeBks is 2813, the bitmap marks 2812 blocks free\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 2 problems found\n",
     "bitmap: block 1600 marked in use but unused\n"
     "MDB: drFreeBks is 2813, the bitmap marks 2812 blocks free\n"
     "repaired: bitmap rebuilt from the blocks in use\n"
     "repaired: MDB counts and alternate rewritten\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 2 problems found, 2 repairs made, volume repaired\n",
     true, nullptr},
    {"mdb_file_count", [](Image& i) { i.put32(Image::MDB + 84, 99); },
     "MDB: drFilCnt is 99, should be 15\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 1 problem found\n",
     "MDB: drFilCnt is 99, should be 15\n"
     "repaired: MDB counts and alternate rewritten\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 1 problem found, 1 repair made, volume repaired\n",
     true, nullptr},
    {"mdb_next_id", [](Image& i) { i.put32(Image::MDB + 30, 5); },
     "MDB: drNxtCNID is 5, not above the largest id 32\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 1 problem found\n",
     "MDB: drNxtCNID is 5, not above the largest id 32\n"
     "repaired: MDB counts and alternate rewritten\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 1 problem found, 1 repair made, volume repaired\n",
     true, nullptr},
    // Apple's checker takes drFreeBks as it finds it.
    {"mdb_free_count", [](Image& i) { i.put16(Image::MDB + 34, 100); },
     "MDB: drFreeBks is 100, the bitmap marks 2813 blocks free\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 1 problem found\n",
     "MDB: drFreeBks is 100, the bitmap marks 2813 blocks free\n"
     "repaired: MDB counts and alternate rewritten\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 1 problem found, 1 repair made, volume repaired\n",
     false, nullptr},
    {"mdb_zeroed", [](Image& i) { i.zero(Image::MDB, 512); },
     "MDB: unusable (signature 0, 0 allocation blocks); the alternate MDB is sound\n"
     "MDB: drNmFls is 0, should be 1\n"
     "MDB: drNmRtDirs is 0, should be 2\n"
     "MDB: drFilCnt is 0, should be 15\n"
     "MDB: drDirCnt is 0, should be 2\n"
     "MDB: drNxtCNID is 16, not above the largest id 32\n"
     "MDB: drFreeBks is 2830, the bitmap marks 2813 blocks free\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 7 problems found\n",
     "MDB: unusable (signature 0, 0 allocation blocks); the alternate MDB is sound\n"
     "MDB: drNmFls is 0, should be 1\n"
     "MDB: drNmRtDirs is 0, should be 2\n"
     "MDB: drFilCnt is 0, should be 15\n"
     "MDB: drDirCnt is 0, should be 2\n"
     "MDB: drNxtCNID is 16, not above the largest id 32\n"
     "MDB: drFreeBks is 2830, the bitmap marks 2813 blocks free\n"
     "repaired: MDB taken from its alternate, counts and alternate rewritten\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 7 problems found, 1 repair made, volume repaired\n",
     true, nullptr},
    {"alternate_mdb_zeroed", [](Image& i) { i.zero(i.alternate(), 512); },
     "alternate MDB, block 2878: missing or unreadable\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 1 problem found\n",
     "alternate MDB, block 2878: missing or unreadable\n"
     "repaired: MDB counts and alternate rewritten\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 1 problem found, 1 repair made, volume repaired\n",
     true, nullptr},
    {"folder_valence", [](Image& i) { i.put16(i.find(1, 2, "Letters").data + 4, 7); },
     "catalog tree, node 1, record 3: folder 17 has a valence of 7 but holds 14\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 1 problem found\n",
     "catalog tree, node 1, record 3: folder 17 has a valence of 7 but holds 14\n"
     "repaired: catalog tree, node 1, record 3: valence set to 14\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 1 problem found, 1 repair made, volume repaired\n",
     true, nullptr},
    {"folder_thread_missing",
     [](Image& i) {
         // A thread's key holds the folder's own id as parent and an empty name, so it is looked
         // up with the id of Letters, 17, and not with that of the root.
         Image::Found t = i.find(3, i.id_of("Letters"), "");
         i.remove_record(i.catalog(t.node), t.index);
         // Lowers the tree header's record count from 21 to 20 to match the removal. Otherwise the
         // report would also have a bthNRecs line like the one in header_record_count.
         i.put32(i.catalog(0) + 20, i.u32(i.catalog(0) + 20) - 1);
     },

     "catalog tree, node 1, record 3: folder 17 has no thread\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 1 problem found\n",
     "catalog tree, node 1, record 3: folder 17 has no thread\n"
     "repaired: catalog tree rebuilt from 18 folder and file records\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 1 problem found, 1 repair made, volume repaired\n",
     true, nullptr},
    {"folder_record_missing",
     [](Image& i) {
         // Empty has nothing in it, so no file loses its parent. What remains is its thread, the
         // root's valence of 3 and the MDB's folder counts, which make up the four expected
         // problems. The repair drops the thread, and the listing goes without the folder.
         Image::Found r = i.find(1, 2, "Empty");
         i.remove_record(i.catalog(r.node), r.index);
         i.put32(i.catalog(0) + 20, i.u32(i.catalog(0) + 20) - 1);
     },

     "catalog tree, node 2, record 0: thread of 18, which no folder or file record has\n"
     "catalog tree, node 1, record 0: folder 2 has a valence of 3 but holds 2\n"
     "MDB: drNmRtDirs is 2, should be 1\n"
     "MDB: drDirCnt is 2, should be 1\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 1 folder), bitmap "
     "(2874 allocation blocks): 4 problems found\n",
     "catalog tree, node 2, record 0: thread of 18, which no folder or file record has\n"
     "catalog tree, node 1, record 0: folder 2 has a valence of 3 but holds 2\n"
     "MDB: drNmRtDirs is 2, should be 1\n"
     "MDB: drDirCnt is 2, should be 1\n"
     "repaired: catalog tree rebuilt from 17 folder and file records\n"
     "repaired: MDB counts and alternate rewritten\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 1 folder), bitmap "
     "(2874 allocation blocks): 4 problems found, 2 repairs made, volume repaired\n",
     true,
     "Letters\nNotes\n\n:Letters:\nnote 01\nnote 02\nnote 03\nnote 04\nnote 05\nnote 06\nnote "
     "07\nnote 08\nnote 09\nnote 10\nnote 11\nnote 12\none\ntwo\n"},
    {"folder_record_unreadable_thread_found",
     [](Image& i) { i.b[i.find(1, 2, "Letters").data] = 9; },
     "catalog tree, node 1, record 3: record of unknown type 9\n"
     "catalog tree, node 1, record 5: thread of 17, which no folder or file record has\n"
     "catalog tree, node 7, record 2: the parent 17 of 19 is no folder\n"
     "catalog tree, node 7, record 3: the parent 17 of 20 is no folder\n"
     "catalog tree, node 4, record 0: the parent 17 of 21 is no folder\n"
     "catalog tree, node 4, record 1: the parent 17 of 22 is no folder\n"
     "catalog tree, node 4, record 2: the parent 17 of 23 is no folder\n"
     "catalog tree, node 4, record 3: the parent 17 of 24 is no folder\n"
     "catalog tree, node 5, record 0: the parent 17 of 25 is no folder\n"
     "catalog tree, node 5, record 1: the parent 17 of 26 is no folder\n"
     "catalog tree, node 5, record 2: the parent 17 of 27 is no folder\n"
     "catalog tree, node 5, record 3: the parent 17 of 28 is no folder\n"
     "catalog tree, node 6, record 0: the parent 17 of 29 is no folder\n"
     "catalog tree, node 6, record 1: the parent 17 of 30 is no folder\n"
     "catalog tree, node 7, record 0: the parent 17 of 31 is no folder\n"
     "catalog tree, node 7, record 1: the parent 17 of 32 is no folder\n"
     "catalog tree, node 1, record 0: folder 2 has a valence of 3 but holds 2\n"
     "MDB: drNmRtDirs is 2, should be 1\n"
     "MDB: drFilCnt is 15, should be 1\n"
     "MDB: drDirCnt is 2, should be 1\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 1 file, 1 folder), bitmap "
     "(2874 allocation blocks): 20 problems found\n",
     "catalog tree, node 1, record 3: record of unknown type 9\n"
     "catalog tree, node 1, record 5: thread of 17, which no folder or file record has\n"
     "catalog tree, node 7, record 2: the parent 17 of 19 is no folder\n"
     "catalog tree, node 7, record 3: the parent 17 of 20 is no folder\n"
     "catalog tree, node 4, record 0: the parent 17 of 21 is no folder\n"
     "catalog tree, node 4, record 1: the parent 17 of 22 is no folder\n"
     "catalog tree, node 4, record 2: the parent 17 of 23 is no folder\n"
     "catalog tree, node 4, record 3: the parent 17 of 24 is no folder\n"
     "catalog tree, node 5, record 0: the parent 17 of 25 is no folder\n"
     "catalog tree, node 5, record 1: the parent 17 of 26 is no folder\n"
     "catalog tree, node 5, record 2: the parent 17 of 27 is no folder\n"
     "catalog tree, node 5, record 3: the parent 17 of 28 is no folder\n"
     "catalog tree, node 6, record 0: the parent 17 of 29 is no folder\n"
     "catalog tree, node 6, record 1: the parent 17 of 30 is no folder\n"
     "catalog tree, node 7, record 0: the parent 17 of 31 is no folder\n"
     "catalog tree, node 7, record 1: the parent 17 of 32 is no folder\n"
     "catalog tree, node 1, record 0: folder 2 has a valence of 3 but holds 2\n"
     "MDB: drNmRtDirs is 2, should be 1\n"
     "MDB: drFilCnt is 15, should be 1\n"
     "MDB: drDirCnt is 2, should be 1\n"
     "repaired: catalog tree rebuilt from 18 folder and file records, 1 folder made anew from its "
     "thread\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 1 file, 1 folder), bitmap "
     "(2874 allocation blocks): 20 problems found, 1 repair made, volume repaired\n",
     true, nullptr},
    {"records_out_of_order",
     [](Image& i) {
         // note 03 is record 2 of node 4 and changes places with note 04, hence "2 and 3" in the
         // report. Both records stay readable, so the rebuild still finds all 18.
         Image::Found r = i.find(2, i.id_of("Letters"), "note 03");
         i.swap_records(i.catalog(r.node), r.index);
     },

     "catalog tree, node 4: records out of order (2 and 3)\n"
     "catalog tree: cannot be walked; its records were not checked\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes), bitmap (2874 allocation "
     "blocks): 2 problems found\n",
     "catalog tree, node 4: records out of order (2 and 3)\n"
     "catalog tree: cannot be walked; its records were not checked\n"
     "repaired: catalog tree rebuilt from 18 folder and file records\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes), bitmap (2874 allocation "
     "blocks): 2 problems found, 1 repair made, volume repaired\n",
     true, nullptr},
    {"index_key_differs",
     [](Image& i) {
         // Byte 16 of the header node holds the root's number, here node 3, an index node. Its
         // record 1 leads to node 4, whose first key is that of note 01 in folder 17.
         size_t root = i.catalog(i.u32(i.catalog(0) + 16));
         // The key of the second child, its name cut to nothing: still in
         // order after the first, but not its child's first key.
         i.b[i.record(root, 1) + 6] = 0;
     },

     "catalog tree, node 3, record 1: index key differs from the first key of node 4\n"
     "catalog tree: cannot be walked; its records were not checked\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes), bitmap (2874 allocation "
     "blocks): 2 problems found\n",
     "catalog tree, node 3, record 1: index key differs from the first key of node 4\n"
     "catalog tree: cannot be walked; its records were not checked\n"
     "repaired: catalog tree rebuilt from 18 folder and file records\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes), bitmap (2874 allocation "
     "blocks): 2 problems found, 1 repair made, volume repaired\n",
     true, nullptr},
    {"leaf_forward_link",
     [](Image& i) {
         // Byte 24 of the header node names the first leaf, node 1, and a node's first four bytes
         // are its forward link.
         size_t first = i.catalog(i.u32(i.catalog(0) + 24));
         // Node 19 exists in the 22-node tree but is not one of the leaves; node 4 is the true
         // next one. The records are untouched, so the rebuild loses nothing.
         i.put32(first, 19);
     },

     "catalog tree, node 1: forward link 19 where node 4 follows it\n"
     "catalog tree: cannot be walked; its records were not checked\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes), bitmap (2874 allocation "
     "blocks): 2 problems found\n",
     "catalog tree, node 1: forward link 19 where node 4 follows it\n"
     "catalog tree: cannot be walked; its records were not checked\n"
     "repaired: catalog tree rebuilt from 18 folder and file records\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes), bitmap (2874 allocation "
     "blocks): 2 problems found, 1 repair made, volume repaired\n",
     true, nullptr},
    {"leaf_node_zeroed",
     [](Image& i) {
         // note 05 is in node 5 with note 06, 07 and 08. Zeroing the node loses these four for
         // good: the rebuild finds 14 of the 18 records, the listing lacks the four names, and the
         // blocks they held are freed in the bitmap.
         Image::Found r = i.find(2, i.id_of("Letters"), "note 05");
         i.zero(i.catalog(r.node), 512);
     },

     "catalog tree, node 5: type 0 at height 0 where a leaf node of height 1 belongs\n"
     "catalog tree, node 4: forward link 5 where node 6 follows it\n"
     "catalog tree, node 6: backward link 5 where node 4 comes before it\n"
     "catalog tree: cannot be walked; its records were not checked\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes), bitmap (2874 allocation "
     "blocks): 4 problems found\n",
     "catalog tree, node 5: type 0 at height 0 where a leaf node of height 1 belongs\n"
     "catalog tree, node 4: forward link 5 where node 6 follows it\n"
     "catalog tree, node 6: backward link 5 where node 4 comes before it\n"
     "catalog tree: cannot be walked; its records were not checked\n"
     "repaired: catalog tree rebuilt from 14 folder and file records\n"
     "repaired: bitmap rebuilt from the blocks in use\n"
     "repaired: MDB counts and alternate rewritten\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes), bitmap (2874 allocation "
     "blocks): 4 problems found, 3 repairs made, volume repaired\n",
     true,
     "Empty\nLetters\nNotes\n\n:Empty:\n\n:Letters:\nnote 01\nnote 02\nnote 03\nnote 04\nnote "
     "09\nnote 10\nnote 11\nnote 12\none\ntwo\n"},
    {"header_record_count", [](Image& i) { i.put32(i.catalog(0) + 20, 40); },
     "catalog tree, node 0: bthNRecs is 40, should be 21\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 1 problem found\n",
     "catalog tree, node 0: bthNRecs is 40, should be 21\n"
     "repaired: catalog tree: header record and node map rewritten\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 1 problem found, 1 repair made, volume repaired\n",
     true, nullptr},
    {"node_map_bit_cleared",
     [](Image& i) { i.b[i.catalog(0) + 248] = static_cast<char>(i.b[i.catalog(0) + 248] & 0xBF); },

     "catalog tree, map: node 1 in use but marked free\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 1 problem found\n",
     "catalog tree, map: node 1 in use but marked free\n"
     "repaired: catalog tree: header record and node map rewritten\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 1 problem found, 1 repair made, volume repaired\n",
     true, nullptr},
    {"free_node_not_erased", [](Image& i) { i.b[i.catalog(20) + 100] = 5; },
     "catalog tree, node 20: free node not erased\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 1 problem found\n",
     "catalog tree, node 20: free node not erased\n"
     "repaired: catalog tree: 1 free node erased\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 1 problem found, 1 repair made, volume repaired\n",
     true, nullptr},
    {"extents_header_zeroed", [](Image& i) { i.zero(i.extents(0), 512); },
     "extents tree, node 0: not a header node (type 0, 0 records)\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 1 problem found\n",
     "extents tree, node 0: not a header node (type 0, 0 records)\n"
     "repaired: extents tree rebuilt from 0 extents records\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 1 problem found, 1 repair made, volume repaired\n",
     true, nullptr},
    {"fork_physical_length",
     [](Image& i) {
         size_t d = i.find(2, 2, "Notes").data;
         // Raises the physical length from 512 to 1536 while the extent still has one block. The
         // logical length of 17 bytes is left alone, so the repair sets 17 and 512.
         i.put32(d + 30, i.u32(d + 30) + 1024);
     },

     "catalog tree, node 1, record 4: file 16's data fork has a physical length of 1536 for 1 "
     "allocation block\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 1 problem found\n",
     "catalog tree, node 1, record 4: file 16's data fork has a physical length of 1536 for 1 "
     "allocation block\n"
     "repaired: catalog tree, node 1, record 4: fork lengths set to 17 and 512\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 1 problem found, 1 repair made, volume repaired\n",
     true, nullptr},
    {"extent_past_the_end",
     [](Image& i) {
         size_t d = i.find(2, 2, "Notes").data;
         // Blocks count from 0, so the last of 2874 is 2873. An extent of two blocks from there
         // has one block inside the volume and one past its end.
         i.put16(d + 74, i.u16(Image::MDB + 18) - 1);
         i.put16(d + 76, 2);
         // Makes the length agree with the two-block extent. The length problem in the report thus
         // comes only from cutting the extent to one block. The bitmap lines follow from the move:
         // old block 44 is no longer used, and 2873 is used but not marked.
         i.put32(d + 30, 1024);
     },

     "catalog tree, node 1, record 4: file 16's data fork extent (2873, 2) reaches past the last "
     "allocation block (2874)\n"
     "catalog tree, node 1, record 4: file 16's data fork has a physical length of 1024 for 1 "
     "allocation block\n"
     "bitmap: block 44 marked in use but unused\n"
     "bitmap: block 2873 in use but marked free\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 4 problems found\n",
     "catalog tree, node 1, record 4: file 16's data fork extent (2873, 2) reaches past the last "
     "allocation block (2874)\n"
     "catalog tree, node 1, record 4: file 16's data fork has a physical length of 1024 for 1 "
     "allocation block\n"
     "bitmap: block 44 marked in use but unused\n"
     "bitmap: block 2873 in use but marked free\n"
     "repaired: catalog tree, node 1, record 4: extent cut back to the volume's end (1 block "
     "left)\n"
     "repaired: catalog tree, node 1, record 4: fork lengths set to 17 and 512\n"
     "repaired: bitmap rebuilt from the blocks in use\n"
     "repaired: MDB counts and alternate rewritten\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 4 problems found, 4 repairs made, volume repaired\n",
     true, nullptr},
    {"extents_overlap",
     [](Image& i) {
         // Must be looked up before the files, since their keys hold the folder's id, 17, as
         // parent.
         uint32_t letters = i.id_of("Letters");
         size_t one = i.find(2, letters, "one").data, two = i.find(2, letters, "two").data;
         // Only the start block changes; the count of 1 stays. File 20 then shares block 45 with
         // file 19, and its own block 48 is left marked but unused, which is where the repair
         // copies the shared block to.
         i.put16(two + 74, i.u16(one + 74));
     },

     "catalog tree, node 7, record 3: file 20's data fork shares 1 block from block 45 with file "
     "19's data fork\n"
     "bitmap: block 48 marked in use but unused\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 2 problems found\n",
     "catalog tree, node 7, record 3: file 20's data fork shares 1 block from block 45 with file "
     "19's data fork\n"
     "bitmap: block 48 marked in use but unused\n"
     "repaired: catalog tree, node 7, record 3: 1 shared block copied to blocks of the fork's own "
     "from block 48\n"
     "repaired: bitmap rebuilt from the blocks in use\n"
     "repaired: MDB counts and alternate rewritten\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 2 problems found, 3 repairs made, volume repaired\n",
     true, nullptr},
    {"file_thread_flag_without_thread",
     [](Image& i) {
         size_t d = i.find(2, 2, "Notes").data;
         // Sets one bit in the file's flag byte, the one that says the file has a thread, and
         // leaves the others as they were. No thread record is added, so the repair clears the
         // flag instead.
         i.b[d + 2] = static_cast<char>(i.b[d + 2] | 0x02);
     },

     "catalog tree, node 1, record 4: file 16 names a thread in its flags that is not there\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 1 problem found\n",
     "catalog tree, node 1, record 4: file 16 names a thread in its flags that is not there\n"
     "repaired: catalog tree, node 1, record 4: file flags set to 0\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 1 problem found, 1 repair made, volume repaired\n",
     true, nullptr},
    {"image_truncated", [](Image& i) { i.b.resize(i.b.size() - 100 * 512); },
     "medium: the image ends at block 2780, 100 blocks before the end of its volume\n"
     "alternate MDB, block 2878: missing or unreadable\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 2 problems found\n",
     "medium: the image ends at block 2780, 100 blocks before the end of its volume\n"
     "alternate MDB, block 2878: missing or unreadable\n"
     "repaired: image extended to the end of its volume, 100 blocks of zeros\n"
     "repaired: MDB counts and alternate rewritten\n"
     "checked MDB, extents tree (22 nodes), catalog tree (22 nodes, 15 files, 2 folders), bitmap "
     "(2874 allocation blocks): 2 problems found, 2 repairs made, volume repaired\n",
     true, nullptr},
};

// Makes one test per row and names it after the row, so a single case can be picked with a test
// filter.
INSTANTIATE_TEST_SUITE_P(Cases, CheckCorpus, ::testing::ValuesIn(CASES),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace

}  // namespace quivane
