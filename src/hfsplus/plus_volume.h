// A mounted HFS Plus or HFSX volume, for reading only: the medium and the
// volume's place on it (its partition, or the HFS wrapper it is embedded
// in), the volume header, the journal's committed blocks held in memory,
// and the catalog, extents and attributes trees on their forks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hfs/btree/btree.h"
#include "hfs/io/medium.h"
#include "hfsplus/plus_format.h"
#include "util/result.h"

namespace quivane {

struct PlusVolume;

// A fork mapped to the volume: every extent of it, the inline ones and
// those the extents overflow file adds, in order.
struct PlusFork {
    uint32_t fileID = 0;
    uint8_t forkType = PLUS_DATA_FORK;
    uint64_t logicalSize = 0;
    std::vector<HFSPlusExtentDescriptor> extents;
    std::vector<uint32_t> firsts;  // the fork block each extent starts at
};

// A tree on its fork, with the index nodes it read last kept, and the run
// of nodes a walk along a level read ahead.
struct PlusTree : BTree {
    PlusVolume* vol = nullptr;
    PlusFork fork;
    std::map<uint32_t, std::vector<unsigned char>> nodes;  // index nodes by number
    std::vector<unsigned char> run;  // nodes run_first .. run_first + run_count - 1
    uint32_t run_first = 0;
    uint32_t run_count = 0;
};

// Blocks a replayed journal holds for the volume: 512-byte sectors of the
// volume by number, as of the journal's last transaction.
using JournalOverlay = std::map<uint64_t, std::array<unsigned char, 512>>;

struct PlusVolume : Medium {
    PlusVolume();
    ~PlusVolume();
    PlusVolume(const PlusVolume&) = delete;
    PlusVolume& operator=(const PlusVolume&) = delete;

    uint64_t offset = 0;   // byte of the medium where the HFS Plus volume starts
    uint64_t length = 0;   // its bytes
    bool wrapped = false;  // embedded in an HFS wrapper
    HFSPlusVolumeHeader vh;
    bool case_sensitive = false;  // HFSX with binary name order
    JournalOverlay journal;
    PlusTree extents;
    PlusTree catalog;
    PlusTree attributes;  // bthRoot 0 when the volume has none
    bool has_attributes = false;
    // Folders of the hard links' targets: 0 when the volume has none.
    uint32_t file_links_folder = 0;
    uint32_t folder_links_folder = 0;
    uint32_t cwd = kHFSRootFolderID;
    std::string name;  // the root's, UTF-8
};

// Reads len bytes at byte `at` of the HFS Plus volume, with the journal's
// blocks over the medium's: success, or the failure (EIO past the volume's
// end or for a transfer cut short).
Status volume_read(PlusVolume* vol, uint64_t at, void* buf, size_t len);

// Maps the fork whose inline extents and length forkdata gives, adding
// the records of the extents overflow file: it, or the failure (EIO for
// extents past the volume or short of the fork's blocks).
Result<PlusFork> map_fork(PlusVolume* vol, uint32_t fileID, uint8_t forkType,
                          const HFSPlusForkData& forkdata);
// Reads up to len bytes of the fork from byte `at` on: the bytes read (0
// at the end of the fork), or the failure.
Result<size_t> fork_read(PlusVolume* vol, const PlusFork& fork, uint64_t at, void* buf, size_t len);

// Sets tree up on its fork with its kind and order and opens it: success,
// or the failure.
Status open_plus_tree(PlusVolume* vol, PlusTree* tree, const BTreeKeys* keys, KeyCompare compare,
                      PlusFork fork);

// The extents overflow file's kind and order.
extern const BTreeKeys PLUS_EXTENTS_KEYS;
int compare_plus_extent_keys(const unsigned char* record_key, const unsigned char* search_key);

// Mounts the volume on the medium at path (partition: as a mount asks;
// wrapper: the HFS wrapper itself is wanted, so a wrapped volume is not
// taken): the volume; EINVAL when the medium holds no HFS Plus volume
// (the caller's other file systems may know it); another failure for one
// that cannot be read.
Result<std::unique_ptr<PlusVolume>> mount_plus_volume(const char* path, int partition);

}  // namespace quivane
