// Savepoints of a volume's state in memory. The MDB, the bitmap, the two
// trees' state and their files' records are small and copied whole; of a
// tree's node map, which grows with the tree, only the bytes an operation
// changes are remembered, and of the pending blocks those it changes, when
// it first changes them.
#include "hfs/volume/savepoint.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "hfs/btree/btree.h"
#include "hfs/io/block_cache.h"
#include "hfs/volume/allocation.h"
#include "hfs/volume/volume.h"

namespace quivane {

using Block = std::array<unsigned char, BLOCK_SIZE>;

struct SavedTree {
    File file;
    BTreeState tree;
    // The map bytes the operation changed, each with what it held before, in
    // the order changed: a tree's map grows with the tree, and an operation
    // changes a few bytes of it at most.
    std::vector<std::pair<uint32_t, unsigned char>> map_bytes;
};

struct Savepoint {
    Mdb mdb;
    uint32_t flags;
    uint32_t cwd;
    std::vector<unsigned char> bitmap;
    SavedTree trees[2];
    size_t held_frees;
    std::vector<ExtDescriptor> frees;  // taken before the operation, freed by it
    // Pending contents before the operation's first change; null: the
    // medium's copy was current (most blocks: a replacement that writes over
    // the old file's blocks notes each).
    std::unordered_map<uint32_t, std::unique_ptr<Block>> blocks;
};

namespace {

size_t bitmap_bytes(const Volume* vol) {
    return (size_t{vol->mdb.drNmAlBlks} + 7) / 8;
}

void save_tree(const TreeFile& t, SavedTree* s) {
    s->file = t.file;
    s->tree = btree_state(&t);
    s->map_bytes.clear();
}

// The map keeps its place (it may have grown in the operation) and gets its
// length and bytes back; the rest of the tree is as saved.
void restore_tree(TreeFile* t, const SavedTree& s) {
    t->file = s.file;
    restore_btree_state(t, s.tree);
    for (auto it = s.map_bytes.rbegin(); it != s.map_bytes.rend(); ++it)
        t->map[it->first] = it->second;
}

bool bit(const unsigned char* bitmap, uint32_t n) {
    return (bitmap[n >> 3] & (0x80 >> (n & 7))) != 0;
}

enum class Fate { now, at_operation_end, at_write_out };

Fate fate_of(const Volume* vol, uint32_t n) {
    if (!vol->committed_bitmap.empty() && n < vol->committed_bitmap.size() * 8 &&
        bit(vol->committed_bitmap.data(), n))
        return Fate::at_write_out;
    if (vol->savepoint && n < vol->savepoint->bitmap.size() * 8 &&
        bit(vol->savepoint->bitmap.data(), n))
        return Fate::at_operation_end;
    return Fate::now;
}

}  // namespace

void SavepointDelete::operator()(Savepoint* sp) const {
    std::default_delete<Savepoint>()(sp);
}

Status savepoint_begin(Volume* vol) {
    if (vol->savepoint) return Status::failure("an operation is already open", EINVAL);
    try {
        auto sp = std::make_unique<Savepoint>();
        sp->mdb = vol->mdb;
        sp->flags = vol->flags;
        sp->cwd = vol->cwd;
        if (vol->bitmap)
            sp->bitmap.assign(vol->bitmap.get(), vol->bitmap.get() + bitmap_bytes(vol));
        save_tree(vol->extents_tree, &sp->trees[0]);
        save_tree(vol->catalog_tree, &sp->trees[1]);
        sp->held_frees = vol->held_frees.size();
        vol->savepoint.reset(sp.release());
    } catch (const std::bad_alloc&) {
        return Status::failure(nullptr, ENOMEM);
    }
    return {};
}

void savepoint_keep(Volume* vol) {
    std::unique_ptr<Savepoint, SavepointDelete> sp = std::move(vol->savepoint);
    if (!sp) return;
    for (const ExtDescriptor& d : sp->frees) free_extent(vol, &d);
}

Status savepoint_undo(Volume* vol) {
    std::unique_ptr<Savepoint, SavepointDelete> sp = std::move(vol->savepoint);
    if (!sp) return {};
    // The medium may carry the in-use mark by now; memory must say so too.
    const bool in_use = !(vol->mdb.drAtrb & ATRB_UNMOUNTED);
    vol->mdb = sp->mdb;
    vol->flags = sp->flags;
    if (in_use) {
        vol->mdb.drAtrb = static_cast<uint16_t>(vol->mdb.drAtrb & ~ATRB_UNMOUNTED);
        vol->flags |= VOL_UPDATE_MDB;
    }
    vol->cwd = sp->cwd;
    if (vol->bitmap && !sp->bitmap.empty()) {
        std::memcpy(vol->bitmap.get(), sp->bitmap.data(), sp->bitmap.size());
        vol->free_runs.reset();  // rebuilt from the bitmap when next needed
    }
    // Everything that can be put back is; the last failure is the one told.
    restore_tree(&vol->extents_tree, sp->trees[0]);
    restore_tree(&vol->catalog_tree, sp->trees[1]);
    Status r;
    vol->held_frees.resize(sp->held_frees);
    for (const auto& [block, data] : sp->blocks)
        if (Status s = cache_restore(vol, block, data ? data->data() : nullptr); !s.ok()) r = s;
    return r;
}

Status savepoint_note_map(Volume* vol, const TreeFile* tree, uint32_t byte) {
    Savepoint* sp = vol->savepoint.get();
    if (!sp) return {};
    SavedTree& s = tree == &vol->extents_tree ? sp->trees[0] : sp->trees[1];
    // Bytes the map gained in the operation go with the map's length.
    if (byte >= s.tree.map_length) return {};
    try {
        s.map_bytes.emplace_back(byte, tree->map[byte]);
    } catch (const std::bad_alloc&) {
        return Status::failure(nullptr, ENOMEM);
    }
    return {};
}

void savepoint_note_block(Volume* vol, uint32_t block) {
    Savepoint* sp = vol->savepoint.get();
    if (!sp || sp->blocks.count(block)) return;
    std::unique_ptr<Block> before;
    if (const unsigned char* data = cache_pending(vol, block)) {
        before = std::make_unique<Block>();
        std::memcpy(before->data(), data, BLOCK_SIZE);
    }
    sp->blocks.emplace(block, std::move(before));
}

namespace {

bool overlaps(const ExtDescriptor& a, const ExtDescriptor& b) {
    return a.xdrNumABlks && b.xdrNumABlks && a.xdrStABN < uint32_t{b.xdrStABN} + b.xdrNumABlks &&
           b.xdrStABN < uint32_t{a.xdrStABN} + a.xdrNumABlks;
}

bool holds_tree_blocks(const Volume* vol, const ExtDescriptor& d) {
    for (const TreeFile* t : {&vol->extents_tree, &vol->catalog_tree})
        for (const ExtDescriptor& e : t->file.cat.file.filExtRec)
            if (overlaps(d, e)) return true;
    return false;
}

}  // namespace

Status release_run(Volume* vol, const ExtDescriptor* d) {
    // A damaged record that claims a tree file's blocks must not give them away.
    if (holds_tree_blocks(vol, *d)) return Status::damage("file extents overlap a b*-tree file");
    uint32_t end = uint32_t{d->xdrStABN} + d->xdrNumABlks;
    if (end > vol->mdb.drNmAlBlks) end = vol->mdb.drNmAlBlks;
    for (uint32_t n = d->xdrStABN; n < end;) {
        Fate f = fate_of(vol, n);
        uint32_t m = n + 1;
        while (m < end && fate_of(vol, m) == f) m++;
        ExtDescriptor part = {static_cast<uint16_t>(n), static_cast<uint16_t>(m - n)};
        if (f == Fate::now)
            free_extent(vol, &part);
        else if (f == Fate::at_operation_end)
            vol->savepoint->frees.push_back(part);
        else
            vol->held_frees.push_back(part);
        n = m;
    }
    return {};
}

void free_held_runs(Volume* vol) {
    for (const ExtDescriptor& d : vol->held_frees) free_extent(vol, &d);
    vol->held_frees.clear();
}

uint32_t reclaim_operation_frees(Volume* vol) {
    Savepoint* sp = vol->savepoint.get();
    if (!sp) return 0;
    // Those held before the operation began are the earlier operations'
    // frees; an undo keeps that many, marked in use again by the bitmap it
    // restores.
    uint32_t freed = 0;
    for (size_t i = sp->held_frees; i < vol->held_frees.size(); i++) {
        free_extent(vol, &vol->held_frees[i]);
        freed += vol->held_frees[i].xdrNumABlks;
    }
    vol->held_frees.resize(sp->held_frees);
    return freed;
}

}  // namespace quivane
