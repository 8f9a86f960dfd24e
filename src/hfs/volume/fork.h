// One open fork of a file (user files and the two B*-tree files alike):
// mapping fork blocks to allocation blocks, growth by a clump, trimming to
// the logical length (the catalog writes the file's record back).
#pragma once

#include <cstdint>
#include <vector>

#include "hfs/format/records.h"
#include "hfs/format/volume_format.h"
#include "hfs/volume/volume_blocks.h"
#include "util/result.h"

namespace quivane {

struct Volume;

enum : uint32_t {
    FILE_UPDATE_CATREC = 0x01,  // cat changed and must reach the catalog
};

// The whole extent list of the current fork, read once from the catalog
// record and the extents tree so that mapping a block needs no tree search:
// each record with the fork block where it starts, in fork order.
struct ForkExtents {
    enum State { UNKNOWN, COMPLETE, UNUSABLE };
    struct Record {
        uint32_t start;
        ExtDataRec ext;
    };
    State state = UNKNOWN;
    std::vector<Record> records;
    uint32_t end = 0;  // fork blocks covered by the records
};

struct File {
    Volume* vol;
    uint32_t parid;     // directory holding the file; 0 for the tree files
    CatalogName name;   // as the catalog key stores it
    CatalogRecord cat;  // file variant: lengths, first extents, dates
    ExtDataRec ext;     // cached extent record around the last access
    uint32_t fabn;      // fork allocation block where ext begins; 0 = cat's
    int fork;           // FORK_DATA or FORK_RESOURCE
    uint32_t pos;       // byte position in the current fork
    uint32_t clump;     // bytes per growth; 0 = the volume's drClpSiz
    uint32_t flags;
    ForkExtents extents;  // cache of the current fork's extent records
};

// Makes fork `which` (0 data, otherwise resource) current: ext from cat,
// fabn 0, pos 0.
void select_fork(File* file, int which);
// Addresses of the current fork's logical length, physical length and
// first extent record inside file->cat; any pointer may be null.
void fork_fields(File* file, uint32_t** logical, uint32_t** physical, ExtDataRec** extents);
// Transfers fork block b (512-byte units): the transfer's result, or the
// failure (a block beyond the fork's extents: null message, ENOENT).
Status fork_block_io(File* file, uint32_t b, unsigned char* buf, BlockTransfer transfer);
// Finds fork allocation block a: *ablock its allocation block, *left the
// blocks of its run from it on: success, or the failure (beyond the fork:
// ENOENT).
Status fork_map(File* file, uint32_t a, uint32_t* ablock, uint32_t* left);
// Reads fork block b as fork_block_io does; up to `ahead` following blocks
// of the same run come into the block cache in the same transfer: success,
// or the failure.
Status fork_read_ahead(File* file, uint32_t b, unsigned char* buf, uint32_t ahead);
// Grows the fork by one clump, or by at most `most` allocation blocks:
// allocation blocks added (>= 1), or the failure with the fork unchanged and
// the new run given back.
Result<uint32_t> extend_fork(File* file, uint32_t most = UINT32_MAX);
// Gives back the allocation blocks beyond the logical length: success, or
// the failure (damage when the extents disagree with the lengths); what was
// freed before a failure stays freed.
Status trim_fork(File* file);

}  // namespace quivane
