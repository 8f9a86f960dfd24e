// What the parts of a check share: the volume as read from the medium, and
// what each part found for the parts after it. A check runs MDB, extents
// tree, catalog tree, catalog records, extents, bitmap, then the counts,
// each part in a file of its own; the repairs (repair.cpp) use what they
// found.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hfs/btree/btree.h"
#include "hfs/check/check_log.h"
#include "hfs/format/records.h"
#include "hfs/volume/volume.h"

namespace quivane {

struct Session;

// A fork's extents in order, as the MDB, a file record and the extents
// tree give them.
struct ForkMap {
    std::vector<ExtDescriptor> runs;
};

// Volume block of 512-byte block `index` of the fork, or UINT64_MAX when the
// fork has no such block.
uint64_t fork_volume_block(const Volume* vol, const ForkMap& fork, uint32_t index);

// Where a leaf record lies in its tree.
struct RecordPlace {
    uint32_t node;
    uint16_t index;
};

// An extents tree leaf record.
struct OverflowRecord {
    uint8_t fork_type;
    uint32_t file_id;
    uint16_t start_block;
    ExtDataRec extents;
    RecordPlace place;
    bool claimed = false;  // a fork took it
};

// A catalog leaf record, by the id it is about: a folder or file record,
// or a thread (whose parent and name are those the thread names).
struct CatalogEntry {
    uint32_t id;
    uint32_t parent;
    uint64_t name_hash;
    RecordPlace place;
    int8_t type;       // CATALOG_DIRECTORY .. CATALOG_FILE_THREAD
    uint8_t flags;     // a file record's
    uint16_t valence;  // a folder record's dirVal
};

// What the walk of one B*-tree found.
struct TreeFacts {
    bool header_read = false;  // node 0 is a sound header node
    bool walkable = false;     // every node reached is sound and in order
    BTHdrRec hdr{};
    uint32_t nodes = 0;  // the tree file has room for these
    // Node in use: reached from the root, or the header or a map node.
    std::vector<bool> in_use;
    std::vector<uint32_t> map_nodes;
    std::vector<unsigned char> map;  // the node map as read
    uint32_t leaf_records = 0;
    uint32_t first_leaf = 0;
    uint32_t last_leaf = 0;
    uint16_t depth = 0;
    bool header_wrong = false;       // a header record field to rewrite
    bool map_wrong = false;          // map bits to rewrite
    std::vector<uint32_t> unerased;  // free nodes holding bytes
};

// Where a fork's extents record lies, for a repair that moves one of its
// extents: the tree and record, and the offset of the three descriptors
// in the record's data.
struct ExtentSource {
    bool catalog;  // a file record of the catalog tree, else an extents tree record
    RecordPlace place;
    unsigned offset;
    unsigned lengths;  // offset of the fork's logical and physical lengths (0: none)
};

// A fork length to rewrite in its file record.
struct LengthFix {
    ExtentSource source;
    uint32_t logical;
    uint32_t physical;
};

// An extent to cut back to the volume's last allocation block.
struct ExtentTrim {
    ExtentSource source;
    unsigned index;
    ExtDescriptor extent;  // as it is to be
};

// An extent whose blocks another fork or a tree file claimed first.
struct SharedExtent {
    ExtentSource source;
    unsigned index;  // of the descriptor among the three
    ExtDescriptor extent;
    uint32_t id;
    uint8_t fork_type;
};

// A leaf record handed on by the walk: its bytes (key first) and place.
using LeafVisit = void (*)(void* context, const unsigned char* record, unsigned length,
                           RecordPlace place);

struct VolumeCheck {
    Volume* vol = nullptr;
    CheckLog* log = nullptr;
    bool repair = false;
    bool private_copy = false;  // the medium is this run's copy in memory

    bool mdb_from_alternate = false;  // the MDB is unusable; the alternate stands in
    bool alternate_wrong = false;     // the alternate differs from the MDB
    bool mdb_wrong = false;           // an MDB field to rewrite
    bool truncated = false;           // the allocation blocks reach past the medium
    bool layout_sound = false;        // the MDB's layout let the trees be checked
    // Blocks of the volume the medium holds, when it ends before the volume
    // (a truncated image); 0: all of them.
    uint32_t medium_end = 0;

    ForkMap extents_file;
    ForkMap catalog_file;
    TreeFacts extents;
    TreeFacts catalog;
    std::vector<OverflowRecord> overflow;  // sorted by file id, fork type, start block
    std::vector<CatalogEntry> entries;     // sorted by id, records before threads

    // Per allocation block: the id of the fork that uses it (0: none) and
    // its fork type.
    std::vector<uint32_t> owner;
    std::vector<uint8_t> owner_fork;
    std::vector<unsigned char> bitmap;  // as read
    bool bitmap_wrong = false;
    std::vector<SharedExtent> shared;  // extents claimed by two forks, the later one's
    std::vector<LengthFix> lengths;
    // Files whose forks have fewer blocks than their lengths say: their
    // data is incomplete, and the repair puts them aside.
    std::vector<uint32_t> incomplete;
    // Reserved bytes of catalog records to zero: the record, their offset
    // in its data and their number.
    struct ReservedFix {
        RecordPlace place;
        unsigned offset;
        unsigned length;
    };
    std::vector<ReservedFix> reserved;
    // File records whose flags byte must say whether a thread exists: the
    // record and the flags it should have.
    std::vector<std::pair<RecordPlace, uint8_t>> thread_flags;
    std::vector<ExtentTrim> trims;
    bool overflow_orphans = false;  // extents records of no fork

    // Counted from the catalog.
    uint32_t files = 0, folders = 0, root_files = 0, root_folders = 0, max_id = 0;
    std::vector<std::pair<RecordPlace, uint16_t>> valence_fixes;  // folder records, right valence
    bool threads_wrong = false;    // a thread missing, orphaned or unlike its record
    bool parents_lost = false;     // an entry whose parent is no folder, or a cycle
    bool records_unknown = false;  // a leaf record of no catalog type
};

// --- medium (check_medium.cpp) ---

// Opens the medium (for writing, through a journal, when repairing; a
// journal a killed run left is finished first), places the volume and
// reads its MDB, or the alternate when the MDB is unusable: the volume, or
// the failure.
Result<std::unique_ptr<Volume>> open_checked_volume(const Session& session, const char* path,
                                                    int partition, VolumeCheck* check);
// Writes what the repairs changed (with write; else drops it, the medium
// staying as it was) and closes the medium: success, or the failure.
Status close_checked_volume(std::unique_ptr<Volume> vol, bool write);

// Volume block `block` through the cache; a block past the end of a
// truncated image reads as zeros: success, or the failure.
Status read_volume_block(const VolumeCheck* check, uint32_t block, unsigned char* buf);

// --- the parts ---

// mdb_check.cpp
// Checks the MDB's layout and its alternate: false when the volume cannot
// be checked further.
bool check_mdb_layout(VolumeCheck* check);
// Checks the counts of the MDB against the catalog and the bitmap.
void check_mdb_counts(VolumeCheck* check);

// tree_check.cpp
// Walks the tree in fork from its header: every node's shape, key order,
// index keys, level links, header record and node map, free nodes.
TreeFacts check_tree(VolumeCheck* check, const ForkMap& fork, uint32_t file_size,
                     const BTreeKeys& keys, KeyCompare compare, unsigned key_length,
                     LeafVisit visit, void* context);

// extents_check.cpp
// The extents tree and the forks of the tree files, then every file's
// forks: lengths, overflow records, blocks past the end, overlaps.
void check_extents_tree(VolumeCheck* check);
void check_catalog_tree(VolumeCheck* check);
// Claims the fork's blocks (its first extents, then its records in the
// extents tree) and checks its lengths against them; where names the
// record that gives the first extents, source (null for the MDB's) says
// where they lie.
void claim_fork(VolumeCheck* check, uint32_t id, int fork_type, const ExtDataRec& first,
                uint32_t logical, uint32_t physical, const std::string& where,
                const ExtentSource* source);
// Extents records that no fork claimed.
void check_unclaimed_overflow(VolumeCheck* check);

// catalog_check.cpp
// A catalog leaf record as the walk hands it on.
void note_catalog_record(VolumeCheck* check, const unsigned char* record, unsigned length,
                         RecordPlace place);
// Threads against records, parents, cycles, valences, counts.
void check_catalog_records(VolumeCheck* check);

// bitmap_check.cpp
// The bitmap against the blocks in use, both ways.
void check_bitmap(VolumeCheck* check);

// tree_build.cpp
// Leaf records in key order, their bytes (key first) back to back.
struct LeafRecords {
    std::vector<unsigned char> bytes;
    std::vector<std::pair<uint32_t, uint16_t>> spans;  // offset, length

    void add(const unsigned char* rec, unsigned length);
    size_t size() const { return spans.size(); }
    const unsigned char* record(size_t i) const { return bytes.data() + spans[i].first; }
    unsigned length(size_t i) const { return spans[i].second; }
};
// Writes a tree of the records into the tree file of `nodes` nodes in fork,
// index keys key_length long, its map nodes at map_nodes when there are as
// many as it needs: success, or the failure (ENOSPC when the records do
// not fit).
Status build_tree(VolumeCheck* check, const ForkMap& fork, uint32_t nodes,
                  const LeafRecords& records, unsigned key_length, std::vector<uint32_t> map_nodes);

// tree_rebuild.cpp
// Rebuilds the catalog tree from every sound leaf record found in its
// file (only the nodes the walk reached when the tree can be walked):
// the newest of duplicates kept, threads made anew, an entry whose parent
// is lost put into the folder "Recovered Items" in the root: success, or
// the failure.
Status rebuild_catalog(VolumeCheck* check);
// Rebuilds the extents tree from every sound leaf record in its file (but
// those of the file `drop`, when not 0), and the extra ones.
Status rebuild_extents(VolumeCheck* check, uint32_t drop = 0, const LeafRecords* extra = nullptr);

// repair.cpp
// Repairs what the check found: success, or the failure of a write.
Status repair_volume(VolumeCheck* check);

// "catalog tree, node 17, record 3"
std::string place_name(const char* tree, RecordPlace place);

}  // namespace quivane
