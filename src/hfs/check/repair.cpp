// The repairs of what a check found, each written through the volume's
// cache, whose write-out goes through the journal: the blocks of a repair
// reach the medium together or not at all. A repair that changes the
// catalog's shape rebuilds the tree (catalog_rebuild.cpp); the rest change
// fields in place: the bitmap, the MDB and its alternate, folder valences,
// the trees' header records and maps, free nodes left unerased.
#include <algorithm>
#include <cstring>
#include <string>

#include "hfs/check/volume_check.h"
#include "hfs/format/volume_format.h"
#include "hfs/io/block_cache.h"
#include "hfs/volume/mdb.h"
#include "util/codec.h"

namespace quivane {

namespace {

constexpr unsigned HEADER_RECORD_AT = 14;
constexpr unsigned HEADER_MAP_AT = 248;
// With nodes of 512 bytes the header node's map has 256 bytes, enough for 2048 nodes; each further
// map node adds 492 bytes, or 3936 nodes.
constexpr unsigned HEADER_MAP_BYTES = HFS_NODE_SIZE - 256;
constexpr unsigned MAP_RECORD_AT = 14;
constexpr unsigned MAP_NODE_BYTES = HFS_NODE_SIZE - 20;

std::string num(uint64_t n) {
    return std::to_string(n);
}

// Reads node n of the tree in fork, or fails.
Status read_node_block(VolumeCheck* check, const ForkMap& fork, uint32_t n, unsigned char* buf,
                       uint32_t* block) {
    // A node is one block long, so its number serves as the block index in the fork. The block
    // found is handed back so that the caller can write the changed node to the same place.
    uint64_t b = fork_volume_block(check->vol, fork, n);
    if (b == UINT64_MAX) return Status::damage("tree node outside the tree file");
    *block = static_cast<uint32_t>(b);
    return read_volume_block(check, *block, buf);
}

// Changes the data of the record at source in place (edit(data) on its
// node's bytes) and writes its node: success, or the failure.
template <typename Edit>
Status patch_record(VolumeCheck* check, const ExtentSource& source, Edit edit) {
    const ForkMap& fork = source.catalog ? check->catalog_file : check->extents_file;
    unsigned char node[HFS_NODE_SIZE];
    uint32_t block = 0;
    if (Status s = read_node_block(check, fork, source.place.node, node, &block); !s.ok()) return s;
    // A node's record offsets are words stored backwards from its end: in 512 bytes, record 0 has
    // its offset at byte 510 and record 2 at byte 506. The cast keeps a word with its top bit set
    // from turning negative, so that the test below catches it.
    unsigned at =
        static_cast<uint16_t>(get_word(node + HFS_NODE_SIZE - 2 * (source.place.index + 1)));
    if (at >= HFS_NODE_SIZE - 2) return Status::damage("record outside its node");
    unsigned char* rec = node + at;
    // Catalog keys vary in length, so the data's place is worked out from the record; extent keys
    // have a fixed size.
    edit(rec + (source.catalog ? record_data_offset(rec) : EXTENT_KEY_SIZE));
    return block_write(check->vol, block, node);
}

std::string tree_of(const ExtentSource& source) {
    return source.catalog ? "catalog tree" : "extents tree";
}

// Applies the trims in the order claim_fork queued them. An extent cut first to what its lengths
// need and then to the volume's end is written twice, and the second, smaller value stays.
Status trim_extents(VolumeCheck* check) {
    for (const ExtentTrim& t : check->trims) {
        if (Status s = patch_record(check, t.source,
                                    [&t](unsigned char* data) {
                                        // An extent takes four bytes, the start block and then the
                                        // count, so extent 2 lies 8 bytes behind the first one of
                                        // its record.
                                        unsigned char* d = data + t.source.offset + 4 * t.index;
                                        put_word(d, t.extent.xdrStABN);
                                        put_word(d + 2, t.extent.xdrNumABlks);
                                    });
            !s.ok())
            return s;
        check->log->repaired(place_name(tree_of(t.source).c_str(), t.source.place) +
                             ": extent cut back to the volume's end (" +
                             counted(t.extent.xdrNumABlks, "block", "blocks") + " left)");
    }
    return {};
}

// The logical length comes first and the physical one four bytes behind it. Both were worked out
// in claim_fork from the blocks the fork really has.
Status rewrite_lengths(VolumeCheck* check) {
    for (const LengthFix& f : check->lengths) {
        if (Status s = patch_record(check, f.source,
                                    [&f](unsigned char* data) {
                                        put_long(data + f.source.lengths, f.logical);
                                        put_long(data + f.source.lengths + 4, f.physical);
                                    });
            !s.ok())
            return s;
        check->log->repaired(place_name("catalog tree", f.source.place) + ": fork lengths set to " +
                             num(f.logical) + " and " + num(f.physical));
    }
    return {};
}

Status zero_reserved(VolumeCheck* check) {
    for (const VolumeCheck::ReservedFix& f : check->reserved) {
        ExtentSource source{true, f.place, f.offset, 0};
        if (Status s = patch_record(
                check, source,
                [&f](unsigned char* data) { std::memset(data + f.offset, 0, f.length); });
            !s.ok())
            return s;
        check->log->repaired(place_name("catalog tree", f.place) + ": reserved bytes zeroed");
    }
    return {};
}

Status rewrite_thread_flags(VolumeCheck* check) {
    for (const auto& [place, flags] : check->thread_flags) {
        ExtentSource source{true, place, 0, 0};
        // The init capture is needed because C++17 does not let a lambda capture a structured
        // binding by its name. The flags are the third byte of the record's data.
        if (Status s =
                patch_record(check, source, [f = flags](unsigned char* data) { data[2] = f; });
            !s.ok())
            return s;
        check->log->repaired(place_name("catalog tree", place) + ": file flags set to " +
                             num(flags));
    }
    return {};
}

// Makes the bitmap anew from the owner array, so that a block is marked used exactly when some
// fork claimed it. It has to follow move_shared_extents, which changes owners.
Status rebuild_bitmap(VolumeCheck* check) {
    Volume* vol = check->vol;
    Mdb& m = vol->mdb;
    std::vector<unsigned char> bitmap(check->bitmap.size(), 0);
    uint32_t free_blocks = 0;
    for (uint32_t n = 0; n < m.drNmAlBlks; ++n) {
        // The highest bit of a byte stands for its lowest block: block 10 is bit 0x20 of byte 1.
        if (check->owner[n])
            bitmap[n / 8] |= static_cast<unsigned char>(0x80 >> (n % 8));
        else
            ++free_blocks;
    }
    // A full block is written on each pass, so the bitmap's size has to be a multiple of
    // BLOCK_SIZE.
    for (size_t i = 0; i * BLOCK_SIZE < bitmap.size(); ++i) {
        if (Status s = block_write(vol, m.drVBMSt + static_cast<uint32_t>(i),
                                   bitmap.data() + i * BLOCK_SIZE);
            !s.ok())
            return s;
    }
    // Kept for rewrite_mdb, which counts the free blocks from check->bitmap; with the old bitmap
    // there, the MDB would get the old count back.
    check->bitmap = std::move(bitmap);
    m.drFreeBks = static_cast<uint16_t>(free_blocks);
    check->log->repaired("bitmap rebuilt from the blocks in use");
    return {};
}

Status rewrite_valences(VolumeCheck* check) {
    for (const auto& [place, valence] : check->valence_fixes) {
        unsigned char node[HFS_NODE_SIZE];
        uint32_t block = 0;
        if (Status s = read_node_block(check, check->catalog_file, place.node, node, &block);
            !s.ok())
            return s;
        unsigned at = static_cast<uint16_t>(get_word(node + HFS_NODE_SIZE - 2 * (place.index + 1)));
        unsigned char* rec = node + at;
        unsigned char* data = rec + record_data_offset(rec);
        // The valence is the word four bytes into a folder record's data.
        put_word(data + 4, valence);
        if (Status s = block_write(check->vol, block, node); !s.ok()) return s;
        check->log->repaired(place_name("catalog tree", place) + ": valence set to " +
                             num(valence));
    }
    return {};
}

// Rewrites the header record's counts and the node map from what the walk
// found in use.
Status rewrite_tree_header(VolumeCheck* check, const char* name, const ForkMap& fork,
                           TreeFacts& facts, unsigned key_length) {
    // The first entry of map_nodes is the header node, whose map is shorter, hence the minus one:
    // with one map node behind it there are (256 + 492) * 8 = 5984 bits.
    const uint32_t map_bits = static_cast<uint32_t>(
        (HEADER_MAP_BYTES + (facts.map_nodes.size() - 1) * size_t{MAP_NODE_BYTES}) * 8);
    if (map_bits < facts.nodes) return {};  // the map cannot hold the tree: left as it is
    uint32_t used =
        static_cast<uint32_t>(std::count(facts.in_use.begin(), facts.in_use.end(), true));
    // Bits beyond the tree's last node stay zero.
    std::vector<unsigned char> map(map_bits / 8, 0);
    for (uint32_t n = 0; n < facts.nodes; ++n)
        if (facts.in_use[n]) map[n / 8] |= static_cast<unsigned char>(0x80 >> (n % 8));
    for (size_t k = 0; k < facts.map_nodes.size(); ++k) {
        unsigned char node[HFS_NODE_SIZE];
        uint32_t block = 0;
        if (Status s = read_node_block(check, fork, facts.map_nodes[k], node, &block); !s.ok())
            return s;
        if (k == 0) {
            // The offsets count from the start of the header record. The tree's depth and root, in
            // its first six bytes, and the node size at 18 are not written and keep the values
            // just read from the node.
            unsigned char* h = node + HEADER_RECORD_AT;
            put_long(h + 6, facts.leaf_records);
            // A tree without leaf records has no first or last leaf, which the header shows as
            // node 0.
            put_long(h + 10, facts.leaf_records ? facts.first_leaf : 0);
            put_long(h + 14, facts.leaf_records ? facts.last_leaf : 0);
            put_word(h + 20, key_length);
            put_long(h + 22, facts.nodes);
            put_long(h + 26, facts.nodes - used);
            std::memcpy(node + HEADER_MAP_AT, map.data(), HEADER_MAP_BYTES);
        } else {
            // The header took the first 256 bytes of the map, so map node 1 continues at byte 256
            // and map node 2 at 748.
            size_t from = HEADER_MAP_BYTES + (k - 1) * size_t{MAP_NODE_BYTES};
            std::memcpy(node + MAP_RECORD_AT, map.data() + from, MAP_NODE_BYTES);
        }
        if (Status s = block_write(check->vol, block, node); !s.ok()) return s;
    }
    check->log->repaired(std::string(name) + ": header record and node map rewritten");
    return {};
}

// The nodes concerned are free ones that the walk found still holding bytes. They carry no records
// of the tree, so zeroing them changes neither its shape nor its map.
Status erase_free_nodes(VolumeCheck* check, const char* name, const ForkMap& fork,
                        const TreeFacts& facts) {
    unsigned char zeros[HFS_NODE_SIZE] = {};
    for (uint32_t n : facts.unerased) {
        uint64_t b = fork_volume_block(check->vol, fork, n);
        if (b == UINT64_MAX) continue;
        if (Status s = block_write(check->vol, static_cast<uint32_t>(b), zeros); !s.ok()) return s;
    }
    if (!facts.unerased.empty())
        check->log->repaired(std::string(name) + ": " +
                             counted(facts.unerased.size(), "free node", "free nodes") + " erased");
    return {};
}

// A free run of count allocation blocks, by what the check found in use:
// its first block, or UINT32_MAX.
uint32_t free_run(const VolumeCheck* check, uint32_t count) {
    // Takes the first run that is long enough. With blocks 5, 6 and 7 free and a count of 3, the
    // run reaches 3 at block 7 and the result is 7 + 1 - 3 = 5. A block in use sets the run back
    // to 0.
    uint32_t run = 0;
    for (uint32_t n = 0; n < check->owner.size(); ++n) {
        run = check->owner[n] ? 0 : run + 1;
        if (run == count) return n + 1 - count;
    }
    return UINT32_MAX;
}

// Gives each extent whose blocks another fork claimed first blocks of its
// own, with a copy of the data it shared: both forks keep the bytes they
// had, and the record names the new place.
Status move_shared_extents(VolumeCheck* check) {
    // Relies on the owner array as the check left it and keeps it up to date, so that a later
    // extent in the list is not given blocks that an earlier one has just received.
    Volume* vol = check->vol;
    const Mdb& m = vol->mdb;
    for (const SharedExtent& e : check->shared) {
        const uint32_t count = e.extent.xdrNumABlks;
        // An extent that reaches past the last allocation block has no data there to copy and
        // would index the owner array beyond its end.
        if (uint32_t{e.extent.xdrStABN} + count > m.drNmAlBlks) continue;
        uint32_t to = free_run(check, count);
        // Without a free run of this length the extent stays shared; the loop goes on, since a
        // shorter one may still fit.
        if (to == UINT32_MAX) continue;
        for (uint32_t a = 0; a < count; ++a) {
            uint32_t from = e.extent.xdrStABN + a;
            // Gives back just the blocks this fork owned. If extent (100, 4) shares 102 and 103
            // with another file, 100 and 101 become free, 102 and 103 stay with that file, and
            // four new blocks take the copy.
            if (check->owner[from] == e.id && check->owner_fork[from] == e.fork_type)
                check->owner[from] = 0;
            check->owner[to + a] = e.id;
            check->owner_fork[to + a] = e.fork_type;
            for (uint32_t k = 0; k < vol->lpa; ++k) {
                unsigned char buf[BLOCK_SIZE];
                // Allocation blocks are counted from drAlBlSt, lpa volume blocks to each: with a
                // start of 16 and 2 to each, allocation block 10 begins at volume block 36.
                uint32_t src = static_cast<uint32_t>(m.drAlBlSt + uint64_t{from} * vol->lpa + k);
                uint32_t dst = static_cast<uint32_t>(m.drAlBlSt + uint64_t{to + a} * vol->lpa + k);
                if (Status s = read_volume_block(check, src, buf); !s.ok()) return s;
                if (Status s = block_write(vol, dst, buf); !s.ok()) return s;
            }
        }
        const ForkMap& fork = e.source.catalog ? check->catalog_file : check->extents_file;
        unsigned char node[HFS_NODE_SIZE];
        uint32_t block = 0;
        if (Status s = read_node_block(check, fork, e.source.place.node, node, &block); !s.ok())
            return s;
        unsigned at =
            static_cast<uint16_t>(get_word(node + HFS_NODE_SIZE - 2 * (e.source.place.index + 1)));
        unsigned char* rec = node + at;
        unsigned char* data = rec + (e.source.catalog ? record_data_offset(rec) : EXTENT_KEY_SIZE);
        // The count next to it stays, as the new run has the same length.
        put_word(data + e.source.offset + 4 * e.index, to);
        if (Status s = block_write(vol, block, node); !s.ok()) return s;
        // The owners have changed, so the bitmap on the medium no longer fits them; this makes
        // repair_volume rebuild it and the MDB's free count after it.
        check->bitmap_wrong = true;
        check->log->repaired(
            place_name(e.source.catalog ? "catalog tree" : "extents tree", e.source.place) + ": " +
            counted(count, "shared block", "shared blocks") +
            " copied to blocks of the fork's own from block " + num(to));
    }
    return {};
}

// Comes last in a round, once the bitmap is final. The counts of files and folders are those the
// check gathered from the catalog.
Status rewrite_mdb(VolumeCheck* check) {
    Volume* vol = check->vol;
    Mdb& m = vol->mdb;
    m.drNmFls = static_cast<uint16_t>(check->root_files);
    m.drNmRtDirs = static_cast<uint16_t>(check->root_folders);
    m.drFilCnt = check->files;
    m.drDirCnt = check->folders;
    // Raised when too low but not lowered, because ids are not to be used twice. With a largest id
    // of 40, a value of 35 becomes 41 and one of 60 stays.
    if (m.drNxtCNID <= check->max_id) m.drNxtCNID = check->max_id + 1;
    uint32_t free_blocks = 0;
    for (uint32_t n = 0; n < m.drNmAlBlks; ++n)
        if (!(check->bitmap[n / 8] & (0x80 >> (n % 8)))) ++free_blocks;
    m.drFreeBks = static_cast<uint16_t>(free_blocks);
    // Marks the volume as cleanly unmounted, so that a later mount does not take it for one left
    // in use.
    m.drAtrb |= ATRB_UNMOUNTED;
    unsigned char buf[BLOCK_SIZE];
    encode_mdb(m, buf);
    if (Status s = block_write(vol, MDB_BLOCK, buf); !s.ok()) return s;
    // The alternate goes to the second-to-last block. On a volume of 4 blocks that would be block
    // 2, the MDB itself, so it is left out there.
    if (vol->vlen > MDB_BLOCK + 2) {
        if (Status s = block_write(vol, vol->vlen - 2, buf); !s.ok()) return s;
    }
    check->log->repaired(
        std::string(check->mdb_from_alternate ? "MDB taken from its alternate, " : "MDB ") +
        "counts and alternate rewritten");
    return {};
}

}  // namespace

// Does one round of repair. It returns early where a fix makes the rest of the check's findings
// stale, as after a tree rebuild or trimmed extents, and leaves what remains to a further check
// and repair. The steps after that rely on both trees being walkable.
Status repair_volume(VolumeCheck* check) {
    // Without a sound layout nothing past the MDB was read, and nothing is
    // known to repair it with.
    if (!check->layout_sound) return {};
    if (check->truncated) {
        // The volume gets its length back; what was cut off reads as zeros.
        unsigned char zeros[BLOCK_SIZE] = {};
        // Writing the last block is what stretches the image to its full length. The alternate MDB
        // was cut off with the end, so it is put back in the block before.
        if (Status s = block_write(check->vol, check->vol->vlen - 1, zeros); !s.ok()) return s;
        unsigned char alternate[BLOCK_SIZE];
        encode_mdb(check->vol->mdb, alternate);
        if (Status s = block_write(check->vol, check->vol->vlen - 2, alternate); !s.ok()) return s;
        check->log->repaired("image extended to the end of its volume, " +
                             counted(check->vol->vlen - check->medium_end, "block", "blocks") +
                             " of zeros");
        check->truncated = false;
    }
    // Each repair that changes a tree's shape is a round of its own: the
    // next check reads the tree it wrote.
    if (!check->extents.walkable && check->extents.nodes > 0) return rebuild_extents(check);
    // These faults cannot be mended within single records, so the catalog is written anew, and the
    // fixes in place below are skipped: they name nodes and record indexes of the old tree.
    if (!check->catalog.walkable || check->threads_wrong || check->parents_lost ||
        check->records_unknown)
        return rebuild_catalog(check);
    if (check->extents.header_wrong || check->extents.map_wrong) {
        if (Status s = rewrite_tree_header(check, "extents tree", check->extents_file,
                                           check->extents, EXTENT_KEY_LENGTH);
            !s.ok())
            return s;
    }
    if (check->catalog.header_wrong || check->catalog.map_wrong) {
        if (Status s = rewrite_tree_header(check, "catalog tree", check->catalog_file,
                                           check->catalog, CATALOG_KEY_MAX);
            !s.ok())
            return s;
    }
    if (Status s = erase_free_nodes(check, "extents tree", check->extents_file, check->extents);
        !s.ok())
        return s;
    if (Status s = erase_free_nodes(check, "catalog tree", check->catalog_file, check->catalog);
        !s.ok())
        return s;
    // Goes before the early returns below, which do not depend on it: a valence is changed in
    // place and moves no record.
    if (Status s = rewrite_valences(check); !s.ok()) return s;
    // The length fixes and shared extents were worked out from the extents before this cut, so
    // they wait until a check has read the trimmed records.
    if (!check->trims.empty()) return trim_extents(check);  // the lengths follow next round
    if (Status s = rewrite_lengths(check); !s.ok()) return s;
    // A file whose data is cut short stays with what it has, put aside.
    if (!check->incomplete.empty()) return rebuild_catalog(check);
    if (Status s = zero_reserved(check); !s.ok()) return s;
    if (Status s = rewrite_thread_flags(check); !s.ok()) return s;
    // Must come before the test of bitmap_wrong, which it may set.
    if (Status s = move_shared_extents(check); !s.ok()) return s;
    if (check->bitmap_wrong) {
        if (Status s = rebuild_bitmap(check); !s.ok()) return s;
    }
    // A rebuilt bitmap changes the free count, so it calls for a new MDB even when the MDB's other
    // fields were right.
    if (check->mdb_wrong || check->alternate_wrong || check->bitmap_wrong)
        return rewrite_mdb(check);
    return {};
}

}  // namespace quivane
