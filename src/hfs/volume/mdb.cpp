// The Master Directory Block (volume block 2, its alternate copy at block
// vlen - 2), the volume bitmap, its repairs and the volume flush. All fields
// big-endian.
//
//   offset size field          offset size field
//   0      2    drSigWord      64     4    drVolBkUp
//   2      4    drCrDate       68     2    drVSeqNum
//   6      4    drLsMod        70     4    drWrCnt
//   10     2    drAtrb         74     4    drXTClpSiz
//   12     2    drNmFls        78     4    drCTClpSiz
//   14     2    drVBMSt        82     2    drNmRtDirs
//   16     2    drAllocPtr     84     4    drFilCnt
//   18     2    drNmAlBlks     88     4    drDirCnt
//   20     4    drAlBlkSiz     92     32   drFndrInfo (eight longs)
//   24     4    drClpSiz       124    2    drVCSize
//   28     2    drAlBlSt       126    2    drVBMCSize
//   30     4    drNxtCNID      128    2    drCtlCSize
//   34     2    drFreeBks      130    4    drXTFlSize
//   36     28   drVN           134    12   drXTExtRec (three xdrStABN, xdrNumABlks)
//                              146    4    drCTFlSize
//                              150    12   drCTExtRec
//                              162    8    our write mark (below)
//                              170    342  zeros when written, ignored when read
//
// The bitmap: ceil(drNmAlBlks / 4096) blocks from volume block drVBMSt.
#include "hfs/volume/mdb.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "hfs/format/volume_format.h"
#include "hfs/io/block_cache.h"
#include "hfs/io/device.h"
#include "hfs/volume/allocation.h"
#include "hfs/volume/savepoint.h"
#include "hfs/volume/volume.h"
#include "util/codec.h"

namespace quivane {

namespace {

void fetch_extents(const unsigned char** c, ExtDataRec* rec) {
    for (ExtDescriptor& d : *rec) {
        fetch_word(c, &d.xdrStABN);
        fetch_word(c, &d.xdrNumABlks);
    }
}

void store_extents(unsigned char** c, const ExtDataRec& rec) {
    for (const ExtDescriptor& d : rec) {
        store_word(c, d.xdrStABN);
        store_word(c, d.xdrNumABlks);
    }
}

}  // namespace

void decode_mdb(const unsigned char* buf, Mdb* m) {
    const unsigned char* c = buf;
    fetch_word(&c, &m->drSigWord);
    fetch_long(&c, &m->drCrDate);
    fetch_long(&c, &m->drLsMod);
    fetch_word(&c, &m->drAtrb);
    fetch_word(&c, &m->drNmFls);
    fetch_word(&c, &m->drVBMSt);
    fetch_word(&c, &m->drAllocPtr);
    fetch_word(&c, &m->drNmAlBlks);
    fetch_long(&c, &m->drAlBlkSiz);
    fetch_long(&c, &m->drClpSiz);
    fetch_word(&c, &m->drAlBlSt);
    fetch_long(&c, &m->drNxtCNID);
    fetch_word(&c, &m->drFreeBks);
    fetch_pstring(&c, m->drVN, 28);
    fetch_long(&c, &m->drVolBkUp);
    fetch_word(&c, &m->drVSeqNum);
    fetch_long(&c, &m->drWrCnt);
    fetch_long(&c, &m->drXTClpSiz);
    fetch_long(&c, &m->drCTClpSiz);
    fetch_word(&c, &m->drNmRtDirs);
    fetch_long(&c, &m->drFilCnt);
    fetch_long(&c, &m->drDirCnt);
    for (uint32_t& f : m->drFndrInfo) fetch_long(&c, &f);
    fetch_word(&c, &m->drVCSize);
    fetch_word(&c, &m->drVBMCSize);
    fetch_word(&c, &m->drCtlCSize);
    fetch_long(&c, &m->drXTFlSize);
    fetch_extents(&c, &m->drXTExtRec);
    fetch_long(&c, &m->drCTFlSize);
    fetch_extents(&c, &m->drCTExtRec);
}

void encode_mdb(const Mdb& m, unsigned char* buf) {
    std::memset(buf, 0, BLOCK_SIZE);
    unsigned char* c = buf;
    store_word(&c, m.drSigWord);
    store_long(&c, m.drCrDate);
    store_long(&c, m.drLsMod);
    store_word(&c, m.drAtrb);
    store_word(&c, m.drNmFls);
    store_word(&c, m.drVBMSt);
    store_word(&c, m.drAllocPtr);
    store_word(&c, m.drNmAlBlks);
    store_long(&c, m.drAlBlkSiz);
    store_long(&c, m.drClpSiz);
    store_word(&c, m.drAlBlSt);
    store_long(&c, m.drNxtCNID);
    store_word(&c, m.drFreeBks);
    store_pstring(&c, m.drVN, 28);
    store_long(&c, m.drVolBkUp);
    store_word(&c, m.drVSeqNum);
    store_long(&c, m.drWrCnt);
    store_long(&c, m.drXTClpSiz);
    store_long(&c, m.drCTClpSiz);
    store_word(&c, m.drNmRtDirs);
    store_long(&c, m.drFilCnt);
    store_long(&c, m.drDirCnt);
    for (uint32_t f : m.drFndrInfo) store_long(&c, f);
    store_word(&c, m.drVCSize);
    store_word(&c, m.drVBMCSize);
    store_word(&c, m.drCtlCSize);
    store_long(&c, m.drXTFlSize);
    store_extents(&c, m.drXTExtRec);
    store_long(&c, m.drCTFlSize);
    store_extents(&c, m.drCTExtRec);
}

namespace {

void setup_tree_file(Volume* vol, TreeFile* tree, const char* name, uint32_t id, uint32_t size,
                     const ExtDataRec& extents, uint32_t clump) {
    File* f = &tree->file;
    *f = File{};
    f->vol = vol;
    f->parid = 0;
    f->name = catalog_name(name);
    f->cat.cdrType = CATALOG_FILE;
    FileRecord& r = f->cat.file;
    r.filFlNum = id;
    r.filLgLen = size;
    r.filPyLen = size;
    r.filCrDat = vol->mdb.drCrDate;
    r.filMdDat = vol->mdb.drLsMod;
    r.filExtRec = extents;
    select_fork(f, 0);
    f->clump = clump;
}

// The tree files' own records are authoritative while mounted.
void copy_tree_files_to_mdb(Volume* vol) {
    Mdb& m = vol->mdb;
    const FileRecord& xt = vol->extents_tree.file.cat.file;
    const FileRecord& ct = vol->catalog_tree.file.cat.file;
    m.drXTFlSize = xt.filPyLen;
    m.drXTClpSiz = vol->extents_tree.file.clump;
    m.drXTExtRec = xt.filExtRec;
    m.drCTFlSize = ct.filPyLen;
    m.drCTClpSiz = vol->catalog_tree.file.clump;
    m.drCTExtRec = ct.filExtRec;
}

uint32_t bitmap_blocks(const Mdb& m) {
    return (uint32_t{m.drNmAlBlks} + 4095) >> 12;
}

constexpr unsigned MDB_FIELDS = 162;  // drSigWord .. drCTExtRec
constexpr unsigned WRITE_MARK_AT = 162;

// The write mark of an encoded MDB and the volume's bitmap: a hash of the
// MDB's fields and of the bitmap's bytes for drNmAlBlks blocks, taken eight
// bytes at a time (big-endian, so that every host computes the same mark),
// each step a multiply and a shift that spread every bit over the word.
uint64_t write_mark(const unsigned char* mdb, const Volume* vol) {
    uint64_t h = 0x9E3779B97F4A7C15u;
    auto mix = [&h](uint64_t w) {
        h = (h ^ w) * 0xFF51AFD7ED558CCDu;
        h ^= h >> 32;
    };
    // Eight bytes as one big-endian word, in one load: the mount takes the
    // mark of the whole bitmap.
    auto word_at = [](const unsigned char* p) {
        uint64_t w;
        std::memcpy(&w, p, sizeof w);
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
        return w;
    };
    auto take = [&mix, &word_at](const unsigned char* p, size_t n) {
        size_t i = 0;
        for (; i + 8 <= n; i += 8) mix(word_at(p + i));
        uint64_t tail = 0;
        for (; i < n; ++i) tail = tail << 8 | p[i];
        mix(tail);
        mix(n);
    };
    take(mdb, MDB_FIELDS);
    take(vol->bitmap.get(), (size_t{vol->mdb.drNmAlBlks} + 7) / 8);
    return h ^ (h >> 29);
}

uint64_t stored_mark(const unsigned char* mdb) {
    return uint64_t{static_cast<uint32_t>(get_long(mdb + WRITE_MARK_AT))} << 32 |
           static_cast<uint32_t>(get_long(mdb + WRITE_MARK_AT + 4));
}

void store_mark(unsigned char* mdb, uint64_t mark) {
    put_long(mdb + WRITE_MARK_AT, static_cast<uint32_t>(mark >> 32));
    put_long(mdb + WRITE_MARK_AT + 4, static_cast<uint32_t>(mark));
}

// Allocation blocks covered by a record's extents; -1 when one lies beyond n.
int64_t extents_span(const ExtDataRec& rec, uint32_t n) {
    int64_t total = 0;
    for (const ExtDescriptor& d : rec) {
        if (d.xdrNumABlks && uint32_t{d.xdrStABN} + d.xdrNumABlks > n) return -1;
        total += d.xdrNumABlks;
    }
    return total;
}

}  // namespace

Status load_mdb(Volume* vol) {
    unsigned char buf[BLOCK_SIZE];
    if (Status s = block_read(vol, MDB_BLOCK, buf); !s.ok()) return s;
    decode_mdb(buf, &vol->mdb);
    std::memcpy(vol->committed_mdb.data(), buf, BLOCK_SIZE);
    vol->committed_mdb_known = true;
    const Mdb& m = vol->mdb;
    vol->lpa = m.drAlBlkSiz / BLOCK_SIZE;
    setup_tree_file(vol, &vol->extents_tree, "extents overflow", 3, m.drXTFlSize, m.drXTExtRec,
                    m.drXTClpSiz);
    setup_tree_file(vol, &vol->catalog_tree, "catalog", 4, m.drCTFlSize, m.drCTExtRec,
                    m.drCTClpSiz);
    return {};
}

Status check_mdb(Volume* vol) {
    const Mdb& m = vol->mdb;
    if (m.drAlBlkSiz == 0 || m.drAlBlkSiz % BLOCK_SIZE != 0)
        return Status::failure("bad volume allocation block size", EINVAL);
    const uint32_t n = m.drNmAlBlks;
    const uint64_t ablock = m.drAlBlkSiz;
    // Boot blocks 0-1 and the MDB at 2 come first; the allocation blocks end
    // before the alternate MDB at vlen - 2.
    if (m.drVBMSt < 3) return Status::damage("volume bitmap overlaps the master directory block");
    if (uint64_t{m.drAlBlSt} + uint64_t{n} * (ablock / BLOCK_SIZE) + 2 > vol->vlen)
        return Status::damage("volume allocation blocks lie outside the volume");
    // The extents file cannot have overflow extents of its own: its first
    // three extents must hold it, and its header node at least.
    int64_t xt = extents_span(m.drXTExtRec, n);
    if (xt <= 0 || uint64_t{m.drXTFlSize} > uint64_t(xt) * ablock)
        return Status::damage("bad extents overflow file extents");
    if (extents_span(m.drCTExtRec, n) < 0 || uint64_t{m.drCTFlSize} > n * ablock)
        return Status::damage("bad catalog file extents");
    return {};
}

Status write_mdb(Volume* vol) {
    copy_tree_files_to_mdb(vol);
    unsigned char buf[BLOCK_SIZE];
    encode_mdb(vol->mdb, buf);
    // Only a bitmap known to hold every extent in use is vouched for (see
    // vouch_for_bitmap); the bitmap goes out in the same write-out, first.
    if (vol->bitmap && (vol->flags & (VOL_BITMAP_CHECKED | VOL_BITMAP_VOUCHED)))
        store_mark(buf, write_mark(buf, vol));
    if (Status s = block_write(vol, MDB_BLOCK, buf); !s.ok()) return s;
    if ((vol->flags & VOL_UPDATE_ALTMDB) && vol->vlen > MDB_BLOCK + 2) {
        if (Status s = block_write(vol, vol->vlen - 2, buf); !s.ok()) return s;
    }
    vol->flags &= ~(VOL_UPDATE_MDB | VOL_UPDATE_ALTMDB);
    return {};
}

Status load_bitmap(Volume* vol) {
    if (Status s = check_mdb(vol); !s.ok()) return s;
    const Mdb& m = vol->mdb;
    uint32_t k = bitmap_blocks(m);
    if (int32_t{m.drAlBlSt} - int32_t{m.drVBMSt} < int32_t(k))
        return Status::damage("volume bitmap collides with volume data");
    std::unique_ptr<unsigned char[]> bitmap;
    try {
        bitmap = std::make_unique_for_overwrite<unsigned char[]>(size_t{k ? k : 1} * BLOCK_SIZE);
    } catch (const std::bad_alloc&) {
        return Status::failure(nullptr, ENOMEM);
    }
    if (Status s = block_read_run(vol, m.drVBMSt, k, bitmap.get()); !s.ok()) return s;
    vol->bitmap = std::move(bitmap);
    vol->free_runs.reset();
    return {};
}

Status write_bitmap(Volume* vol) {
    if (Status s = mark_volume_in_use(vol); !s.ok()) return s;
    uint32_t k = bitmap_blocks(vol->mdb);
    for (uint32_t i = 0; i < k; ++i)
        if (Status s = block_write(vol, vol->mdb.drVBMSt + i, vol->bitmap.get() + i * BLOCK_SIZE);
            !s.ok())
            return s;
    vol->flags &= ~VOL_UPDATE_BITMAP;
    return {};
}

Status mark_volume_in_use(Volume* vol) {
    Mdb& m = vol->mdb;
    if ((vol->flags & VOL_READONLY) || !(m.drAtrb & ATRB_UNMOUNTED)) return {};
    m.drAtrb &= static_cast<uint16_t>(~ATRB_UNMOUNTED);
    vol->flags |= VOL_UPDATE_MDB;
    // The medium's own MDB with the mark cleared: what memory holds by now
    // belongs to the next write-out. (A volume made in memory has no MDB on
    // the medium yet; its own stands in.)
    unsigned char buf[BLOCK_SIZE];
    if (vol->committed_mdb_known) {
        std::memcpy(buf, vol->committed_mdb.data(), BLOCK_SIZE);
        put_word(buf + 10, static_cast<uint16_t>(get_word(buf + 10)) & ~uint32_t{ATRB_UNMOUNTED});
    } else {
        copy_tree_files_to_mdb(vol);
        encode_mdb(m, buf);
    }
    if (Status s = device_write_block(vol, MDB_BLOCK, buf); !s.ok()) {
        m.drAtrb |= ATRB_UNMOUNTED;
        return s;
    }
    std::memcpy(vol->committed_mdb.data(), buf, BLOCK_SIZE);
    if (!cache_pending(vol, MDB_BLOCK)) cache_store_clean(vol, MDB_BLOCK, buf);
    return {};
}

namespace {

// Calls visit for every record of every leaf, from bthFNode along the chain:
// success, or the first failure (visit's, located in its leaf, or EIO for a
// damaged chain).
template <typename Visit>
Status walk_leaves(BTree* tree, Visit visit) {
    Node node{};
    node.tree = tree;
    node.nnum = tree->hdr.bthFNode;
    if (node.nnum == 0) return {};
    if (Status s = read_node(&node); !s.ok()) return s;
    uint32_t steps = 0;
    for (;;) {
        if (node.ndType != ND_LEAF_NODE) return node_damage(&node, "unexpected b*-tree node");
        for (int i = 0; i < node.ndNRecs; ++i) {
            const unsigned char* rec = node_record(&node, i);
            unsigned len = node_record_length(&node, i);
            if (rec[0] == 0) continue;
            if (const char* damage = visit(rec, len)) return node_damage(&node, damage);
        }
        Result<bool> moved = next_node(&node, &steps);
        if (!moved.ok()) return moved.status();
        if (!*moved) return {};
    }
}

// Marks the runs of an extents overflow leaf record in use: null, or what
// is wrong with the record.
const char* mark_overflow_record(Volume* vol, const unsigned char* rec, unsigned len) {
    unsigned off = record_data_offset(rec);
    if (off + EXTENT_RECORD_SIZE > len) return "malformed extents overflow record";
    ExtDataRec ext;
    unpack_extent_record(rec + off, &ext);
    mark_extents(vol, &ext);
    return nullptr;
}

// Marks both forks' first runs of a catalog file record in use (other
// records are passed over): null, or what is wrong with the record.
const char* mark_file_record(Volume* vol, const unsigned char* rec, unsigned len) {
    unsigned off = record_data_offset(rec);
    if (off >= len || get_byte(rec + off) != CATALOG_FILE) return nullptr;
    if (off + catalog_record_size(CATALOG_FILE) > len) return "malformed catalog file record";
    CatalogRecord cat;
    unpack_catalog_record(rec + off, &cat);
    mark_extents(vol, &cat.file.filExtRec);
    mark_extents(vol, &cat.file.filRExtRec);
    return nullptr;
}

// Marks in use the tree files' own extents and every run of the extents
// overflow tree: success, or the failure (damage says where).
Status mark_extents_outside_catalog(Volume* vol) {
    mark_extents(vol, &vol->mdb.drXTExtRec);
    mark_extents(vol, &vol->mdb.drCTExtRec);
    vol->flags |= VOL_UPDATE_BITMAP;
    return walk_leaves(&vol->extents_tree, [vol](const unsigned char* rec, unsigned len) {
        return mark_overflow_record(vol, rec, len);
    });
}

}  // namespace

Status reconcile_bitmap(Volume* vol) {
    if (!vol->bitmap) return {};
    if (Status s = mark_extents_outside_catalog(vol); !s.ok()) return s;
    Status s = walk_leaves(&vol->catalog_tree, [vol](const unsigned char* rec, unsigned len) {
        return mark_file_record(vol, rec, len);
    });
    if (!s.ok()) return s;
    uint32_t free = count_free_blocks(vol);
    if (free != vol->mdb.drFreeBks) {
        vol->mdb.drFreeBks = static_cast<uint16_t>(free);
        vol->flags |= VOL_UPDATE_MDB;
    }
    return {};
}

// A bitmap that marks free a block some fork uses would let the next
// allocation hand that block out again, and the fork would read the new
// data. Only a walk of every catalog record proves that the bitmap holds
// every first extent record; on a large volume that walk is nearly all of
// a small run's cost. So the walk is done only when something says the
// bitmap may be wrong, and these say so:
//   - an unclean unmount (drAtrb without the unmounted bit): load_volume
//     repairs the bitmap at once;
//   - drFreeBks differs from the clear bits counted in the bitmap;
//   - the MDB does not carry our write mark for itself and this bitmap.
// A write-out of ours that knows the bitmap to hold every extent (walked in
// its run, or vouched for when mounted) leaves in the MDB's reserved bytes a
// hash of the MDB's fields and of the bitmap (write_mark). Other writers set
// drLsMod on each write, the Mac counts drWrCnt up too (and drFreeBks,
// drNxtCNID and the bitmap change when a file is added), and they keep or
// clear the reserved bytes: the mark no longer matches. Nor does it once the
// bitmap or the MDB was edited behind our back; an older build of ours
// writes zeros there, and a freshly formatted volume carries no mark.
// A writer that changes the catalog yet leaves the MDB and the bitmap as
// they were, byte for byte, is not seen. A vouched bitmap is still checked
// against what is cheap to find before the first allocation: the tree
// files' extents and every run of the extents overflow tree; one of those
// marked free shows it wrong after all, and the whole walk follows.
void vouch_for_bitmap(Volume* vol) {
    if (!vol->bitmap || !vol->committed_mdb_known) return;
    const unsigned char* m = vol->committed_mdb.data();
    if (!(vol->mdb.drAtrb & ATRB_UNMOUNTED) || count_free_blocks(vol) != vol->mdb.drFreeBks) return;
    if (stored_mark(m) == write_mark(m, vol)) vol->flags |= VOL_BITMAP_VOUCHED;
}

Status check_bitmap_before_allocating(Volume* vol) {
    if (!vol->bitmap || (vol->flags & (VOL_READONLY | VOL_BITMAP_CHECKED))) return {};
    uint32_t before = count_free_blocks(vol);
    uint32_t pending = vol->flags & VOL_UPDATE_BITMAP;
    Status s;
    if (vol->flags & VOL_BITMAP_VOUCHED) {
        s = mark_extents_outside_catalog(vol);
        if (s.ok() && count_free_blocks(vol) != before) s = reconcile_bitmap(vol);
    } else {
        s = reconcile_bitmap(vol);
    }
    if (!s.ok()) return s;
    uint32_t repaired = before - count_free_blocks(vol);
    if (repaired == 0) vol->flags = (vol->flags & ~uint32_t{VOL_UPDATE_BITMAP}) | pending;
    vol->flags |= VOL_BITMAP_CHECKED;
    const BitmapRepairHook* told = vol->bitmap_repair;
    if (repaired > 0 && told && told->notify)
        told->notify(told->context, vol->medium_path.c_str(), repaired);
    return {};
}

Status flush_volume(Volume* vol, int unmounting) {
    if (vol->flags & VOL_READONLY) return {};
    if (!vol->held_frees.empty()) free_held_runs(vol);
    for (BTree* tree :
         {static_cast<BTree*>(&vol->extents_tree), static_cast<BTree*>(&vol->catalog_tree)}) {
        if (!(tree->flags & BT_UPDATE_HDR)) continue;
        if (Status s = write_btree_header(tree); !s.ok()) return s;
    }
    if (vol->flags & VOL_UPDATE_BITMAP) {
        if (Status s = write_bitmap(vol); !s.ok()) return s;
    }
    if (unmounting && !(vol->mdb.drAtrb & ATRB_UNMOUNTED)) {
        vol->mdb.drAtrb |= ATRB_UNMOUNTED;
        vol->flags |= VOL_UPDATE_MDB;
    }
    if (!(vol->flags & (VOL_UPDATE_MDB | VOL_UPDATE_ALTMDB))) return {};
    // The MDB goes out in the same write-out as every other pending block.
    return write_mdb(vol);
}

}  // namespace quivane
