// Rebuilding a tree from the leaf records still found in its file, as the
// old repair tools rebuilt a catalog: every node that is a sound leaf gives
// its sound records, whether or not the tree still reaches it. Of the
// catalog's folder and file records the newest of each id and of each key
// is kept; threads are made anew from the records; an entry whose parent is
// lost, or whose folders lie inside one another, goes into a new folder
// "Recovered Items" in the root.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "hfs/check/volume_check.h"
#include "hfs/format/volume_format.h"
#include "hfs/io/block_cache.h"
#include "hfs/volume/mdb.h"
#include "util/codec.h"

namespace quivane {

namespace {

constexpr const char* RECOVERED_NAME = "Recovered Items";

unsigned offset_of(const unsigned char* node, unsigned i) {
    return static_cast<uint16_t>(get_word(node + HFS_NODE_SIZE - 2 * (i + 1)));
}

// Hands each record of node to take when it is a sound leaf node.
template <typename Take>
void take_leaf(const unsigned char* node, Take& take) {
    unsigned count = static_cast<uint16_t>(get_word(node + 10));
    if (static_cast<int8_t>(node[8]) != ND_LEAF_NODE || node[9] != 1 || count == 0 ||
        count > HFS_NODE_MAX_RECORDS)
        return;
    if (offset_of(node, 0) != NODE_DESCRIPTOR_SIZE) return;
    for (unsigned i = 1; i <= count; ++i) {
        unsigned at = offset_of(node, i);
        if (at <= offset_of(node, i - 1) || at % 2 != 0 || at > HFS_NODE_SIZE - 2 * (count + 1))
            return;
    }
    for (unsigned i = 0; i < count; ++i)
        take(node + offset_of(node, i), offset_of(node, i + 1) - offset_of(node, i));
}

// Hands each record of each sound leaf node of the tree to take (the nodes
// the walk reached only, when it could walk the tree).
template <typename Take>
void scan_leaves(VolumeCheck* check, const ForkMap& fork, const TreeFacts& facts, Take take) {
    unsigned char node[HFS_NODE_SIZE];
    for (uint32_t n = 1; n < facts.nodes; ++n) {
        if (facts.walkable && !facts.in_use[n]) continue;
        uint64_t b = fork_volume_block(check->vol, fork, n);
        if (b == UINT64_MAX || !read_volume_block(check, static_cast<uint32_t>(b), node).ok())
            continue;
        take_leaf(node, take);
    }
}

// Hands each record of each sound leaf node found anywhere in the volume's
// allocation blocks (but the extents file's) to take: where the catalog
// file's own extents are lost, its nodes are wherever they are found.
template <typename Take>
void scan_volume(VolumeCheck* check, Take take, std::vector<bool>* found) {
    const Volume* vol = check->vol;
    const Mdb& m = vol->mdb;
    unsigned char node[HFS_NODE_SIZE];
    found->assign(m.drNmAlBlks, false);
    for (uint32_t a = 0; a < m.drNmAlBlks; ++a) {
        if (check->owner[a] == 3) continue;
        bool taken = false;
        auto note = [&take, &taken](const unsigned char* rec, unsigned length) {
            taken = take(rec, length) || taken;
        };
        for (uint32_t k = 0; k < vol->lpa; ++k) {
            uint64_t b = m.drAlBlSt + uint64_t{a} * vol->lpa + k;
            if (b + 2 > vol->vlen || !read_volume_block(check, static_cast<uint32_t>(b), node).ok())
                continue;
            take_leaf(node, note);
        }
        (*found)[a] = taken;
    }
}

// A folder or file record found, or one made.
struct Item {
    CatalogKey key;
    CatalogRecord rec;
    bool file_thread = false;  // the file had a thread
    bool drop = false;
};

uint32_t item_id(const Item& it) {
    return it.rec.cdrType == CATALOG_DIRECTORY ? it.rec.dir.dirDirID : it.rec.file.filFlNum;
}

uint32_t item_date(const Item& it) {
    return it.rec.cdrType == CATALOG_DIRECTORY ? it.rec.dir.dirMdDat : it.rec.file.filMdDat;
}

// The catalog record in rec (length bytes, key first), if it is sound:
// true and *key, *out.
bool parse_catalog(const unsigned char* rec, unsigned length, CatalogKey* key, CatalogRecord* out) {
    unsigned kl = rec[0];
    if (kl < 6 || kl > CATALOG_KEY_MAX || rec[6] > HFS_NAME_MAX || rec[6] + 6u > kl) return false;
    unsigned data = record_data_offset(rec);
    if (length <= data + 1) return false;
    unsigned available = length - data;
    int8_t type = static_cast<int8_t>(rec[data]);
    if (type < CATALOG_DIRECTORY || type > CATALOG_FILE_THREAD) return false;
    if (catalog_record_minimum(rec + data, available) > available) return false;
    unsigned char copy[LARGEST_CATALOG_RECORD] = {};
    std::memcpy(copy, rec + data, std::min<unsigned>(available, sizeof copy));
    unpack_catalog_key(rec, key);
    unpack_catalog_record(copy, out);
    return true;
}

void append_record(LeafRecords* out, const CatalogKey& key, const CatalogRecord& rec) {
    unsigned char buf[CATALOG_KEY_BUFFER + LARGEST_CATALOG_RECORD];
    unsigned length = 0;
    pack_catalog_key(&key, buf, &length);
    pack_catalog_record(&rec, buf + length, &length);
    out->add(buf, length);
}

CatalogRecord thread_of(const Item& it) {
    CatalogRecord t{};
    t.cdrType =
        it.rec.cdrType == CATALOG_DIRECTORY ? CATALOG_DIRECTORY_THREAD : CATALOG_FILE_THREAD;
    t.thread.thdParID = it.key.ckrParID;
    t.thread.thdCName = it.key.ckrCName;
    return t;
}

class CatalogRebuild {
   public:
    explicit CatalogRebuild(VolumeCheck* check) : check_(check) {}
    Status run();

   private:
    void collect();
    void keep_newest();
    void ensure_root();
    void folders_from_threads();
    void recover_orphans();
    uint32_t recovered_folder();
    void give_unique_name(Item& it);
    void note_file_blocks();
    Status build_elsewhere(const LeafRecords& leaves);
    Status report();
    LeafRecords records();

    VolumeCheck* check_;
    std::vector<Item> items_;
    std::vector<uint32_t> file_threads_;
    std::vector<Item> folder_threads_;  // the key's parent_id is the folder's id
    uint32_t next_id_ = FIRST_USER_ID;
    ptrdiff_t recovered_ = -1;  // the Recovered Items folder among items_
    size_t moved_ = 0;
    size_t kept_ = 0;    // folder and file records written
    size_t remade_ = 0;  // folders made from their threads
    // The catalog file's extents are lost (fewer blocks known than its
    // length): the records are looked for in the whole volume, and the
    // tree is written to a new place.
    bool relocate_ = false;
    std::vector<bool> file_blocks_;     // blocks the files found use
    std::vector<bool> catalog_blocks_;  // blocks where catalog records were found
    // The names each folder holds (by their order's key), once entries move.
    std::set<std::pair<uint32_t, std::string>> names_;
};

void CatalogRebuild::collect() {
    // Whether the record was one of the catalog's.
    auto take = [this](const unsigned char* rec, unsigned length) {
        Item it{};
        if (!parse_catalog(rec, length, &it.key, &it.rec)) return false;
        if (it.rec.cdrType == CATALOG_FILE_THREAD) {
            file_threads_.push_back(it.key.ckrParID);
            return true;
        }
        if (it.rec.cdrType == CATALOG_DIRECTORY_THREAD) {
            folder_threads_.push_back(it);
            return true;
        }
        next_id_ = std::max(next_id_, item_id(it) + 1);
        items_.push_back(it);
        return true;
    };
    if (relocate_)
        scan_volume(check_, take, &catalog_blocks_);
    else
        scan_leaves(check_, check_->catalog_file, check_->catalog, take);
    next_id_ = std::max(next_id_, check_->vol->mdb.drNxtCNID);
    std::sort(file_threads_.begin(), file_threads_.end());
}

// Of records with one id, and then of records with one key, the newest.
void CatalogRebuild::keep_newest() {
    auto newest_first = [](const Item& a, const Item& b) { return item_date(a) > item_date(b); };
    std::stable_sort(items_.begin(), items_.end(), newest_first);
    std::stable_sort(items_.begin(), items_.end(),
                     [](const Item& a, const Item& b) { return item_id(a) < item_id(b); });
    for (size_t i = 1; i < items_.size(); ++i)
        if (item_id(items_[i]) == item_id(items_[i - 1])) items_[i].drop = true;
    std::erase_if(items_, [](const Item& it) { return it.drop; });
    std::vector<size_t> order(items_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto key_less = [this](size_t a, size_t b) {
        const CatalogKey& x = items_[a].key;
        const CatalogKey& y = items_[b].key;
        if (x.ckrParID != y.ckrParID) return x.ckrParID < y.ckrParID;
        int c = mac_name_compare(x.ckrCName.view(), y.ckrCName.view());
        if (c != 0) return c < 0;
        return item_date(items_[a]) > item_date(items_[b]);
    };
    std::stable_sort(order.begin(), order.end(), key_less);
    for (size_t i = 1; i < order.size(); ++i) {
        const CatalogKey& x = items_[order[i]].key;
        const CatalogKey& y = items_[order[i - 1]].key;
        if (x.ckrParID == y.ckrParID && mac_name_compare(x.ckrCName.view(), y.ckrCName.view()) == 0)
            items_[order[i]].drop = true;
    }
    std::erase_if(items_, [](const Item& it) { return it.drop; });
    for (Item& it : items_)
        it.file_thread =
            it.rec.cdrType == CATALOG_FILE &&
            std::binary_search(file_threads_.begin(), file_threads_.end(), item_id(it));
}

// A folder whose record is lost but whose thread is found, and which still
// holds entries, is made anew from its thread, in its old place.
void CatalogRebuild::folders_from_threads() {
    auto by_id = [](const Item& a, uint32_t v) { return item_id(a) < v; };
    std::vector<uint32_t> parents;
    for (const Item& it : items_) parents.push_back(it.key.ckrParID);
    std::sort(parents.begin(), parents.end());
    std::vector<Item> made;
    for (const Item& t : folder_threads_) {
        const uint32_t id = t.key.ckrParID;
        if (id < FIRST_USER_ID || !std::binary_search(parents.begin(), parents.end(), id)) continue;
        auto at = std::lower_bound(items_.begin(), items_.end(), id, by_id);
        if (at != items_.end() && item_id(*at) == id) continue;
        if (std::any_of(made.begin(), made.end(), [id](const Item& m) { return item_id(m) == id; }))
            continue;
        Item folder{};
        build_catalog_key(&folder.key, t.rec.thread.thdParID, t.rec.thread.thdCName.view());
        folder.rec.cdrType = CATALOG_DIRECTORY;
        folder.rec.dir.dirDirID = id;
        folder.rec.dir.dirCrDat = folder.rec.dir.dirMdDat = check_->vol->mdb.drLsMod;
        made.push_back(folder);
    }
    if (made.empty()) return;
    remade_ = made.size();
    items_.insert(items_.end(), made.begin(), made.end());
    std::stable_sort(items_.begin(), items_.end(),
                     [](const Item& a, const Item& b) { return item_id(a) < item_id(b); });
}

void CatalogRebuild::ensure_root() {
    for (const Item& it : items_)
        if (it.rec.cdrType == CATALOG_DIRECTORY && item_id(it) == ROOT_ID) return;
    Item root{};
    const Mdb& m = check_->vol->mdb;
    std::string_view name(m.drVN);
    build_catalog_key(&root.key, ROOT_PARENT_ID, name.empty() ? "Untitled" : name);
    root.rec.cdrType = CATALOG_DIRECTORY;
    root.rec.dir.dirDirID = ROOT_ID;
    root.rec.dir.dirCrDat = m.drCrDate;
    root.rec.dir.dirMdDat = m.drLsMod;
    items_.push_back(root);
    std::stable_sort(items_.begin(), items_.end(),
                     [](const Item& a, const Item& b) { return item_id(a) < item_id(b); });
    check_->log->step("catalog tree: root folder made anew");
}

uint32_t CatalogRebuild::recovered_folder() {
    if (recovered_ >= 0) return item_id(items_[recovered_]);
    Item folder{};
    build_catalog_key(&folder.key, ROOT_ID, RECOVERED_NAME);
    folder.rec.cdrType = CATALOG_DIRECTORY;
    folder.rec.dir.dirDirID = next_id_++;
    folder.rec.dir.dirCrDat = folder.rec.dir.dirMdDat = check_->vol->mdb.drLsMod;
    give_unique_name(folder);
    items_.push_back(folder);
    recovered_ = static_cast<ptrdiff_t>(items_.size() - 1);
    return folder.rec.dir.dirDirID;
}

// Appends " 2", " 3", ... to a name its folder already holds.
void CatalogRebuild::give_unique_name(Item& it) {
    std::string base(it.key.ckrCName.view());
    for (unsigned k = 2;; ++k) {
        auto entry = std::make_pair(it.key.ckrParID, mac_name_key(it.key.ckrCName.view()));
        if (names_.insert(entry).second) return;
        std::string suffix = " " + std::to_string(k);
        std::string name = base.substr(0, HFS_NAME_MAX - suffix.size()) + suffix;
        build_catalog_key(&it.key, it.key.ckrParID, name);
    }
}

// Entries whose parent is no folder, and folders whose parents never reach
// the root, go into Recovered Items.
void CatalogRebuild::recover_orphans() {
    auto folder_index = [this](uint32_t id) -> ptrdiff_t {
        auto it = std::lower_bound(items_.begin(), items_.end(), id,
                                   [](const Item& a, uint32_t v) { return item_id(a) < v; });
        if (it == items_.end() || item_id(*it) != id || it->rec.cdrType != CATALOG_DIRECTORY)
            return -1;
        return it - items_.begin();
    };
    std::vector<size_t> lost;
    const size_t count = items_.size();
    std::vector<uint8_t> state(count, 0);  // 0 unseen, 1 on the chain, 2 reaches the root
    for (size_t i = 0; i < count; ++i) {
        if (item_id(items_[i]) == ROOT_ID) {
            state[i] = 2;
            continue;
        }
        ptrdiff_t p = folder_index(items_[i].key.ckrParID);
        if (p < 0) lost.push_back(i);
    }
    // A file whose data is incomplete goes aside too, so that every file
    // left at its place holds all of its data.
    std::vector<uint32_t> aside = check_->incomplete;
    std::sort(aside.begin(), aside.end());
    std::vector<bool> listed(count, false);
    for (size_t i : lost) listed[i] = true;
    for (size_t i = 0; i < count; ++i)
        if (!listed[i] && items_[i].rec.cdrType == CATALOG_FILE &&
            std::binary_search(aside.begin(), aside.end(), item_id(items_[i])))
            lost.push_back(i);
    for (size_t i : lost) state[i] = 2;  // moved to the root's Recovered Items
    for (size_t i = 0; i < count; ++i) {
        if (items_[i].rec.cdrType != CATALOG_DIRECTORY || state[i] != 0) continue;
        std::vector<size_t> chain;
        size_t k = i;
        while (state[k] == 0) {
            state[k] = 1;
            chain.push_back(k);
            k = static_cast<size_t>(folder_index(items_[k].key.ckrParID));
        }
        if (state[k] == 1) {
            lost.push_back(k);  // k's chain comes back to k: moving it breaks the loop
        }
        for (size_t c : chain) state[c] = 2;
    }
    if (lost.empty()) return;
    for (const Item& it : items_)
        names_.insert({it.key.ckrParID, mac_name_key(it.key.ckrCName.view())});
    uint32_t recovered = recovered_folder();
    for (size_t i : lost) {
        build_catalog_key(&items_[i].key, recovered, items_[i].key.ckrCName.view());
        give_unique_name(items_[i]);
    }
    moved_ = lost.size();
}

LeafRecords CatalogRebuild::records() {
    std::vector<uint32_t> held;
    std::sort(items_.begin(), items_.end(),
              [](const Item& a, const Item& b) { return item_id(a) < item_id(b); });
    for (Item& it : items_) {
        if (it.rec.cdrType == CATALOG_DIRECTORY) it.rec.dir.dirVal = 0;
    }
    for (const Item& it : items_) {
        if (item_id(it) == ROOT_ID) continue;
        auto p = std::lower_bound(items_.begin(), items_.end(), it.key.ckrParID,
                                  [](const Item& a, uint32_t v) { return item_id(a) < v; });
        if (p != items_.end() && item_id(*p) == it.key.ckrParID &&
            p->rec.cdrType == CATALOG_DIRECTORY && p->rec.dir.dirVal < 0xFFFF)
            ++p->rec.dir.dirVal;
    }
    // Each record and thread goes straight into the bytes of the leaves;
    // the items go before the leaves are sorted, so that a large catalog
    // is held about twice at the most.
    LeafRecords out;
    for (const Item& it : items_) {
        append_record(&out, it.key, it.rec);
        if (it.rec.cdrType == CATALOG_DIRECTORY || it.file_thread) {
            CatalogKey tk;
            build_catalog_key(&tk, item_id(it), "");
            append_record(&out, tk, thread_of(it));
        }
    }
    kept_ = items_.size();
    std::vector<Item>().swap(items_);
    std::vector<size_t> order(out.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&out](size_t a, size_t b) {
        return compare_catalog_keys(out.record(a), out.record(b)) < 0;
    });
    LeafRecords sorted;
    sorted.bytes.reserve(out.bytes.size());
    sorted.spans.reserve(out.spans.size());
    for (size_t i : order) sorted.add(out.record(i), out.length(i));
    return sorted;
}

// The blocks the files found use (their first extents and their records
// in the extents tree), and the extents file's: no new catalog goes there.
void CatalogRebuild::note_file_blocks() {
    const Mdb& m = check_->vol->mdb;
    file_blocks_.assign(m.drNmAlBlks, false);
    auto mark = [this, &m](const ExtDescriptor& d) {
        for (uint32_t b = d.xdrStABN; b < uint32_t{d.xdrStABN} + d.xdrNumABlks && b < m.drNmAlBlks;
             ++b)
            file_blocks_[b] = true;
    };
    for (uint32_t a = 0; a < m.drNmAlBlks; ++a)
        if (check_->owner[a] == 3) file_blocks_[a] = true;
    for (const Item& it : items_) {
        if (it.rec.cdrType != CATALOG_FILE) continue;
        for (const ExtDescriptor& d : it.rec.file.filExtRec) mark(d);
        for (const ExtDescriptor& d : it.rec.file.filRExtRec) mark(d);
    }
    for (const OverflowRecord& r : check_->overflow)
        if (r.file_id != 4)
            for (const ExtDescriptor& d : r.extents) mark(d);
}

// Writes the tree to the blocks where the catalog's records were found and
// those its known extents name, and, where they are too few, to free
// blocks no file uses; they become the catalog file's extents, the first
// three in the MDB and the rest in the extents tree: success, or the
// failure (ENOSPC when the volume has too few such blocks).
Status CatalogRebuild::build_elsewhere(const LeafRecords& leaves) {
    Volume* vol = check_->vol;
    Mdb& m = vol->mdb;
    // Leaves hold at least 400 of their 498 bytes; index nodes and the
    // header come on top, and room to grow.
    uint64_t nodes = leaves.bytes.size() / 400 + leaves.size() / 11 + 16;
    nodes += nodes / 4;
    const uint32_t per_block = m.drAlBlkSiz / HFS_NODE_SIZE;
    const uint64_t wanted = (nodes + per_block - 1) / per_block;
    std::vector<bool> take(m.drNmAlBlks, false);
    uint64_t blocks = 0;
    auto add = [&](uint32_t a) {
        if (a < m.drNmAlBlks && !take[a] && !file_blocks_[a]) {
            take[a] = true;
            ++blocks;
        }
    };
    for (uint32_t a = 0; a < m.drNmAlBlks; ++a)
        if (catalog_blocks_[a]) add(a);
    for (const ExtDescriptor& d : check_->catalog_file.runs)
        for (uint32_t a = d.xdrStABN; a < uint32_t{d.xdrStABN} + d.xdrNumABlks; ++a) add(a);
    for (uint32_t a = 0; a < m.drNmAlBlks && blocks < wanted; ++a) add(a);
    if (blocks < wanted) return Status::failure("no room to rebuild the catalog", ENOSPC);
    ForkMap fork;
    for (uint32_t a = 0; a < m.drNmAlBlks; ++a) {
        if (!take[a]) continue;
        if (!fork.runs.empty() &&
            uint32_t{fork.runs.back().xdrStABN} + fork.runs.back().xdrNumABlks == a &&
            fork.runs.back().xdrNumABlks < 0xFFFF)
            ++fork.runs.back().xdrNumABlks;
        else
            fork.runs.push_back({static_cast<uint16_t>(a), 1});
    }
    const uint32_t capacity = static_cast<uint32_t>(blocks * per_block);
    if (Status s = build_tree(check_, fork, capacity, leaves, CATALOG_KEY_MAX, {}); !s.ok())
        return s;
    // The extents beyond the first three, three to a record of the extents
    // tree, keyed by the fork block each starts at.
    LeafRecords overflow;
    uint32_t at = 0;
    for (size_t k = 0; k < fork.runs.size(); ++k) {
        if (k < 3) {
            at += fork.runs[k].xdrNumABlks;
            continue;
        }
        if ((k - 3) % 3 != 0) continue;
        ExtentKey key;
        build_extent_key(&key, FORK_DATA, 4, at);
        ExtDataRec rec{};
        for (size_t r = 0; r < 3 && k + r < fork.runs.size(); ++r) {
            rec[r] = fork.runs[k + r];
            at += fork.runs[k + r].xdrNumABlks;
        }
        unsigned char buf[EXTENT_KEY_SIZE + EXTENT_RECORD_SIZE];
        pack_extent_key(&key, buf, nullptr);
        pack_extent_record(&rec, buf + EXTENT_KEY_SIZE, nullptr);
        overflow.add(buf, sizeof buf);
    }
    if (Status s = rebuild_extents(check_, 4, &overflow); !s.ok()) return s;
    m.drCTExtRec = {};
    for (size_t k = 0; k < 3 && k < fork.runs.size(); ++k) m.drCTExtRec[k] = fork.runs[k];
    m.drCTFlSize = static_cast<uint32_t>(blocks * m.drAlBlkSiz);
    unsigned char buf[BLOCK_SIZE];
    encode_mdb(m, buf);
    if (Status s = block_write(vol, MDB_BLOCK, buf); !s.ok()) return s;
    if (Status s = block_write(vol, vol->vlen - 2, buf); !s.ok()) return s;
    check_->log->repaired("catalog file made anew from " +
                          counted(fork.runs.size(), "extent", "extents") +
                          " where its records lay and free blocks, its own extents being lost");
    return {};
}

Status CatalogRebuild::run() {
    uint64_t known = 0;
    for (const ExtDescriptor& d : check_->catalog_file.runs) known += d.xdrNumABlks;
    relocate_ = known * check_->vol->mdb.drAlBlkSiz < check_->vol->mdb.drCTFlSize;
    collect();
    keep_newest();
    folders_from_threads();
    ensure_root();
    recover_orphans();
    if (relocate_) note_file_blocks();
    LeafRecords leaves = records();
    if (relocate_) {
        if (Status s = build_elsewhere(leaves); !s.ok()) return s;
        return report();
    }
    std::vector<uint32_t> map_nodes;
    if (check_->catalog.header_read && check_->catalog.map_nodes.size() > 1)
        map_nodes.assign(check_->catalog.map_nodes.begin() + 1, check_->catalog.map_nodes.end());
    if (Status s = build_tree(check_, check_->catalog_file, check_->catalog.nodes, leaves,
                              CATALOG_KEY_MAX, map_nodes);
        !s.ok())
        return s;
    return report();
}

Status CatalogRebuild::report() {
    std::string line = "catalog tree rebuilt from " +
                       counted(kept_, "folder and file record", "folder and file records");
    if (remade_)
        line += ", " + counted(remade_, "folder made anew from its thread",
                               "folders made anew from their threads");
    if (moved_) line += ", " + counted(moved_, "entry", "entries") + " put into " + RECOVERED_NAME;
    check_->log->repaired(line);
    return {};
}

}  // namespace

Status rebuild_catalog(VolumeCheck* check) {
    CatalogRebuild rebuild(check);
    return rebuild.run();
}

Status rebuild_extents(VolumeCheck* check, uint32_t drop, const LeafRecords* extra) {
    LeafRecords found;
    if (extra)
        for (size_t i = 0; i < extra->size(); ++i) found.add(extra->record(i), extra->length(i));
    scan_leaves(
        check, check->extents_file, check->extents,
        [&found, drop](const unsigned char* rec, unsigned length) {
            if (rec[0] != EXTENT_KEY_LENGTH || length < EXTENT_KEY_SIZE + EXTENT_RECORD_SIZE)
                return;
            if (drop && static_cast<uint32_t>(get_long(rec + 2)) == drop) return;
            found.add(rec, EXTENT_KEY_SIZE + EXTENT_RECORD_SIZE);
        });
    std::vector<size_t> order(found.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&found](size_t a, size_t b) {
        return compare_extent_keys(found.record(a), found.record(b)) < 0;
    });
    LeafRecords sorted;
    for (size_t k = 0; k < order.size(); ++k) {
        if (k > 0 && compare_extent_keys(found.record(order[k]), found.record(order[k - 1])) == 0)
            continue;
        sorted.add(found.record(order[k]), found.length(order[k]));
    }
    std::vector<uint32_t> map_nodes;
    if (check->extents.header_read && check->extents.map_nodes.size() > 1)
        map_nodes.assign(check->extents.map_nodes.begin() + 1, check->extents.map_nodes.end());
    if (Status s = build_tree(check, check->extents_file, check->extents.nodes, sorted,
                              EXTENT_KEY_LENGTH, map_nodes);
        !s.ok())
        return s;
    check->log->repaired("extents tree rebuilt from " +
                         counted(sorted.size(), "extents record", "extents records"));
    return {};
}

}  // namespace quivane
