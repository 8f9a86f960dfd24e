// Extents: each fork's extents against its lengths and the extents tree's
// records of it, blocks past the volume's end, and blocks that two forks
// (or a fork and a tree file) claim. The tree files claim their blocks
// first, so that an overlap names the file that collides with them. One
// owner per allocation block: at most 65535 of them.
#include <algorithm>
#include <string>
#include <tuple>

#include "hfs/check/volume_check.h"
#include "hfs/volume/tree_file.h"

namespace quivane {

namespace {

// Ids 3 and 4 are the numbers HFS reserves for its two tree files, so they get words instead of a
// number.
std::string fork_name(uint32_t id, int fork_type) {
    std::string who = id == 3   ? std::string("the extents file")
                      : id == 4 ? std::string("the catalog file")
                                : "file " + std::to_string(id);
    return who + (fork_type == FORK_RESOURCE ? "'s resource fork" : "'s data fork");
}

// The sort in check_extents_tree and the search in claim_fork share this key; if they compared
// differently, the binary search would miss records. File id and fork type come first, so a fork's
// records stand together, and the start block last, so they follow in the fork's own order.
auto overflow_key(const OverflowRecord& r) {
    return std::make_tuple(r.file_id, r.fork_type, r.start_block);
}

// Callback that check_extents_tree hands to check_tree, with the VolumeCheck as its context. The
// extents begin right behind the fixed-size key.
void note_overflow(void* context, const unsigned char* rec, unsigned, RecordPlace place) {
    auto* check = static_cast<VolumeCheck*>(context);
    ExtentKey key;
    unpack_extent_key(rec, &key);
    OverflowRecord r{};
    r.fork_type = key.xkrFkType;
    r.file_id = key.xkrFNum;
    r.start_block = key.xkrFABN;
    unpack_extent_record(rec + EXTENT_KEY_SIZE, &r.extents);
    r.place = place;
    check->overflow.push_back(r);
}

void catalog_record(void* context, const unsigned char* rec, unsigned length, RecordPlace place) {
    note_catalog_record(static_cast<VolumeCheck*>(context), rec, length, place);
}

// Claims the blocks of extent `index` of the record at source (null: the
// MDB's) for the fork, as far as the volume reaches; blocks already claimed
// stay their first claimant's: the blocks of it inside the volume.
uint32_t claim_run(VolumeCheck* check, uint32_t id, int fork_type, ExtDescriptor d,
                   const std::string& where, const ExtentSource* source, unsigned index) {
    const uint32_t n = check->vol->mdb.drNmAlBlks;
    uint32_t end = uint32_t{d.xdrStABN} + d.xdrNumABlks;
    if (end > n) {
        check->log->problem(where + ": " + fork_name(id, fork_type) + " extent (" +
                            std::to_string(d.xdrStABN) + ", " + std::to_string(d.xdrNumABlks) +
                            ") reaches past the last allocation block (" + std::to_string(n) + ")");
        // With 1000 allocation blocks, extent (990, 20) ends at 1000 and is kept as (990, 10). One
        // that starts at 1200 gets the end 1200: the loop below claims nothing, the trim is (0, 0)
        // and the result is 0. Without the max, the end would fall below the start and the
        // subtractions would wrap.
        end = std::max<uint32_t>(n, d.xdrStABN);
        if (source) {
            ExtDescriptor kept{end > d.xdrStABN ? d.xdrStABN : uint16_t{0},
                               static_cast<uint16_t>(end - d.xdrStABN)};
            check->trims.push_back({*source, index, kept});
        }
    }
    // The first allocation block the image does not hold whole. With the image ending at block
    // 1016, the allocation blocks starting at block 16 and 2 blocks in each, that is (1016 - 16) /
    // 2 = 500.
    const uint32_t lost = check->medium_end > check->vol->mdb.drAlBlSt
                              ? (check->medium_end - check->vol->mdb.drAlBlSt) / check->vol->lpa
                              : 0;
    if (check->truncated && end > lost && check->medium_end)
        check->log->problem(where + ": " + fork_name(id, fork_type) + " from block " +
                            std::to_string(std::max<uint32_t>(lost, d.xdrStABN)) +
                            " lies past the end of the image");
    uint32_t other = 0;
    int other_fork = 0;
    uint32_t first_shared = 0, shared = 0;
    for (uint32_t b = d.xdrStABN; b < end; ++b) {
        // Owner 0 stands for an unclaimed block. A block taken earlier is counted and left alone;
        // the message names the owner of the first one, even where the rest belong to other forks.
        if (check->owner[b] != 0) {
            if (shared++ == 0) {
                first_shared = b;
                other = check->owner[b];
                other_fork = check->owner_fork[b];
            }
            continue;
        }
        check->owner[b] = id;
        check->owner_fork[b] = static_cast<uint8_t>(fork_type);
    }
    if (shared) {
        check->log->problem(where + ": " + fork_name(id, fork_type) + " shares " +
                            counted(shared, "block", "blocks") + " from block " +
                            std::to_string(first_shared) + " with " + fork_name(other, other_fork));
        if (source)
            check->shared.push_back({*source, index, d, id, static_cast<uint8_t>(fork_type)});
    }
    // Shared blocks count too: the extent does name them, and leaving them out would make the
    // fork's physical length look wrong in claim_fork.
    return end - d.xdrStABN;
}

}  // namespace

// Goes through the fork's extents in order, those in first and then those of the extents tree,
// claims their blocks and compares the total with the lengths. The owner arrays must be sized and
// check->overflow sorted by then, which check_extents_tree does. With a null source, faults in
// first and in the lengths are logged but no fix is queued for them.
void claim_fork(VolumeCheck* check, uint32_t id, int fork_type, const ExtDataRec& first,
                uint32_t logical, uint32_t physical, const std::string& where,
                const ExtentSource* source) {
    const uint32_t size_of_block = check->vol->mdb.drAlBlkSiz;
    // A file's extents reach no further than its lengths need: blocks beyond
    // them are taken for damage of the extents (a count grown by a stray
    // byte would otherwise claim other files' blocks), unless the lengths
    // themselves are the damage, which the larger of the two lengths shows.
    const bool bounded = source && source->lengths;
    // Rounded up to whole blocks, in 64 bits so that the sum cannot wrap: with blocks of 1024
    // bytes, a logical length of 2500 and a physical one of 2048 need (2500 + 1023) / 1024 = 3
    // blocks.
    const uint64_t budget =
        (uint64_t{std::max(logical, physical)} + size_of_block - 1) / size_of_block;
    uint64_t blocks = 0;
    bool beyond = false;
    auto take = [&](ExtDescriptor d, const ExtentSource* from, unsigned k, const std::string& at) {
        if (d.xdrNumABlks == 0) {
            if (d.xdrStABN != 0) {
                check->log->problem(at + ": " + fork_name(id, fork_type) + " extent (" +
                                    std::to_string(d.xdrStABN) + ", 0) names no blocks");
                if (from) check->trims.push_back({*from, k, ExtDescriptor{0, 0}});
            }
            return;
        }
        if (bounded && blocks + d.xdrNumABlks > budget) {
            // With a budget of 3 and 2 blocks taken, an extent of five blocks keeps 1. Once the
            // budget is used up, keep is 0, the trim is (0, 0) and nothing is claimed.
            auto keep = static_cast<uint16_t>(budget > blocks ? budget - blocks : 0);
            if (!beyond)
                check->log->problem(
                    at + ": " + fork_name(id, fork_type) + " has extents past the " +
                    counted(budget, "allocation block", "allocation blocks") + " its lengths need");
            beyond = true;
            if (from)
                check->trims.push_back(
                    {*from, k, ExtDescriptor{keep ? d.xdrStABN : uint16_t{0}, keep}});
            d.xdrNumABlks = keep;
            if (keep == 0) return;
        }
        // claim_run sees the extent as already shortened and may queue a second trim for it, at
        // the volume's end. That one comes later in the list and is the smaller, so it is what
        // stands after trim_extents.
        blocks += claim_run(check, id, fork_type, d, at, from, k);
    };
    bool ended = false;
    for (unsigned k = 0; k < first.size(); ++k) {
        if (first[k].xdrNumABlks == 0) {
            ended = true;
        } else if (ended) {
            check->log->problem(where + ": " + fork_name(id, fork_type) +
                                " has an extent after an empty one");
        }
        take(first[k], source, k, where);
    }
    // The start block is zero, the lowest key this fork can have, so the search stops at the
    // fork's first record wherever that one starts.
    OverflowRecord probe{};
    probe.file_id = id;
    probe.fork_type = static_cast<uint8_t>(fork_type);
    auto lower = std::lower_bound(check->overflow.begin(), check->overflow.end(), probe,
                                  [](const OverflowRecord& a, const OverflowRecord& b) {
                                      return overflow_key(a) < overflow_key(b);
                                  });
    for (auto r = lower; r != check->overflow.end() && r->file_id == id &&
                         r->fork_type == static_cast<uint8_t>(fork_type);
         ++r) {
        r->claimed = true;
        std::string at = place_name("extents tree", r->place);
        // A record's key tells how many of the fork's blocks come before it: after extents of 4, 2
        // and 1 blocks, the next record should start at 7. Once extents were cut to the budget,
        // the running count no longer says this, so the test is dropped.
        if (r->start_block != blocks && !beyond)
            check->log->problem(at + ": " + fork_name(id, fork_type) + " extents start at block " +
                                std::to_string(r->start_block) + " where the fork has " +
                                std::to_string(blocks));
        const ExtentSource in_tree{false, r->place, 0, 0};
        for (unsigned k = 0; k < r->extents.size(); ++k) take(r->extents[k], &in_tree, k, at);
    }
    const uint64_t size = blocks * size_of_block;
    if (physical != size)
        check->log->problem(where + ": " + fork_name(id, fork_type) + " has a physical length of " +
                            std::to_string(physical) + " for " +
                            counted(blocks, "allocation block", "allocation blocks"));
    if (logical > physical)
        check->log->problem(where + ": " + fork_name(id, fork_type) + " has a logical length of " +
                            std::to_string(logical) + ", past its physical length " +
                            std::to_string(physical));
    if ((physical != size || logical > size) && source && source->lengths) {
        // The blocks the fork has decide its physical length; its data ends
        // there at the latest.
        uint32_t fixed = static_cast<uint32_t>(std::min<uint64_t>(size, FORK_MAX_LENGTH));
        // With 3 blocks of 1024 bytes and lengths of 5000 and 5120, both become 3072, while a
        // logical length of 2000 would stay. As 5000 is more than 3072, data is missing, and the
        // id put on the incomplete list makes repair_volume rebuild the catalog.
        check->lengths.push_back({*source, std::min(logical, fixed), fixed});
        if (logical > size) check->incomplete.push_back(id);
    }
}

// Has to run before check_catalog_tree and any claim_fork: it sizes the owner arrays and fills and
// sorts check->overflow, which both of them use.
void check_extents_tree(VolumeCheck* check) {
    const Mdb& m = check->vol->mdb;
    check->owner.assign(m.drNmAlBlks, 0);
    check->owner_fork.assign(m.drNmAlBlks, 0);
    for (const ExtDescriptor& d : m.drXTExtRec)
        if (d.xdrNumABlks) check->extents_file.runs.push_back(d);
    check->extents = check_tree(check, check->extents_file, m.drXTFlSize, EXTENTS_TREE_KEYS,
                                compare_extent_keys, EXTENT_KEY_LENGTH, note_overflow, check);
    // Sorted here rather than taken in the order of the tree, which may itself be damaged; the
    // binary search in claim_fork depends on it.
    std::sort(check->overflow.begin(), check->overflow.end(),
              [](const OverflowRecord& a, const OverflowRecord& b) {
                  return overflow_key(a) < overflow_key(b);
              });
    claim_fork(check, 3, FORK_DATA, m.drXTExtRec, m.drXTFlSize, m.drXTFlSize, "MDB", nullptr);
}

void check_catalog_tree(VolumeCheck* check) {
    const Mdb& m = check->vol->mdb;
    for (const ExtDescriptor& d : m.drCTExtRec)
        if (d.xdrNumABlks) check->catalog_file.runs.push_back(d);
    // The catalog file can outgrow the three extents in the MDB. The records are sorted by start
    // block, so their runs are appended in fork order, as fork_volume_block needs when it counts
    // through them.
    for (const OverflowRecord& r : check->overflow) {
        if (r.file_id != 4 || r.fork_type != FORK_DATA) continue;
        for (const ExtDescriptor& d : r.extents)
            if (d.xdrNumABlks) check->catalog_file.runs.push_back(d);
    }
    claim_fork(check, 4, FORK_DATA, m.drCTExtRec, m.drCTFlSize, m.drCTFlSize, "MDB", nullptr);
    check->catalog = check_tree(check, check->catalog_file, m.drCTFlSize, CATALOG_TREE_KEYS,
                                compare_catalog_keys, CATALOG_KEY_MAX, catalog_record, check);
}

// Belongs after the last claim_fork call: the records of a fork not yet claimed would look like
// orphans.
void check_unclaimed_overflow(VolumeCheck* check) {
    for (const OverflowRecord& r : check->overflow) {
        if (r.claimed) continue;
        check->log->problem(place_name("extents tree", r.place) + ": extents of " +
                            fork_name(r.file_id, r.fork_type) + ", which no catalog record names");
        check->overflow_orphans = true;
    }
}

}  // namespace quivane
