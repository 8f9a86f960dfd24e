// Catalog and extents keys and records in memory, their converters to and
// from the on-disk form, and the two key orders of the B*-trees.
// The byte layouts are written down in records.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quivane {

// A run of allocation blocks.
struct ExtDescriptor {
    uint16_t xdrStABN;     // first allocation block on the volume
    uint16_t xdrNumABlks;  // number of allocation blocks
};

// Three runs; unused descriptors are (0, 0).
using ExtDataRec = std::array<ExtDescriptor, 3>;

constexpr int CATALOG_KEY_MAX = 37;     // largest catalog key_length
constexpr int CATALOG_KEY_BUFFER = 38;  // bytes a packed catalog key may need
constexpr int EXTENT_KEY_LENGTH = 7;    // every extents key_length
constexpr int EXTENT_KEY_SIZE = 8;
constexpr int EXTENT_RECORD_SIZE = 12;
constexpr int LARGEST_CATALOG_RECORD = 38 + 102;

// A catalog name as a key or a thread stores it (a Str31): up to 31 bytes
// and their number. The length ends it, not a terminator: another writer
// may have stored a NUL byte inside a name, and two names that differ only
// after one are two names. The bytes after the name are zeros, so that a
// name without a NUL reads as a C string too.
struct CatalogName {
    uint8_t length;
    char text[32];
    std::string_view view() const { return {text, length}; }
};

// The name of name's first 31 bytes at most.
CatalogName catalog_name(std::string_view name);

struct CatalogKey {
    uint8_t key_length;
    uint8_t reserved;
    uint32_t parent_id;
    CatalogName name;
};

struct ExtentKey {
    uint8_t key_length;
    uint8_t fork_type;  // 0x00 data, 0xFF resource
    uint32_t file_id;
    uint16_t start_block;
};

enum : int8_t {
    CATALOG_DIRECTORY = 1,
    CATALOG_FILE = 2,
    CATALOG_DIRECTORY_THREAD = 3,
    CATALOG_FILE_THREAD = 4,
};

constexpr uint8_t FILE_LOCKED = 0x01;            // bit of a file record's flags
constexpr uint16_t FINDER_NAME_LOCKED = 0x1000;  // bit of the Finder flags

struct MacRect {
    int16_t top;
    int16_t left;
    int16_t bottom;
    int16_t right;
};

struct MacPoint {
    int16_t v;
    int16_t h;
};

struct DirFinderInfo {
    MacRect rect;
    uint16_t finder_flags;
    MacPoint location;
    uint16_t view;
};

struct DirExtFinderInfo {
    MacPoint scroll;
    uint32_t open_chain;
    uint16_t spare;
    uint16_t comment;
    uint32_t put_away;
};

struct FileFinderInfo {
    uint32_t type;     // four characters, first in the high byte
    uint32_t creator;  // likewise
    uint16_t finder_flags;
    MacPoint location;
    uint16_t folder;
};

struct FileExtFinderInfo {
    uint16_t icon_id;
    uint16_t spare[4];
    uint16_t comment;
    uint32_t put_away;
};

struct DirectoryRecord {
    uint16_t flags;
    uint16_t valence;
    uint32_t dir_id;
    uint32_t create_date;
    uint32_t modify_date;
    uint32_t backup_date;
    DirFinderInfo finder_info;
    DirExtFinderInfo ext_finder_info;
    uint32_t reserved[4];
};

struct FileRecord {
    uint8_t flags;
    uint8_t file_type;
    FileFinderInfo finder_info;
    uint32_t file_id;
    uint16_t data_start_block;  // filStBlk: not used; written as 0
    uint32_t data_logical_eof;
    uint32_t data_physical_eof;
    uint16_t rsrc_start_block;  // filRStBlk: likewise
    uint32_t rsrc_logical_eof;
    uint32_t rsrc_physical_eof;
    uint32_t create_date;
    uint32_t modify_date;
    uint32_t backup_date;
    FileExtFinderInfo ext_finder_info;
    uint16_t clump_size;
    ExtDataRec data_extents;
    ExtDataRec rsrc_extents;
    uint32_t reserved;
};

struct ThreadRecord {
    uint32_t reserved[2];
    uint32_t parent_id;
    CatalogName name;
};

struct CatalogRecord {
    int8_t record_type;
    uint8_t reserved;
    union {
        DirectoryRecord dir;
        FileRecord file;
        ThreadRecord thread;
    };
};

// Sets key_length by the name's length (6 + n, or 7 + n for even n),
// reserved 0, the parent and the name (its first 31 bytes at most).
void build_catalog_key(CatalogKey* key, uint32_t parent_id, std::string_view name);
void build_extent_key(ExtentKey* key, int fork_type, uint32_t file_id, uint32_t start_block);

// out holds CATALOG_KEY_BUFFER bytes; *length (if given) = the key's size,
// (key_length + 2) rounded down to even.
void pack_catalog_key(const CatalogKey* key, unsigned char* out, unsigned* length);
// Reads no byte beyond the key's own length byte + key_length; a name
// length that does not fit the key reads as the empty name.
void unpack_catalog_key(const unsigned char* in, CatalogKey* key);
// out holds EXTENT_KEY_SIZE bytes; *length (if given) = 8.
void pack_extent_key(const ExtentKey* key, unsigned char* out, unsigned* length);
void unpack_extent_key(const unsigned char* in, ExtentKey* key);

// The key orders: negative, zero or positive as the first key sorts before,
// equal to or after the second. Both keys are in on-disk form.
int compare_catalog_keys(const unsigned char* a, const unsigned char* b);
int compare_extent_keys(const unsigned char* a, const unsigned char* b);

// Offset of a leaf record's data from its first byte (its key length byte).
inline unsigned record_data_offset(const unsigned char* record) {
    return (record[0] + 2u) & ~1u;
}

// Bytes the data of a catalog record of this type occupies (2 for a type
// with nothing after the header).
unsigned catalog_record_size(int record_type);

// Bytes of a leaf record's data (available of them there) that must be
// there to read it: the whole record, but a thread only up to the end of
// its name, since other writers store no more of it.
unsigned catalog_record_minimum(const unsigned char* data, unsigned available);

// Writes the data for rec's type and adds its size to *length (if given).
void pack_catalog_record(const CatalogRecord* rec, unsigned char* out, unsigned* length);
// Reads the header and the fields of its type; the caller guarantees that
// catalog_record_size(in[0]) bytes are there (the B*-tree checks leaf
// records when it reads a node; a short thread is read from a copy).
void unpack_catalog_record(const unsigned char* in, CatalogRecord* rec);
// The 32 bytes of Finder information of a directory or file record (DInfo
// and DXInfo, or FInfo and FXInfo) as laid out in the record; other types
// write zeros and read nothing.
constexpr int FINDER_INFO_SIZE = 32;
void pack_finder_info(const CatalogRecord* rec, unsigned char* out);
void unpack_finder_info(const unsigned char* in, CatalogRecord* rec);
void pack_extent_record(const ExtDataRec* rec, unsigned char* out, unsigned* length);
void unpack_extent_record(const unsigned char* in, ExtDataRec* rec);

}  // namespace quivane
