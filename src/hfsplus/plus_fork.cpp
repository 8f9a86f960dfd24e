// Forks of an HFS Plus volume: their extents, inline and in the extents
// overflow file, and reading them through the volume's bytes.
//
// Extents overflow key (keyLength 10), big-endian:
//   0 2 keyLength  2 1 forkType (0 data, 0xFF resource)  3 1 pad
//   4 4 fileID     8 4 startBlock (the fork block the record's first extent maps)
// Record: an HFSPlusExtentRecord, 8 x (4 startBlock, 4 blockCount).
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hfs/io/backing.h"
#include "hfsplus/plus_volume.h"
#include "hfsplus/volume_header.h"
#include "util/codec.h"

namespace quivane {

namespace {

constexpr unsigned EXTENT_KEY_LENGTH = 10;

uint32_t u32(const unsigned char* p) {
    return static_cast<uint32_t>(get_long(p));
}

unsigned extent_leaf_minimum(const unsigned char*, unsigned) {
    return EXTENT_RECORD_BYTES;
}

// Adds the extents of rec to fork until its first empty one: success, or
// damage for an extent outside the volume or past the fork's blocks.
Status add_extents(const PlusVolume* vol, PlusFork* fork, const HFSPlusExtentRecord& rec,
                   uint64_t* blocks, uint32_t total) {
    for (const HFSPlusExtentDescriptor& e : rec) {
        if (e.blockCount == 0) break;
        if (uint64_t{e.startBlock} + e.blockCount > vol->vh.totalBlocks)
            return Status::damage("fork extent beyond the volume");
        if (*blocks + e.blockCount > total) return Status::damage("fork extents exceed its blocks");
        fork->extents.push_back(e);
        fork->firsts.push_back(static_cast<uint32_t>(*blocks));
        *blocks += e.blockCount;
    }
    return {};
}

// The overflow record of fork that starts at fork block `start`: its
// extents, or the failure (EIO when it is missing).
Result<HFSPlusExtentRecord> overflow_record(PlusVolume* vol, const PlusFork& fork, uint32_t start) {
    unsigned char key[2 + EXTENT_KEY_LENGTH] = {};
    put_word(key, EXTENT_KEY_LENGTH);
    key[2] = fork.forkType;
    put_long(key + 4, fork.fileID);
    put_long(key + 8, start);
    Node node;
    Result<bool> found = btree_search(&vol->extents, key, &node);
    if (!found.ok()) return found.status();
    if (!*found) return Status::damage("fork extents missing from the extents file");
    const unsigned char* rec = node_record(&node, node.rnum);
    return decode_extent_record(rec + key_data_offset(&vol->extents, rec));
}

}  // namespace

const BTreeKeys PLUS_EXTENTS_KEYS = {
    .name = "extents tree",
    .min_key_length = EXTENT_KEY_LENGTH,
    .key_length_limit = EXTENT_KEY_LENGTH,
    .key_length_size = HFS_PLUS_KEY_LENGTH_SIZE,
    .variable_index_keys = true,
    .node_size = 0,
    .leaf_minimum = extent_leaf_minimum,
};

int compare_plus_extent_keys(const unsigned char* a, const unsigned char* b) {
    uint32_t fa = u32(a + 4), fb = u32(b + 4);
    if (fa != fb) return fa < fb ? -1 : 1;
    if (a[2] != b[2]) return a[2] < b[2] ? -1 : 1;
    uint32_t sa = u32(a + 8), sb = u32(b + 8);
    return sa == sb ? 0 : sa < sb ? -1 : 1;
}

Status volume_read(PlusVolume* vol, uint64_t at, void* buf, size_t len) {
    if (at > vol->length || len > vol->length - at)
        return Status::damage("read beyond the end of the HFS Plus volume");
    unsigned char* out = static_cast<unsigned char*>(buf);
    for (size_t done = 0; done < len;) {
        Result<size_t> n = medium_pread(vol, out + done, len - done, vol->offset + at + done);
        if (!n.ok()) return Status::failure("error reading from device", n.status().error());
        if (*n == 0) return Status::damage("the medium ends inside the HFS Plus volume");
        done += *n;
    }
    if (vol->journal.empty()) return {};
    // Sectors the journal holds replace the medium's.
    auto it = vol->journal.upper_bound(at / 512);
    if (it != vol->journal.begin()) --it;
    for (; it != vol->journal.end() && it->first * 512 < at + len; ++it) {
        uint64_t from = std::max(at, it->first * 512),
                 to = std::min(at + len, it->first * 512 + 512);
        if (from >= to) continue;
        std::memcpy(out + (from - at), it->second.data() + (from - it->first * 512), to - from);
    }
    return {};
}

Result<PlusFork> map_fork(PlusVolume* vol, uint32_t fileID, uint8_t forkType,
                          const HFSPlusForkData& forkdata) {
    PlusFork fork;
    fork.fileID = fileID;
    fork.forkType = forkType;
    fork.logicalSize = forkdata.logicalSize;
    const uint32_t total = forkdata.totalBlocks;
    if (fork.logicalSize > uint64_t{total} * vol->vh.blockSize)
        return Status::damage("fork longer than its blocks");
    uint64_t blocks = 0;
    if (Status s = add_extents(vol, &fork, forkdata.extents, &blocks, total); !s.ok()) return s;
    // The extents file's own extents are all inline.
    while (blocks < total && fileID != kHFSExtentsFileID) {
        Result<HFSPlusExtentRecord> rec = overflow_record(vol, fork, static_cast<uint32_t>(blocks));
        if (!rec.ok()) return rec.status();
        uint64_t before = blocks;
        if (Status s = add_extents(vol, &fork, *rec, &blocks, total); !s.ok()) return s;
        if (blocks == before) return Status::damage("empty record in the extents file");
    }
    if (uint64_t{blocks} * vol->vh.blockSize < fork.logicalSize)
        return Status::damage("fork extents short of its length");
    return fork;
}

Result<size_t> fork_read(PlusVolume* vol, const PlusFork& fork, uint64_t at, void* buf,
                         size_t len) {
    if (at >= fork.logicalSize) return size_t{0};
    len = static_cast<size_t>(std::min<uint64_t>(len, fork.logicalSize - at));
    const uint64_t bs = vol->vh.blockSize;
    unsigned char* out = static_cast<unsigned char*>(buf);
    size_t done = 0;
    // The extent holding `at`: the last that starts at or before its block.
    auto it = std::upper_bound(fork.firsts.begin(), fork.firsts.end(), at / bs);
    size_t i = static_cast<size_t>(it - fork.firsts.begin()) - 1;
    while (done < len) {
        const HFSPlusExtentDescriptor& e = fork.extents[i];
        uint64_t in_extent = at + done - uint64_t{fork.firsts[i]} * bs;
        uint64_t room = uint64_t{e.blockCount} * bs - in_extent;
        size_t n = static_cast<size_t>(std::min<uint64_t>(room, len - done));
        if (Status s = volume_read(vol, uint64_t{e.startBlock} * bs + in_extent, out + done, n);
            !s.ok())
            return s;
        done += n;
        i++;
    }
    return done;
}

}  // namespace quivane
