// The catalog's keys and records of HFS Plus: decoding, the key orders,
// and the search keys made from a parent id and a name. Layouts in
// catalog_records.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hfs/btree/btree.h"
#include "hfsplus/plus_format.h"
#include "util/result.h"

namespace quivane {

// Key bytes before the name's units: parentID and the name's length.
constexpr unsigned CATALOG_KEY_MIN = 6;
// keyLength of the longest key: a 255-unit name.
constexpr unsigned PLUS_CATALOG_KEY_MAX = CATALOG_KEY_MIN + 2 * PLUS_NAME_MAX;

// The kinds of HFS Plus's catalog: its records as the tree checks them.
extern const BTreeKeys PLUS_CATALOG_KEYS;

// Orders of catalog keys (record keys with their length fields):
// parentID, then the name, case-insensitively or unit by unit.
int compare_catalog_folded(const unsigned char* record_key, const unsigned char* search_key);
int compare_catalog_binary(const unsigned char* record_key, const unsigned char* search_key);

// A catalog search key: its length field, parentID and the name.
struct PlusCatalogKey {
    unsigned char bytes[2 + PLUS_CATALOG_KEY_MAX];
};
// The key of (parent, name); a name longer than 255 units is cut.
PlusCatalogKey make_catalog_key(uint32_t parent, const PlusName& name);

// What a leaf record's key holds.
struct PlusCatalogKeyFields {
    uint32_t parentID;
    PlusName name;
};
PlusCatalogKeyFields decode_catalog_key(const unsigned char* record);

// A thread record: where the folder or file it names is filed.
struct PlusCatalogThread {
    int16_t recordType;
    uint32_t parentID;
    PlusName name;
};

// The record of len bytes at data (past its key): it, or EIO naming what
// is wrong (a type the catalog does not hold, a record too short). Without
// extents, a file's forks have their lengths and block counts alone, as a
// listing needs them.
Result<PlusCatalogRecord> decode_catalog_record(const unsigned char* data, size_t len,
                                                bool extents = true);
Result<PlusCatalogThread> decode_catalog_thread(const unsigned char* data, size_t len);
// The record type at data: 0 when len is too short to say.
int16_t catalog_record_type(const unsigned char* data, size_t len);

}  // namespace quivane
