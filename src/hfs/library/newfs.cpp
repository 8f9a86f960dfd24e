// Writing a new, empty volume onto a medium or an Apple_HFS partition.
//
// Layout of a new volume, in 512-byte blocks of the volume (lpa blocks per
// allocation block, lpa = vlen / 65536 + 1, so fewer than 65536 allocation
// blocks are needed; B = bitmap blocks = ceil((vlen / lpa) / 4096)):
//
//   block 0 .. 1          boot blocks, zero
//   block 2               master directory block
//   block 3 .. 3 + B - 1  volume bitmap
//   block B + 3 ...       allocation block 0 (drAlBlSt); drNmAlBlks =
//                         (vlen - (B + 5)) / lpa blocks follow
//   block vlen - 2        alternate master directory block
//   block vlen - 1        unused
//
// The extents file takes the first clump of allocation blocks and the
// catalog file the next; each clump is 1/128 of the volume. The default
// clump (drClpSiz) is 4 allocation blocks, as many as fit in 1 MiB for
// blocks above 256 KiB, and at least one.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "hfs/btree/btree.h"
#include "hfs/catalog/catalog.h"
#include "hfs/catalog/fail.h"
#include "hfs/format/volume_format.h"
#include "hfs/io/backing.h"
#include "hfs/io/block_cache.h"
#include "hfs/io/device.h"
#include "hfs/io/partition_map.h"
#include "hfs/library.h"
#include "hfs/volume/fork.h"
#include "hfs/volume/journal.h"
#include "hfs/volume/journal_place.h"
#include "hfs/volume/mdb.h"
#include "hfs/volume/session.h"
#include "hfs/volume/volume.h"
#include "platform/host.h"
#include "util/codec.h"

namespace quivane {

namespace {

constexpr uint32_t MIN_BLOCKS = 1600;   // 800 KB
constexpr uint32_t FIRST_PROBE = 2879;  // last block of a 1440 KB disk
constexpr size_t FORMAT_BITMAP = 8192;  // room for 65536 allocation blocks
constexpr uint32_t FIRST_FREE_ID = 16;

bool block_readable(Volume* vol, uint64_t block) {
    if (block > UINT32_MAX) return false;
    unsigned char buf[BLOCK_SIZE];
    return device_read_block(vol, static_cast<uint32_t>(block), buf).ok();
}

// Length of an unpartitioned medium in blocks, found by reading: the last
// readable block + 1 (sparse image files read as zeros and count fully).
uint32_t measure_medium(Volume* vol) {
    uint64_t lo = 0;
    uint64_t hi = FIRST_PROBE;
    while (block_readable(vol, hi)) {
        lo = hi;
        hi *= 2;
    }
    while (lo + 1 < hi) {
        uint64_t m = (lo + hi) / 2;
        if (block_readable(vol, m))
            lo = m;
        else
            hi = m;
    }
    // A volume counts its blocks in 32 bits: a larger medium holds one of
    // 2^32 - 1 blocks.
    return static_cast<uint32_t>(std::min<uint64_t>(lo + 1, UINT32_MAX));
}

constexpr uint32_t MAX_DATA_CLUMP = 1 << 20;

void fill_mdb(Volume* vol, const char* name) {
    Mdb& m = vol->mdb;
    uint32_t lpa = vol->vlen / 65536 + 1;
    uint32_t bitmap_blocks = (vol->vlen / lpa + 4095) / 4096;
    vol->lpa = lpa;
    std::memset(&m, 0, sizeof m);
    m.drSigWord = MDB_SIGNATURE;
    m.drCrDate = m.drLsMod = mac_time_now();
    m.drVBMSt = 3;
    m.drNmAlBlks = static_cast<uint16_t>((vol->vlen - (bitmap_blocks + 5)) / lpa);
    m.drAlBlkSiz = BLOCK_SIZE * lpa;
    // Four allocation blocks; Apple's checker allows a default clump above
    // 1 MiB only when it is a single block, so large blocks take fewer.
    uint32_t clump_blocks = std::clamp<uint32_t>(MAX_DATA_CLUMP / m.drAlBlkSiz, 1, 4);
    m.drClpSiz = clump_blocks * m.drAlBlkSiz;
    m.drAlBlSt = static_cast<uint16_t>(bitmap_blocks + 3);
    m.drNxtCNID = 2;  // the root directory's
    m.drFreeBks = m.drNmAlBlks;
    std::memcpy(m.drVN, name, std::strlen(name));  // at most 27 characters, checked
    // Each tree file grows by 1/128 of the volume, as far as its 32-bit
    // length can count whole allocation blocks (media beyond 512 GiB).
    uint64_t tree_clump = uint64_t{m.drNmAlBlks / 128u} * m.drAlBlkSiz;
    uint64_t largest = UINT32_MAX / m.drAlBlkSiz * uint64_t{m.drAlBlkSiz};
    m.drXTClpSiz = m.drCTClpSiz = static_cast<uint32_t>(std::min(tree_clump, largest));
    m.drDirCnt = 0xFFFFFFFF;  // creating the root brings it to 0
}

// Number of blocks from `block` on (at most count) that lie in a hole of
// a sparse image file, 0 where the host cannot tell.
uint32_t blocks_of_hole(Volume* vol, uint32_t block, uint32_t count) {
    uint64_t at = (uint64_t{vol->vstart} + block) * BLOCK_SIZE;
    uint64_t data = medium_next_data(vol, at);
    if (data == UINT64_MAX) return count;
    uint64_t hole = (data - at) / BLOCK_SIZE;
    return static_cast<uint32_t>(std::min<uint64_t>(hole, count));
}

// Zeros those of count blocks from `first` that hold other bytes: success,
// or the failure. A block this format has written already (the map node a
// large tree needs from the start) keeps what it was given, whatever the
// medium still holds.
Status erase_run(Volume* vol, uint32_t first, uint32_t count) {
    static const unsigned char zeros[BLOCK_SIZE] = {};
    std::vector<unsigned char> old(size_t{count} * BLOCK_SIZE);
    Result<size_t> read =
        medium_pread(vol, old.data(), old.size(), (uint64_t{vol->vstart} + first) * BLOCK_SIZE);
    size_t got = read.ok() ? *read : 0;
    for (uint32_t i = 0; i < count; ++i) {
        const unsigned char* b = old.data() + size_t{i} * BLOCK_SIZE;
        bool clean = got >= size_t{i + 1} * BLOCK_SIZE &&
                     std::all_of(b, b + BLOCK_SIZE, [](unsigned char c) { return c == 0; });
        if (!clean && !cache_pending(vol, first + i)) {
            if (Status s = block_write(vol, first + i, zeros); !s.ok()) return s;
        }
    }
    return {};
}

// Zeros the blocks of a new tree file that the medium holds other bytes in,
// so that its unused nodes read as free nodes whatever was there before.
// Runs before any node of the tree is written; the zeros go the way of
// every other change: success, or the failure.
Status erase_tree_file(Volume* vol, const File* f) {
    for (const ExtDescriptor& e : f->cat.file.filExtRec) {
        uint32_t first = vol->mdb.drAlBlSt + uint32_t{e.xdrStABN} * vol->lpa;
        uint32_t blocks = uint32_t{e.xdrNumABlks} * vol->lpa;
        for (uint32_t done = 0; done < blocks;) {
            // Holes of a sparse image read as zeros: only the data between
            // them is looked at, so a large fresh image costs nothing here.
            uint32_t skip = blocks_of_hole(vol, first + done, blocks - done);
            done += skip;
            uint32_t n = std::min<uint32_t>(blocks - done, 64);
            if (n > 0) {
                if (Status s = erase_run(vol, first + done, n); !s.ok()) return s;
            }
            done += n;
        }
    }
    return {};
}

// An empty tree with its header node and map, given its first clump:
// success, or the failure.
Status make_tree(Volume* vol, TreeFile* tree, const char* name, uint32_t id, uint32_t clump,
                 uint16_t key_len) {
    File* f = &tree->file;
    *f = File{};
    f->vol = vol;
    f->name = catalog_name(name);
    f->cat.cdrType = CATALOG_FILE;
    f->cat.file.filFlNum = id;
    f->cat.file.filCrDat = f->cat.file.filMdDat = vol->mdb.drCrDate;
    select_fork(f, FORK_DATA);
    f->clump = clump;

    if (Status s = create_btree(tree, key_len); !s.ok()) return s;
    if (Status s = reserve_btree_nodes(tree, 1); !s.ok()) return s;
    if (Status s = erase_tree_file(vol, f); !s.ok()) return s;
    tree->hdr.bthFree -= 1;
    return {};
}

// Builds the new volume in memory and in the cache: success, or the failure.
Status build_volume(Volume* vol, const char* name) {
    fill_mdb(vol, name);
    const Mdb& m = vol->mdb;
    if (Status s = make_tree(vol, &vol->extents_tree, "extents overflow", 3, m.drXTClpSiz,
                             EXTENT_KEY_LENGTH);
        !s.ok())
        return s;
    if (Status s = make_tree(vol, &vol->catalog_tree, "catalog", 4, m.drCTClpSiz, CATALOG_KEY_MAX);
        !s.ok())
        return s;
    if (Status s = make_directory(vol, 1, name); !s.ok()) return s;
    vol->mdb.drNxtCNID = FIRST_FREE_ID;
    return {};
}

// Writes the boot blocks and everything pending: success, or the failure.
Status write_volume(Volume* vol) {
    unsigned char zero[BLOCK_SIZE] = {};
    if (Status s = block_write(vol, 0, zero); !s.ok()) return s;
    if (Status s = block_write(vol, 1, zero); !s.ok()) return s;
    vol->flags |= VOL_UPDATE_MDB | VOL_UPDATE_ALTMDB | VOL_UPDATE_BITMAP;
    if (Status s = flush_volume(vol, 1); !s.ok()) return s;
    return cache_release(vol);
}

// Finds where the volume goes and how long it is: success, or the failure.
Status size_volume(Volume* vol) {
    if (vol->pnum >= 1) return find_hfs_partition(vol);
    vol->vlen = measure_medium(vol);
    return {};
}

// Sizes, builds and writes the new volume on vol's open medium, its cache
// from allocator: success, or the failure (EINVAL for a medium below 800K).
Status format_open(Volume* vol, const char* name, const CacheAllocator& allocator) {
    if (Status s = size_volume(vol); !s.ok()) return s;
    if (vol->vlen < MIN_BLOCKS) return Status::failure("volume size must be >= 800K", EINVAL);
    // Without a cache the new volume would go to the medium unjournalled.
    if (Status s = cache_create(vol, allocator); !s.ok()) return s;
    Status r = build_volume(vol, name);
    if (r.ok()) r = write_volume(vol);
    // Nothing more reaches the medium after a failure: the cache and the
    // blocks it holds in memory are dropped unwritten.
    if (!r.ok()) cache_discard(vol);
    return r;
}

}  // namespace

Status vl_format(Session* session, const char* path, int partition, const char* name) {
    if (std::strchr(name, ':'))
        return Status::failure("volume name may not contain colons", EINVAL);
    size_t len = std::strlen(name);
    if (len < 1 || len > 27) return Status::failure("volume name must be 1-27 chars", EINVAL);

    Result<std::unique_ptr<Volume>> made = new_volume(partition >= 1 ? partition : 0);
    if (!made.ok()) return made.status();
    Volume* vol = made->get();
    try {
        vol->bitmap = std::make_unique<unsigned char[]>(FORMAT_BITMAP);
    } catch (const std::bad_alloc&) {
        return Status::failure(nullptr, ENOMEM);
    }
    // A write-out a killed run left must not land on the new volume later.
    settle_journal_dir(session);
    if (Status s = recover_journal(path, *session); !s.ok()) return s;
    vol->medium_path = path;
    vol->synced_write_out = session->synced_write_out;
    Result<int> opened = device_open(path, HOST_READ | HOST_WRITE, &session->lock_wait);
    if (!opened.ok())
        return Status::failure("error opening device for writing", opened.status().error());
    vol->fd = *opened;
    vol->path = path;
    Result<std::string> place = journal_place(path, session->journal_dir);
    if (!place.ok()) {
        device_close(vol->fd);
        return place.status();
    }
    vol->journal = *place;
    Status result = backing_attach(vol, &session->layer_hook);
    if (result.ok() && vol->readonly_reason) result = readonly_failure(vol);
    if (result.ok()) result = format_open(vol, name, session->cache_allocator);
    // Completing the image is told even after a failure before it.
    if (Status s = backing_detach(vol); !s.ok()) result = s;
    if (device_close(vol->fd) != 0 && result.ok())
        result = Status::failure("error closing device", errno);
    return result;
}

}  // namespace quivane
