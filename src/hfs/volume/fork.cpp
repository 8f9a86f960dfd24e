// Fork extents: mapping fork blocks to allocation blocks, growth by one
// clump and trimming to the logical length.
//
// A fork of physical length P has P / drAlBlkSiz allocation blocks, counted
// from 0. Their runs, in order, are the three of the first extent record
// (inside the file's catalog record), then three per overflow record in the
// extents tree, keyed (fork type, file id, fork block where the record's
// first run starts). Fork block b (512 bytes) is in fork allocation block
// b / lpa, at index b % lpa.
#include "hfs/volume/fork.h"

#include <algorithm>
#include <cerrno>

#include "hfs/btree/btree.h"
#include "hfs/volume/allocation.h"
#include "hfs/volume/extent_records.h"
#include "hfs/volume/mdb.h"
#include "hfs/volume/savepoint.h"
#include "hfs/volume/volume.h"

namespace quivane {

namespace {

constexpr uint32_t MAX_FORK_BLOCK = 0xFFFF;

ExtDataRec* first_record(File* file) {
    ExtDataRec* first;
    fork_fields(file, nullptr, nullptr, &first);
    return first;
}

void reload_first(File* file) {
    file->ext = *first_record(file);
    file->fabn = 0;
}

// The extents tree's own file keeps all its runs in its first record: its
// overflow records would have to be found through itself.
bool is_extents_file(const File* file) {
    return file == &file->vol->extents_tree.file;
}

// Loads the overflow record that starts at fork block s into ext: success,
// or the failure (not found: null message, ENOENT).
Status load_record(File* file, uint32_t s, Node* leaf) {
    if (s > MAX_FORK_BLOCK || is_extents_file(file)) return Status::failure(nullptr, ENOENT);
    ExtDataRec found;
    Result<bool> r = find_extent_record(file, s, &found, leaf);
    if (!r.ok()) return r.status();
    if (!*r) return Status::failure(nullptr, ENOENT);
    file->ext = found;
    file->fabn = s;
    return {};
}

uint32_t record_blocks(const ExtDataRec& rec) {
    return static_cast<uint32_t>(rec[0].xdrNumABlks) + rec[1].xdrNumABlks + rec[2].xdrNumABlks;
}

// Reads every extent record of the fork up to its physical length into the
// cache. Records that cannot be read leave it unusable, and the mapping
// goes record by record as before, reporting the damage where it meets it.
void load_extents(File* file) {
    ForkExtents& x = file->extents;
    uint32_t* physical;
    fork_fields(file, nullptr, &physical, nullptr);
    uint32_t bs = file->vol->mdb.drAlBlkSiz;
    uint32_t total = bs ? *physical / bs : 0;
    ExtDataRec saved = file->ext;
    uint32_t saved_fabn = file->fabn;
    x.records.assign(1, {0, *first_record(file)});
    x.end = record_blocks(x.records[0].ext);
    x.state = ForkExtents::COMPLETE;
    while (x.end < total) {
        if (!load_record(file, x.end, nullptr).ok() || record_blocks(file->ext) == 0) {
            x.state = ForkExtents::UNUSABLE;
            x.records.clear();
            break;
        }
        x.records.push_back({x.end, file->ext});
        x.end += record_blocks(file->ext);
    }
    file->ext = saved;
    file->fabn = saved_fabn;
}

// Makes the cached record that holds fork allocation block a current (ext
// and fabn): true, or false when the cache cannot tell.
bool find_cached(File* file, uint32_t a) {
    ForkExtents& x = file->extents;
    if (x.state == ForkExtents::UNKNOWN) load_extents(file);
    if (x.state != ForkExtents::COMPLETE || a >= x.end) return false;
    auto it =
        std::upper_bound(x.records.begin(), x.records.end(), a,
                         [](uint32_t v, const ForkExtents::Record& r) { return v < r.start; });
    --it;
    file->ext = it->ext;
    file->fabn = it->start;
    return true;
}

// After extend_fork changed or added the record in ext at fabn.
void note_extended(File* file) {
    ForkExtents& x = file->extents;
    if (x.state != ForkExtents::COMPLETE) return;
    if (x.records.back().start == file->fabn) {
        x.records.back().ext = file->ext;
    } else if (file->fabn == x.end) {
        x.records.push_back({file->fabn, file->ext});
    } else {
        x = ForkExtents{};
        return;
    }
    x.end = x.records.back().start + record_blocks(x.records.back().ext);
}

// Writes ext back where it lives: the first record, or its overflow record
// (deleted when it became empty). leaf holds that record when have_leaf.
// Success, or the failure (the lookup's, the write's or the deletion's; a
// record not found: null message, ENOENT).
Status store_record(File* file, Node* leaf, bool have_leaf) {
    if (file->fabn == 0) {
        *first_record(file) = file->ext;
        return {};
    }
    if (!have_leaf) {
        Result<bool> found = find_extent_record(file, file->fabn, nullptr, leaf);
        if (!found.ok()) return found.status();
        if (!*found) return Status::failure(nullptr, ENOENT);
    }
    if (file->ext[0].xdrNumABlks != 0) return store_extent_record(&file->ext, leaf);
    unsigned char key[EXTENT_KEY_SIZE];
    std::copy_n(node_record(leaf, leaf->rnum), EXTENT_KEY_SIZE, key);
    return btree_delete(&file->vol->extents_tree, key);
}

// Starts an overflow record at fork block `start` holding run: success, or
// the failure.
Status add_record(File* file, uint32_t start, const ExtDescriptor& run) {
    if (is_extents_file(file) || start > MAX_FORK_BLOCK)
        return Status::failure("extents overflow file cannot grow further", ENOSPC);
    ExtentKey key;
    build_extent_key(&key, file->fork, file->cat.file.filFlNum, start);
    unsigned char rec[EXTENT_KEY_SIZE + EXTENT_RECORD_SIZE];
    unsigned len;
    pack_extent_key(&key, rec, &len);
    ExtDataRec ext = {run, ExtDescriptor{0, 0}, ExtDescriptor{0, 0}};
    pack_extent_record(&ext, rec + len, &len);
    if (Status s = btree_insert(&file->vol->extents_tree, rec, len); !s.ok()) return s;
    file->ext = ext;
    file->fabn = start;
    return {};
}

// Finds the last used run of the fork (leaving its record in ext): its
// index in ext, -1 for an empty fork, or the failure.
Result<int> find_last_run(File* file, uint32_t end, Node* leaf, bool* have_leaf) {
    if (file->fabn >= end) reload_first(file);
    uint32_t s = file->fabn;
    if (s >= end) return -1;
    for (;;) {
        for (int i = 0; i < 3; i++) {
            if (file->ext[i].xdrNumABlks == 0) return Status::damage("empty file extent");
            s += file->ext[i].xdrNumABlks;
            if (s == end) return i;
            if (s > end) return Status::damage("file extents exceed file physical length");
        }
        if (Status loaded = load_record(file, s, leaf); !loaded.ok()) return loaded;
        *have_leaf = true;
    }
}

// Writes the changed record in ext back, or on failure puts saved back into
// ext: the write's result.
Status store_or_restore(File* file, Node* leaf, bool have_leaf, const ExtDataRec& saved) {
    Status s = store_record(file, leaf, have_leaf);
    if (!s.ok()) file->ext = saved;
    return s;
}

// Puts the new run behind the last one: success, or the failure with the
// fork unchanged.
Status place_run(File* file, const ExtDescriptor& run, uint32_t end) {
    Node leaf;
    bool have_leaf = false;
    Result<int> found = find_last_run(file, end, &leaf, &have_leaf);
    if (!found.ok()) return found.status();
    int last = *found;
    ExtDataRec saved = file->ext;
    if (last >= 0) {
        ExtDescriptor& d = file->ext[last];
        if (d.xdrStABN + d.xdrNumABlks == run.xdrStABN &&
            d.xdrNumABlks + run.xdrNumABlks <= 0xFFFF) {
            d.xdrNumABlks = static_cast<uint16_t>(d.xdrNumABlks + run.xdrNumABlks);
            return store_or_restore(file, &leaf, have_leaf, saved);
        }
    }
    if (last < 2) {
        file->ext[last + 1] = run;
        return store_or_restore(file, &leaf, have_leaf, saved);
    }
    return add_record(file, end, run);
}

}  // namespace

void select_fork(File* file, int which) {
    file->fork = which ? FORK_RESOURCE : FORK_DATA;
    reload_first(file);
    file->pos = 0;
    file->extents = ForkExtents{};
}

void fork_fields(File* file, uint32_t** logical, uint32_t** physical, ExtDataRec** extents) {
    FileRecord& f = file->cat.file;
    bool data = file->fork == FORK_DATA;
    if (logical) *logical = data ? &f.filLgLen : &f.filRLgLen;
    if (physical) *physical = data ? &f.filPyLen : &f.filRPyLen;
    if (extents) *extents = data ? &f.filExtRec : &f.filRExtRec;
}

// Success, or the failure (beyond the fork: null message, ENOENT).
Status fork_map(File* file, uint32_t a, uint32_t* ablock, uint32_t* left) {
    // Blocks of the first record or of the record at hand need no cache.
    bool at_hand = a >= file->fabn && a - file->fabn < record_blocks(file->ext);
    if (!at_hand && a >= record_blocks(*first_record(file))) find_cached(file, a);
    if (a < file->fabn) reload_first(file);
    uint32_t r = a - file->fabn, s = file->fabn;
    bool from_tree = file->fabn != 0;
    for (;;) {
        for (const ExtDescriptor& d : file->ext) {
            if (r < d.xdrNumABlks) {
                *ablock = d.xdrStABN + r;
                *left = d.xdrNumABlks - r;
                return {};
            }
            s += d.xdrNumABlks;
            r -= d.xdrNumABlks;
        }
        // An overflow record without blocks would be looked up again and
        // again; an empty first record just ends in a failed lookup.
        if (from_tree && record_blocks(file->ext) == 0) return Status::damage("empty file extent");
        if (Status loaded = load_record(file, s, nullptr); !loaded.ok()) return loaded;
        from_tree = true;
    }
}

// The transfer's result, or the failure (beyond the fork: null message,
// ENOENT).
Status fork_block_io(File* file, uint32_t b, unsigned char* buf, BlockTransfer transfer) {
    Volume* vol = file->vol;
    if (vol->lpa == 0) return Status::damage("bad volume allocation block size");
    uint32_t n, left;
    if (Status s = fork_map(file, b / vol->lpa, &n, &left); !s.ok()) return s;
    return transfer(vol, n, b % vol->lpa, buf);
}

// Success, or the failure (as fork_block_io reading).
Status fork_read_ahead(File* file, uint32_t b, unsigned char* buf, uint32_t ahead) {
    Volume* vol = file->vol;
    if (vol->lpa == 0) return Status::damage("bad volume allocation block size");
    uint32_t n, left;
    if (Status s = fork_map(file, b / vol->lpa, &n, &left); !s.ok()) return s;
    uint32_t k = b % vol->lpa;
    uint64_t rest = uint64_t{left} * vol->lpa - k - 1;  // blocks of the run after b
    return ablock_read_ahead(vol, n, k, buf,
                             static_cast<uint32_t>(std::min<uint64_t>(ahead, rest)));
}

// Blocks added (>= 1), or the failure with the fork unchanged.
Result<uint32_t> extend_fork(File* file, uint32_t most) {
    Volume* vol = file->vol;
    uint32_t bs = vol->mdb.drAlBlkSiz;
    if (bs == 0) return Status::damage("bad volume allocation block size");
    uint32_t want = (file->clump ? file->clump : vol->mdb.drClpSiz) / bs;
    if (want == 0) want = 1;  // a clump smaller than a block still needs one
    uint32_t* physical;
    fork_fields(file, nullptr, &physical, nullptr);
    // Ask for no more than a fork may hold; the trees' own files (ids below
    // 16) are counted by the MDB's unsigned lengths.
    uint32_t limit = file->cat.file.filFlNum < 16 ? UINT32_MAX : FORK_MAX_LENGTH;
    uint32_t room = *physical < limit ? (limit - *physical) / bs : 0;
    if (want > 0 && room == 0) return Status::failure(FORK_TOO_LARGE, EFBIG);
    if (want > room) want = room;
    if (want > most) want = most;
    ExtDescriptor run = {0, static_cast<uint16_t>(want > 0xFFFF ? 0xFFFF : want)};
    if (Status s = check_bitmap_before_allocating(vol); !s.ok()) return s;
    if (Status s = allocate_extent(vol, &run); !s.ok()) return s;
    // The walk to the last run starts from the last record.
    uint32_t end = *physical / bs;
    if (end > 0) find_cached(file, end - 1);
    if (Status s = place_run(file, run, end); !s.ok()) {
        free_extent(vol, &run);
        file->extents = ForkExtents{};
        return s;
    }
    note_extended(file);
    *physical += run.xdrNumABlks * bs;
    file->flags |= FILE_UPDATE_CATREC;
    return uint32_t{run.xdrNumABlks};
}

// Success, or the failure (damage on extents that disagree with the
// lengths); what was freed before a failure stays freed.
Status trim_fork(File* file) {
    Volume* vol = file->vol;
    uint32_t bs = vol->mdb.drAlBlkSiz;
    if (bs == 0) return Status::damage("bad volume allocation block size");
    uint32_t *logical, *physical;
    fork_fields(file, &logical, &physical, nullptr);
    uint64_t need = (static_cast<uint64_t>(*logical) + bs - 1) / bs * bs;
    if (need > *physical) return Status::damage("file size exceeds physical length");
    if (need == *physical) return {};
    file->extents = ForkExtents{};
    uint32_t excess = static_cast<uint32_t>((*physical - need) / bs),
             keep = static_cast<uint32_t>(need / bs);
    if (keep <= file->fabn) reload_first(file);
    uint32_t s = file->fabn;
    int cut = -1;
    Node leaf;
    bool have_leaf = false;
    while (s < keep) {
        int i = 0;
        for (; i < 3; i++) {
            if (file->ext[i].xdrNumABlks == 0) return Status::damage("empty file extent");
            s += file->ext[i].xdrNumABlks;
            if (s >= keep) break;
        }
        if (i < 3) {
            cut = i;
            break;
        }
        if (Status loaded = load_record(file, s, &leaf); !loaded.ok()) return loaded;
        have_leaf = true;
    }
    if (s > keep) {
        uint32_t d = s - keep;
        if (d > excess) return Status::damage("file extents exceed physical size");
        ExtDescriptor& c = file->ext[cut];
        c.xdrNumABlks = static_cast<uint16_t>(c.xdrNumABlks - d);
        ExtDescriptor gone = {static_cast<uint16_t>(c.xdrStABN + c.xdrNumABlks),
                              static_cast<uint16_t>(d)};
        if (Status released = release_run(vol, &gone); !released.ok()) return released;
        excess -= d;
    }
    *physical = static_cast<uint32_t>(need);
    file->flags |= FILE_UPDATE_CATREC;
    for (int i = cut + 1;; i = 0) {
        for (; excess > 0 && i < 3; i++) {
            ExtDescriptor& d = file->ext[i];
            if (d.xdrNumABlks == 0) return Status::damage("empty file extent");
            if (d.xdrNumABlks > excess) return Status::damage("file extents exceed physical size");
            s += d.xdrNumABlks;
            excess -= d.xdrNumABlks;
            if (Status released = release_run(vol, &d); !released.ok()) return released;
            d = {0, 0};
        }
        if (Status stored = store_record(file, &leaf, have_leaf); !stored.ok()) return stored;
        if (excess == 0) break;
        if (Status loaded = load_record(file, s, &leaf); !loaded.ok()) return loaded;
        have_leaf = true;
    }
    reload_first(file);
    return {};
}

}  // namespace quivane
