// Catalog keys and records of HFS Plus, big-endian.
//
// Key (keyLength 6 to 516):
//   0 2 keyLength   2 4 parentID   6 2 nodeName.length (units)
//   8 2n nodeName.unicode (UTF-16)
//
// HFSPlusCatalogFolder (88 bytes) and HFSPlusCatalogFile (248 bytes):
//   0  2  recordType        1 folder, 2 file
//   2  2  flags             kHFSFileLockedMask, ...
//   4  4  valence           folders; reserved1 in a file
//   8  4  folderID / fileID
//   12 4  createDate  16 4 contentModDate  20 4 attributeModDate
//   24 4  accessDate  28 4 backupDate        (UTC)
//   32 16 permissions       4 ownerID, 4 groupID, 1 adminFlags,
//                           1 ownerFlags, 2 fileMode, 4 special
//   48 16 userInfo          FInfo / DInfo
//   64 16 finderInfo        FXInfo / DXInfo
//   80 4  textEncoding
//   84 4  reserved2 (folderCount in a folder)
//   files only: 88 80 dataFork   168 80 resourceFork (HFSPlusForkData)
//
// HFSPlusCatalogThread (10 bytes and the name):
//   0 2 recordType   3 folder thread, 4 file thread
//   2 2 reserved     4 4 parentID     8 2 nodeName.length  10 2n unicode
#include "hfsplus/catalog_records.h"

#include <algorithm>
#include <cstring>

#include "hfsplus/name_order.h"
#include "hfsplus/volume_header.h"
#include "util/codec.h"

namespace quivane {

namespace {

constexpr size_t FOLDER_RECORD_SIZE = 88;
constexpr size_t FILE_RECORD_SIZE = 248;
constexpr size_t THREAD_RECORD_MIN = 10;

uint32_t u32(const unsigned char* p) {
    return static_cast<uint32_t>(get_long(p));
}

uint16_t u16(const unsigned char* p) {
    return static_cast<uint16_t>(get_word(p));
}

// Units of the name in a key whose length field says key_length: as many
// as its length says and the key holds.
size_t key_name_units(const unsigned char* key) {
    unsigned key_length = u16(key);
    size_t room = key_length >= CATALOG_KEY_MIN ? (key_length - CATALOG_KEY_MIN) / 2 : 0;
    return std::min<size_t>(u16(key + 6), room);
}

template <int (*Names)(const unsigned char*, size_t, const unsigned char*, size_t)>
int compare_catalog(const unsigned char* a, const unsigned char* b) {
    uint32_t pa = u32(a + 2), pb = u32(b + 2);
    if (pa != pb) return pa < pb ? -1 : 1;
    return Names(a + 8, key_name_units(a), b + 8, key_name_units(b));
}

PlusName units_at(const unsigned char* p, size_t n) {
    PlusName name(n, u'\0');
    for (size_t i = 0; i < n; i++) name[i] = static_cast<char16_t>(u16(p + 2 * i));
    return name;
}

// Bytes a leaf record's data needs, from its type.
unsigned catalog_leaf_minimum(const unsigned char* data, unsigned available) {
    if (available < 2) return 2;
    switch (get_word(data)) {
        case kHFSPlusFolderRecord:
            return FOLDER_RECORD_SIZE;
        case kHFSPlusFileRecord:
            return FILE_RECORD_SIZE;
        default:
            return THREAD_RECORD_MIN;
    }
}

}  // namespace

const BTreeKeys PLUS_CATALOG_KEYS = {
    .name = "catalog tree",
    .min_key_length = CATALOG_KEY_MIN,
    .key_length_limit = PLUS_CATALOG_KEY_MAX,
    .key_length_size = HFS_PLUS_KEY_LENGTH_SIZE,
    .variable_index_keys = true,
    .node_size = 0,
    .leaf_minimum = catalog_leaf_minimum,
};

int compare_catalog_folded(const unsigned char* record_key, const unsigned char* search_key) {
    return compare_catalog<compare_folded>(record_key, search_key);
}

int compare_catalog_binary(const unsigned char* record_key, const unsigned char* search_key) {
    return compare_catalog<compare_binary>(record_key, search_key);
}

PlusCatalogKey make_catalog_key(uint32_t parent, const PlusName& name) {
    PlusCatalogKey key;
    size_t n = std::min<size_t>(name.size(), PLUS_NAME_MAX);
    put_word(key.bytes, static_cast<uint32_t>(CATALOG_KEY_MIN + 2 * n));
    put_long(key.bytes + 2, parent);
    put_word(key.bytes + 6, static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; i++) put_word(key.bytes + 8 + 2 * i, name[i]);
    return key;
}

PlusCatalogKeyFields decode_catalog_key(const unsigned char* record) {
    return {u32(record + 2), units_at(record + 8, key_name_units(record))};
}

int16_t catalog_record_type(const unsigned char* data, size_t len) {
    return len >= 2 ? get_word(data) : 0;
}

Result<PlusCatalogRecord> decode_catalog_record(const unsigned char* data, size_t len,
                                                bool extents) {
    PlusCatalogRecord r;
    r.recordType = catalog_record_type(data, len);
    if (r.recordType != kHFSPlusFolderRecord && r.recordType != kHFSPlusFileRecord)
        return Status::damage("unexpected catalog record type");
    if (len < (r.is_folder() ? FOLDER_RECORD_SIZE : FILE_RECORD_SIZE))
        return Status::damage("catalog record too short");
    r.flags = u16(data + 2);
    r.valence = r.is_folder() ? u32(data + 4) : 0;
    r.id = u32(data + 8);
    r.createDate = u32(data + 12);
    r.contentModDate = u32(data + 16);
    r.attributeModDate = u32(data + 20);
    r.accessDate = u32(data + 24);
    r.backupDate = u32(data + 28);
    r.permissions = {u32(data + 32), u32(data + 36), data[40],
                     data[41],       u16(data + 42), u32(data + 44)};
    std::memcpy(r.finder.data(), data + 48, r.finder.size());
    r.textEncoding = u32(data + 80);
    if (r.is_folder()) return r;
    if (extents) {
        r.dataFork = decode_fork_data(data + 88);
        r.resourceFork = decode_fork_data(data + 168);
    } else {
        r.dataFork.logicalSize = uint64_t{u32(data + 88)} << 32 | u32(data + 92);
        r.dataFork.totalBlocks = u32(data + 100);
        r.resourceFork.logicalSize = uint64_t{u32(data + 168)} << 32 | u32(data + 172);
        r.resourceFork.totalBlocks = u32(data + 180);
    }
    return r;
}

Result<PlusCatalogThread> decode_catalog_thread(const unsigned char* data, size_t len) {
    PlusCatalogThread t;
    t.recordType = catalog_record_type(data, len);
    if (t.recordType != kHFSPlusFolderThreadRecord && t.recordType != kHFSPlusFileThreadRecord)
        return Status::damage("unexpected catalog record type");
    if (len < THREAD_RECORD_MIN) return Status::damage("catalog record too short");
    t.parentID = u32(data + 4);
    size_t n = std::min<size_t>(u16(data + 8), (len - THREAD_RECORD_MIN) / 2);
    t.name = units_at(data + 10, n);
    return t;
}

}  // namespace quivane
