// Extended attributes.
//
// Key (keyLength 12 to 266), big-endian:
//   0 2 keyLength  2 2 pad  4 4 fileID  8 4 startBlock (0 but in
//   extents records)  12 2 attrNameLen (units)  14 2n attrName (UTF-16)
// Records:
//   0x10 inline data  0 4 recordType  4 8 reserved  12 4 attrSize  16 attrData
//   0x20 fork data    0 4 recordType  4 4 reserved  8 80 theFork (HFSPlusForkData)
//   0x30 extents      0 4 recordType  4 4 reserved  8 64 extents, the fork's
//                     blocks from the key's startBlock on
#include "hfsplus/plus_attributes.h"

#include <algorithm>
#include <cerrno>

#include "hfsplus/name_order.h"
#include "hfsplus/plus_names.h"
#include "hfsplus/volume_header.h"
#include "util/codec.h"

namespace quivane {

namespace {

// Reads the extended attributes of one file or folder into memory. file_attributes searches the
// attributes tree for the start of the file's records and walks the leaves forward until the
// fileID changes, copying inline values and leaving fork values to fork_value. That one looks
// ahead from a position of its own for the extents records, then reads the blocks through
// fork_read. A damaged record fails the whole call, so no partial list comes back.
constexpr unsigned ATTR_KEY_MIN = 12;
constexpr unsigned ATTR_KEY_MAX = ATTR_KEY_MIN + 2 * 127;
constexpr uint32_t kHFSPlusAttrInlineData = 0x10;
constexpr uint32_t kHFSPlusAttrForkData = 0x20;
constexpr uint32_t kHFSPlusAttrExtents = 0x30;

uint32_t u32(const unsigned char* p) {
    return static_cast<uint32_t>(get_long(p));
}

// attrNameLen cut down to what keyLength leaves room for, so a false count does not lead past the
// key: keyLength 20 has room for (20 - 12) / 2 = 4 units, and a stored count of 9 gives 4.
size_t name_units(const unsigned char* key) {
    unsigned len = static_cast<uint16_t>(get_word(key));
    size_t room = len >= ATTR_KEY_MIN ? (len - ATTR_KEY_MIN) / 2 : 0;
    return std::min<size_t>(static_cast<uint16_t>(get_word(key + 12)), room);
}

// Unknown types get the extents minimum too. fork_value decodes fork and extents records without
// checking their length itself, so these sizes must cover what it reads.
unsigned attribute_leaf_minimum(const unsigned char* data, unsigned available) {
    if (available < 4) return 4;
    switch (u32(data)) {
        case kHFSPlusAttrInlineData:
            return 16;
        case kHFSPlusAttrForkData:
            return 8 + FORK_DATA_SIZE;
        default:
            return 8 + EXTENT_RECORD_BYTES;
    }
}

// The value a fork record names, its further extents from the records
// that follow: it, or the failure.
Result<std::vector<unsigned char>> fork_value(PlusVolume* vol, uint32_t fileID,
                                              const unsigned char* data, Node& node,
                                              uint32_t* steps) {
    HFSPlusForkData forkdata = decode_fork_data(data + 8);
    if (forkdata.logicalSize > ATTRIBUTE_VALUE_MAX)
        return Status::damage("extended attribute too long");
    PlusFork fork;
    fork.fileID = fileID;
    fork.logicalSize = forkdata.logicalSize;
    uint64_t blocks = 0;
    // Appends extents up to the first empty one and notes in firsts the fork block each starts at,
    // which fork_read searches: extents of 3, 5 and 2 blocks give 0, 3 and 8.
    auto add = [&](const HFSPlusExtentRecord& rec) {
        for (const HFSPlusExtentDescriptor& e : rec) {
            if (e.blockCount == 0) break;
            // Summed in 64 bits, since startBlock + blockCount could wrap in 32 and pass. Holding
            // blocks to totalBlocks also keeps the cast below exact.
            if (uint64_t{e.startBlock} + e.blockCount > vol->vh.totalBlocks ||
                blocks + e.blockCount > forkdata.totalBlocks)
                return false;
            fork.extents.push_back(e);
            fork.firsts.push_back(static_cast<uint32_t>(blocks));
            blocks += e.blockCount;
        }
        return true;
    };
    if (!add(forkdata.extents)) return Status::damage("bad extended attribute extents");
    // Extents records follow their fork record in the tree.
    Node next = node;
    while (blocks < forkdata.totalBlocks) {
        // Stepping next leaves the caller's rnum on the fork record; its walk meets these extents
        // records again and skips them.
        if (++next.rnum >= next.ndNRecs) {
            Result<bool> moved = next_node(&next, steps);
            if (!moved.ok()) return moved.status();
            if (!*moved) break;
            next.rnum = 0;
            if (next.ndNRecs == 0) break;
        }
        const unsigned char* rec = node_record(&next, next.rnum);
        const unsigned char* d = rec + key_data_offset(&vol->attributes, rec);
        if (u32(rec + 4) != fileID || u32(d) != kHFSPlusAttrExtents) break;
        if (!add(decode_extent_record(d + 8)))
            return Status::damage("bad extended attribute extents");
    }
    // Fewer blocks than totalBlocks will do if they cover the length: 8 blocks of 4096 hold 32768
    // bytes, enough for 30000. Without this test fork_read could run off the end of extents.
    if (blocks * vol->vh.blockSize < fork.logicalSize)
        return Status::damage("extended attribute extents short of its length");
    std::vector<unsigned char> value(static_cast<size_t>(fork.logicalSize));
    Result<size_t> got = fork_read(vol, fork, 0, value.data(), value.size());
    if (!got.ok()) return got.status();
    return value;
}

}  // namespace

const BTreeKeys PLUS_ATTRIBUTES_KEYS = {
    .name = "attributes tree",
    .min_key_length = ATTR_KEY_MIN,
    .key_length_limit = ATTR_KEY_MAX,
    .key_length_size = HFS_PLUS_KEY_LENGTH_SIZE,
    .variable_index_keys = true,
    .node_size = 0,
    .leaf_minimum = attribute_leaf_minimum,
};

// The name ranks before startBlock, so the records of one attribute stay together, the fork record
// at 0 ahead of its extents; the look-ahead in fork_value needs this.
int compare_plus_attribute_keys(const unsigned char* a, const unsigned char* b) {
    uint32_t fa = u32(a + 4), fb = u32(b + 4);
    if (fa != fb) return fa < fb ? -1 : 1;
    if (int c = compare_binary(a + 14, name_units(a), b + 14, name_units(b)); c != 0) return c;
    uint32_t sa = u32(a + 8), sb = u32(b + 8);
    return sa == sb ? 0 : sa < sb ? -1 : 1;
}

Result<std::vector<PlusAttribute>> file_attributes(PlusVolume* vol, uint32_t fileID) {
    std::vector<PlusAttribute> out;
    if (!vol->has_attributes || vol->attributes.hdr.bthRoot == 0) return out;
    // An empty name and startBlock 0 sort ahead of the file's named attributes. The key ends at
    // byte 14, where a name would begin; its zero attrNameLen keeps the comparison from reading
    // there.
    unsigned char key[2 + ATTR_KEY_MIN] = {};
    put_word(key, ATTR_KEY_MIN);
    put_long(key + 4, fileID);
    Node node;
    Result<bool> found = btree_search(&vol->attributes, key, &node);
    if (!found.ok()) return found.status();
    if (node.ndType != ND_LEAF_NODE) return out;
    uint32_t steps = 0;
    for (;;) {
        // The loop steps before it reads, so it counts on the search leaving node just before the
        // file's first named record.
        if (++node.rnum >= node.ndNRecs) {
            Result<bool> moved = next_node(&node, &steps);
            if (!moved.ok()) return moved.status();
            if (!*moved) break;
            node.rnum = 0;
            if (node.ndNRecs == 0) break;
        }
        const unsigned char* rec = node_record(&node, node.rnum);
        if (u32(rec + 4) != fileID) break;
        unsigned off = key_data_offset(&vol->attributes, rec);
        unsigned total = node_record_length(&node, node.rnum);
        const unsigned char* data = rec + off;
        size_t len = off < total ? total - off : 0;
        PlusName name;
        for (size_t i = 0; i < name_units(rec); i++)
            name += static_cast<char16_t>(static_cast<uint16_t>(get_word(rec + 14 + 2 * i)));
        PlusAttribute attr{utf8_from_plus(name), {}};
        uint32_t type = len >= 4 ? u32(data) : 0;
        if (type == kHFSPlusAttrInlineData) {
            uint32_t size = len >= 16 ? u32(data + 12) : 0;
            // len < 16 is tested first because the unsigned len - 16 would wrap. Spare bytes after
            // the value are allowed: with len 22, sizes up to 6 pass and 7 is damage.
            if (len < 16 || size > len - 16)
                return Status::damage("extended attribute too short")
                    .at("attributes tree", node.nnum);
            attr.value.assign(data + 16, data + 16 + size);
        } else if (type == kHFSPlusAttrForkData) {
            Result<std::vector<unsigned char>> value = fork_value(vol, fileID, data, node, &steps);
            if (!value.ok()) return value.status();
            attr.value = std::move(*value);
        } else {
            continue;  // an extents record, read with its fork record
        }
        out.push_back(std::move(attr));
    }
    return out;
}

}  // namespace quivane
