// The Volume record.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hfs/format/records.h"
#include "hfs/format/volume_format.h"
#include "hfs/io/medium.h"
#include "hfs/volume/direct_log.h"
#include "hfs/volume/free_runs.h"
#include "hfs/volume/tree_file.h"
#include "util/result.h"

namespace quivane {

struct Dir;
struct Savepoint;

// Frees an operation's record, whose layout savepoint.cpp keeps to itself.
struct SavepointDelete {
    void operator()(Savepoint* sp) const;
};

// An open listing: the catalog defines it and gives the function that
// frees it.
using DirOwner = std::unique_ptr<Dir, void (*)(Dir*)>;

// Volume::flags, beside the medium's
enum : uint32_t {
    VOL_UPDATE_MDB = 0x10,        // mdb differs from the medium
    VOL_UPDATE_ALTMDB = 0x20,     // the alternate MDB must be written too
    VOL_UPDATE_BITMAP = 0x40,     // bitmap differs from the medium
    VOL_BITMAP_CHECKED = 0x80,    // every extent in use was found marked in the bitmap
    VOL_DIRECT_UNSYNCED = 0x100,  // runs went straight to the medium since the last write-out
    VOL_BITMAP_VOUCHED = 0x200,   // mounted with our write mark for this bitmap (mdb.cpp)
};

// The Master Directory Block as host values; the byte layout is in mdb.cpp.
struct Mdb {
    uint16_t drSigWord;
    uint32_t drCrDate;
    uint32_t drLsMod;
    uint16_t drAtrb;
    uint16_t drNmFls;
    uint16_t drVBMSt;
    uint16_t drAllocPtr;
    uint16_t drNmAlBlks;
    uint32_t drAlBlkSiz;
    uint32_t drClpSiz;
    uint16_t drAlBlSt;
    uint32_t drNxtCNID;
    uint16_t drFreeBks;
    char drVN[28];
    uint32_t drVolBkUp;
    uint16_t drVSeqNum;
    uint32_t drWrCnt;
    uint32_t drXTClpSiz;
    uint32_t drCTClpSiz;
    uint16_t drNmRtDirs;
    uint32_t drFilCnt;
    uint32_t drDirCnt;
    uint32_t drFndrInfo[8];
    uint16_t drVCSize;
    uint16_t drVBMCSize;
    uint16_t drCtlCSize;
    uint32_t drXTFlSize;
    ExtDataRec drXTExtRec;
    uint32_t drCTFlSize;
    ExtDataRec drCTExtRec;
};

// Told when the check before the first allocation found blocks in use
// marked free (path: the medium; blocks: how many it marked); context is
// handed back.
struct BitmapRepairHook {
    void (*notify)(void* context, const char* path, uint32_t blocks) = nullptr;
    void* context = nullptr;
};

// The volumes one run has mounted (hfs/volume/session.h).
struct Session;

// Everything the library knows about one mounted medium and partition.
// Invariant: lpa * 512 == drAlBlkSiz; allocation block n, block k of it, is
// volume block drAlBlSt + n * lpa + k and medium block vstart plus that.
// Made by new_volume; the session owns the mounted ones.
struct Volume : Medium {
    // Frees what the volume holds in memory; the cache must already be
    // released and the medium closed.
    ~Volume();

    uint32_t lpa;  // 512-byte blocks per allocation block
    Mdb mdb;
    // Whole bitmap blocks; null until loaded.
    std::unique_ptr<unsigned char[]> bitmap;
    // Index of the bitmap's free runs, in step with every change made
    // through allocation.h; reset it when the bitmap is replaced.
    FreeRuns free_runs;
    TreeFile extents_tree;
    TreeFile catalog_tree;
    uint32_t cwd;  // catalog node id of the current directory
    int refs;
    // The open files and listings, most recently opened last; vl_close and
    // vl_closedir free them, unmounting closes those still open.
    std::vector<std::unique_ptr<File>> files;
    std::vector<DirOwner> dirs;
    Session* session;                       // mounted in it: one of its volumes
    const BitmapRepairHook* bitmap_repair;  // the session's; null: silent
    // What the medium holds as of the last write-out, so that no change of a
    // run overwrites a block the medium's volume still uses before the
    // write-out commits (journal.cpp, savepoint.cpp).
    std::string medium_path;  // as the mount was given it
    // Where write-outs keep their journal; "": they keep none (a volume
    // made in memory, or mounted read-only).
    std::string journal;
    // A write-out that failed after its commit left its journal, which the
    // next one replaces.
    bool journal_left = false;
    DirectLog direct_log;  // runs written straight to the medium since the last commit
    std::vector<unsigned char> committed_bitmap;          // empty: every block counts as in use
    std::array<unsigned char, BLOCK_SIZE> committed_mdb;  // the MDB block as on the medium
    bool committed_mdb_known;
    // The alternate MDB (volume block vlen - 2) as on the medium.
    std::array<unsigned char, BLOCK_SIZE> committed_alternate;
    bool committed_alternate_known;
    std::vector<ExtDescriptor> held_frees;  // in use on the medium; freed at the write-out
    std::unique_ptr<Savepoint, SavepointDelete> savepoint;  // null outside an operation
    // Changed blocks held in memory beyond this many bytes are written out
    // at the end of the next operation, so a long run needs bounded memory:
    // the write-out copies them once more into its journal, and what the
    // run holds besides (the paths of an operand such as ':Many:*') comes on
    // top; at 16 MiB a run over 300000 entries stays below 64 MiB.
    uint64_t held_budget = 16u << 20;
    // Whether a write-out waits until the host has its blocks on the medium
    // (the session's choice, see vl_set_synced_write_out). Unsynced, a run
    // killed at any point still leaves a whole volume; a power loss before
    // the host writes its cache back may not.
    bool synced_write_out = true;
};

// A fresh Volume for partition pnum, set up as mounting and formatting
// start from (fd -1, cwd 2, both trees with their key orders): the record,
// or the failure (null message, ENOMEM).
Result<std::unique_ptr<Volume>> new_volume(int pnum);

}  // namespace quivane
