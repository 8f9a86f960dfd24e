// Hand-made damage to a valid volume, one damage per row, and every command
// that reads the volume run against it: each either refuses with one line
// and status 1 or gives a correct result; none crashes, hangs or trips a
// sanitizer; and the commands that only read leave the image as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "robust_support.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/library_session.h"
#include "support/outcome.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

using robust::be16;
using robust::be32;
using robust::Layout;
using robust::put16;
using robust::put32;
using robust::put8;

constexpr uint32_t kBlocks = 1600;
constexpr uint32_t kPartitionStart = 64;  // of the volume in the partitioned image
constexpr int kRunTimeout = 30;

// The two valid images the rows damage, made once: a whole-medium volume
// and the same content in partition 1 of a partitioned medium. The catalog
// holds enough entries for an index level.
struct Base {
    std::string image;         // bytes of the whole-medium volume
    std::string partitioned;   // bytes of the partitioned medium
    uint32_t crdate = 0;       // creation date as vl_vstat reports it
    uint32_t part_crdate = 0;  // of the partitioned one, formatted apart (perhaps a second later)
    std::string listing;       // qls -lR of the intact volume
};

void fill_volume(const std::string& path, int partition) {
    qtest::hfs_make_dir(path, ":Dir", partition);
    qtest::hfs_make_dir(path, ":Dir:Sub", partition);
    qtest::hfs_make_file(path, ":Alpha", robust::pattern_bytes(3000, 1), "TEXT", "ttxt", partition);
    qtest::hfs_make_file(path, ":Beta", robust::pattern_bytes(700, 2), "TEXT", "ttxt", partition);
    qtest::hfs_make_file(path, ":Dir:Gamma", robust::pattern_bytes(1500, 3), "TEXT", "ttxt",
                         partition);
    for (int i = 0; i < 14; i++) {
        char name[32];
        snprintf(name, sizeof name, ":Dir:Sub:Entry number %02d", i);
        qtest::hfs_make_file(path, name, robust::pattern_bytes(100 + 37 * i, 10 + i), "TEXT",
                             "ttxt", partition);
    }
}

const Base& base() {
    static const Base b = [] {
        Base r;
        qtest::Session s;
        std::string whole = s.file("whole.img");
        qtest::make_blank_image(whole, kBlocks);
        if (!vl_format(qtest::library_session(), whole.c_str(), 0, "Hostile").ok())
            throw std::runtime_error("vl_format failed");
        fill_volume(whole, 0);
        r.image = qtest::read_file(whole);
        std::string part = s.file("part.img");
        qtest::make_partitioned_image(part, {{"Apple_HFS", kBlocks, ""}, {"Apple_Free", 64, ""}});
        if (!vl_format(qtest::library_session(), part.c_str(), 1, "Hostile").ok())
            throw std::runtime_error("vl_format failed");
        fill_volume(part, 1);
        r.partitioned = qtest::read_file(part);
        Volume* vol =
            qtest::or_null(vl_mount(qtest::library_session(), whole.c_str(), 0, MOUNT_READONLY));
        VolumeEntry ve;
        if (!vol || !vl_vstat(vol, &ve).ok()) throw std::runtime_error("cannot mount base image");
        r.crdate = static_cast<uint32_t>(ve.crdate);
        static_cast<void>(vl_umount(vol));
        vol = qtest::or_null(vl_mount(qtest::library_session(), part.c_str(), 1, MOUNT_READONLY));
        if (!vol || !vl_vstat(vol, &ve).ok())
            throw std::runtime_error("cannot mount partitioned base image");
        r.part_crdate = static_cast<uint32_t>(ve.crdate);
        static_cast<void>(vl_umount(vol));
        qtest::write_file(s.home() + "/hfs.cfg",
                          "0\nHostile\t" + std::to_string(r.crdate) + "\t" + whole + "\t0\t:\n");
        r.listing = qtest::must_run(s, "qls", {"-lR"});
        return r;
    }();
    return b;
}

// ---- the damages ------------------------------------------------------

using Damage = void (*)(std::string& img, const Layout& l);

uint32_t header(const std::string& img, const Layout& l, size_t field) {
    return field == 14 ? be16(img, l.catalog + field) : be32(img, l.catalog + field);
}
uint32_t first_leaf(const std::string& img, const Layout& l) {
    return header(img, l, 24);
}
uint32_t root_node(const std::string& img, const Layout& l) {
    return header(img, l, 16);
}
size_t offset_slot(const Layout& l, uint32_t n, int i) {
    return robust::node_at(l, n) + 512 - 2 * (i + 1);
}

// The first data extent of a root file's record (filExtRec at 74).
size_t data_extent(const std::string& img, const Layout& l, const std::string& name) {
    robust::LeafRecord r = robust::find_record(img, l, 2, name);
    if (r.index < 0) throw std::runtime_error("no file " + name);
    return r.data + 74;
}

void offsets_decreasing(std::string& img, const Layout& l) {
    uint32_t n = first_leaf(img, l);
    put16(img, offset_slot(l, n, 2), robust::record_offset(img, l, n, 1) - 4);
}
void offset_beyond_node(std::string& img, const Layout& l) {
    put16(img, offset_slot(l, first_leaf(img, l), 1), 600);
}
void records_without_room(std::string& img, const Layout& l) {
    put16(img, robust::node_at(l, first_leaf(img, l)) + 10, 35);
}
void leaf_chain_loops(std::string& img, const Layout& l) {
    uint32_t n = first_leaf(img, l);
    put32(img, robust::node_at(l, n), n);
}
void leaf_chain_loops_unclean(std::string& img, const Layout& l) {
    leaf_chain_loops(img, l);
    put16(img, l.mdb + 10, be16(img, l.mdb + 10) & ~0x0100u);
}
// The child pointer of the first record of the root index node.
size_t root_pointer(const std::string& img, const Layout& l) {
    uint32_t root = root_node(img, l);
    size_t rec = robust::node_at(l, root) + robust::record_offset(img, l, root, 0);
    return rec + 1 + static_cast<unsigned char>(img[rec]) +
           ((static_cast<unsigned char>(img[rec]) + 1) & 1);
}
void index_points_to_itself(std::string& img, const Layout& l) {
    put32(img, root_pointer(img, l), root_node(img, l));
}
void index_points_to_header(std::string& img, const Layout& l) {
    put32(img, root_pointer(img, l), 0);
}
void index_points_beyond(std::string& img, const Layout& l) {
    put32(img, root_pointer(img, l), l.nnodes + 5);
}
void depth_100(std::string& img, const Layout& l) {
    put16(img, l.catalog + 14, 100);
}
void key_length_255(std::string& img, const Layout& l) {
    uint32_t n = first_leaf(img, l);
    put8(img, robust::node_at(l, n) + robust::record_offset(img, l, n, 1), 255);
}
void record_shorter_than_type(std::string& img, const Layout& l) {
    // The thread of :Dir (46 bytes) claims to be a file record (102 bytes).
    robust::LeafRecord r = robust::find_record(img, l, robust::root_entry_id(img, l, "Dir"), "");
    put8(img, r.data, 2);
}
void extent_beyond_volume(std::string& img, const Layout& l) {
    size_t e = data_extent(img, l, "Alpha");
    put16(img, e, be16(img, l.mdb + 18) - 2);
    put16(img, e + 2, 10);
}
void extents_overlap(std::string& img, const Layout& l) {
    put16(img, data_extent(img, l, "Beta"), be16(img, data_extent(img, l, "Alpha")));
}
void block_size_0(std::string& img, const Layout& l) {
    put32(img, l.mdb + 20, 0);
}
void block_size_1000(std::string& img, const Layout& l) {
    put32(img, l.mdb + 20, 1000);
}
void blocks_beyond_image(std::string& img, const Layout& l) {
    put16(img, l.mdb + 18, 60000);
}
void bitmap_beyond_image(std::string& img, const Layout& l) {
    put16(img, l.mdb + 14, 60000);
}
void thread_names_itself(std::string& img, const Layout& l) {
    uint32_t dir = robust::root_entry_id(img, l, "Dir");
    robust::LeafRecord r = robust::find_record(img, l, dir, "");
    put32(img, r.data + 10, dir);
}
// drNxtCNID names :Dir: a new entry would share its id.
void next_id_in_use(std::string& img, const Layout& l) {
    put32(img, l.mdb + 30, robust::root_entry_id(img, l, "Dir"));
}
void truncated(std::string& img, const Layout&) {
    img.resize(img.size() * 2 / 5);
}
void truncated_mid_catalog(std::string& img, const Layout& l) {
    img.resize(l.catalog + 3 * 512 + 100);
}
void alternate_mdb_zeroed(std::string& img, const Layout& l) {
    size_t alt = l.volume + (size_t{kBlocks} - 2) * 512;
    img.replace(alt, 512, 512, '\0');
}
void boot_blocks_garbage(std::string& img, const Layout& l) {
    std::string junk = robust::pattern_bytes(1024, 99);
    img.replace(l.volume, 1024, junk);
}
void unclean_unmount(std::string& img, const Layout& l) {
    put16(img, l.mdb + 10, be16(img, l.mdb + 10) & ~0x0100u);
}
void map_entry_beyond_medium(std::string& img, const Layout&) {
    put32(img, 2 * 512 + 8, 100000);  // pmPyPartStart of the HFS entry
}
void map_count_huge(std::string& img, const Layout&) {
    for (uint32_t b = 1; b <= 3; b++) put32(img, b * 512 + 4, 0xFFFFFFFFu);  // pmMapBlkCnt
}
void map_length_huge(std::string& img, const Layout&) {
    put32(img, 2 * 512 + 12, 0xFFFFFFF0u);  // pmPartBlkCnt
}

// ---- the table ---------------------------------------------------------

// The commands of a row in order; the expectation string has one letter per
// command: F must fail with one line and status 1, O must succeed, ? either.
struct Command {
    const char* label;
    std::vector<std::string> args;  // with the operation first
    bool reads_only;                // the image must stay byte-identical
};

const std::vector<Command>& commands() {
    static const std::vector<Command> c = {
        {"qmount", {"qmount", "disk.img"}, true},
        {"qls", {"qls", "-lR"}, true},
        {"qcd", {"qcd", ":Dir"}, true},
        {"qcopy-out", {"qcopy", "-r", ":Alpha", "out"}, true},
        {"qdel", {"qdel", ":Beta"}, false},
        {"qmkdir", {"qmkdir", ":New"}, false},
    };
    return c;
}

struct Row {
    const char* name;
    Damage damage;
    const char* expect;        // qmount qls qcd qcopy-out qdel qmkdir
    bool partitioned = false;  // damages the partitioned medium
    bool repairs = false;      // a read-write mount may rightly write a repair
    bool checked = true;       // the volume checker passes after a command that succeeds
};

const Row rows[] = {
    {"record_offsets_decreasing", offsets_decreasing, "?FFFFF"},
    {"record_offset_beyond_node", offset_beyond_node, "?FFFFF"},
    {"35_records_without_room", records_without_room, "?FFFFF"},
    {"leaf_chain_loops", leaf_chain_loops, "??????"},
    {"leaf_chain_loops_on_unclean_volume", leaf_chain_loops_unclean, "FFFFFF", false, true},
    {"index_record_points_to_itself", index_points_to_itself, "?FFFFF"},
    {"index_record_points_to_header", index_points_to_header, "?FFFFF"},
    {"index_record_beyond_node_count", index_points_beyond, "?FFFFF"},
    {"tree_depth_100", depth_100, "?FFFFF"},
    {"key_length_255", key_length_255, "?FFFFF"},
    {"record_shorter_than_its_type", record_shorter_than_type, "?FF???"},
    {"extent_beyond_allocation_blocks", extent_beyond_volume, "???F??"},
    {"extents_overlap_another_file", extents_overlap, "??????"},
    {"allocation_block_size_0", block_size_0, "FFFFFF"},
    {"allocation_block_size_1000", block_size_1000, "FFFFFF"},
    {"allocation_blocks_beyond_image", blocks_beyond_image, "FFFFFF"},
    {"bitmap_beyond_image", bitmap_beyond_image, "FFFFFF"},
    {"directory_thread_names_itself_as_parent", thread_names_itself, "?FF???"},
    {"next_catalog_id_in_use", next_id_in_use, "OOOOOF", false, false, false},
    {"truncated_image", truncated, "??????"},
    {"truncated_in_the_catalog", truncated_mid_catalog, "?FFFFF"},
    {"alternate_mdb_zeroed", alternate_mdb_zeroed, "OOOOOO", false, false, false},
    {"boot_blocks_garbage", boot_blocks_garbage, "OOOOOO"},
    {"unclean_unmount", unclean_unmount, "OOOOOO", false, true},
    {"partition_entry_beyond_medium", map_entry_beyond_medium, "FFFFFF", true},
    {"partition_map_block_count_huge", map_count_huge, "??????", true},
    {"partition_length_huge", map_length_huge, "FFFFFF", true},
};

class HostileImage : public ::testing::TestWithParam<Row> {};

// Writes the damaged image and a state file that makes it current.
std::string prepare(const qtest::Session& s, const Row& row) {
    const Base& b = base();
    std::string img = row.partitioned ? b.partitioned : b.image;
    Layout l = robust::read_layout(img, row.partitioned ? kPartitionStart : 0);
    row.damage(img, l);
    std::string path = s.file("disk.img");
    qtest::write_file(path, img);
    qtest::write_file(s.home() + "/hfs.cfg",
                      "0\nHostile\t" + std::to_string(row.partitioned ? b.part_crdate : b.crdate) +
                          "\t" + path + "\t" + (row.partitioned ? "1" : "0") + "\t:\n");
    return img;
}

TEST_P(HostileImage, EveryCommandRefusesOrIsRight) {
    const Row& row = GetParam();
    ASSERT_EQ(strlen(row.expect), commands().size());
    for (size_t c = 0; c < commands().size(); c++) {
        const Command& cmd = commands()[c];
        SCOPED_TRACE(std::string(row.name) + ", " + cmd.label);
        qtest::Session s;
        std::string img;
        ASSERT_NO_THROW(img = prepare(s, row));
        ASSERT_EQ(mkdir(s.file("out").c_str(), 0700), 0);
        std::vector<std::string> args(cmd.args.begin() + 1, cmd.args.end());
        if (row.partitioned && cmd.args[0] == "qmount") args.push_back("1");
        qtest::RunOptions opts;
        opts.timeout_seconds = kRunTimeout;
        qtest::RunResult r = s.run(cmd.args[0], args, opts);
        std::string what = robust::describe(cmd.args[0], args, r);
        char expect = row.expect[c];
        ASSERT_TRUE(r.status == 0 || r.status == 1) << what;
        if (r.status == 1) {
            EXPECT_NE(expect, 'O') << what;
            EXPECT_TRUE(robust::one_line(r.err)) << what;
        } else {
            EXPECT_NE(expect, 'F') << what;
            EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << what;
        }
        bool may_repair = row.repairs && (cmd.args[0] == "qcd" || cmd.args[0] == "qmount");
        if (cmd.reads_only && !may_repair) {
            EXPECT_TRUE(qtest::read_file(s.file("disk.img")) == img) << "image changed by " << what;
        }
        // Where a reading command succeeds, its result is the intact one.
        if (r.status == 0 && cmd.args[0] == "qls") {
            EXPECT_EQ(r.out, base().listing);
        }
        if (r.status == 0 && cmd.args[0] == "qcopy") {
            EXPECT_TRUE(qtest::read_file(s.file("out/Alpha")) == robust::pattern_bytes(3000, 1));
        }
        if (expect == 'O' && !cmd.reads_only && row.checked) {
            EXPECT_VOLUME_CONSISTENT(s.file("disk.img"), row.partitioned ? 1 : 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileImage, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row>& p) {
                             return std::string(p.param.name);
                         });

// A next id that is in use is refused before anything changes: the entry
// is not filed under another's id, and the image stays as it was.
TEST(HostileImageWrites, NextIdInUseCreatesNothing) {
    const Row row = {"next_catalog_id_in_use", next_id_in_use, "OOOOOF", false, false, false};
    const std::vector<std::vector<std::string>> runs = {
        {"qmkdir", ":New"},
        {"qcopy", "-r", "src.txt", ":New"},
    };
    for (const auto& run : runs) {
        qtest::Session s;
        std::string img = prepare(s, row);
        qtest::write_file(s.file("src.txt"), "data");
        std::vector<std::string> args(run.begin() + 1, run.end());
        qtest::RunResult r = s.run(run[0], args);
        std::string what = robust::describe(run[0], args, r);
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_TRUE(robust::one_line(r.err)) << what;
        EXPECT_TRUE(qtest::read_file(s.file("disk.img")) == img) << "image changed by " << what;
    }
}

// The damage helpers must hit what they aim at: the intact image has an
// index level, and the records they look for exist.
TEST(HostileImageBase, HasAnIndexLevelAndTheNamedRecords) {
    const Base& b = base();
    for (uint32_t start : {0u, kPartitionStart}) {
        const std::string& img = start ? b.partitioned : b.image;
        Layout l = robust::read_layout(img, start);
        EXPECT_GE(be16(img, l.catalog + 14), 2u) << "bthDepth";
        EXPECT_EQ(static_cast<unsigned char>(img[robust::node_at(l, root_node(img, l)) + 8]), 0u);
        EXPECT_GE(robust::find_record(img, l, robust::root_entry_id(img, l, "Dir"), "").index, 0);
        EXPECT_GE(robust::find_record(img, l, 2, "Beta").index, 0);
        qtest::ScratchDir dir;
        qtest::write_file(dir.file("disk.img"), img);
        EXPECT_VOLUME_CONSISTENT(dir.file("disk.img"), start ? 1 : 0);
    }
}

}  // namespace

}  // namespace quivane
