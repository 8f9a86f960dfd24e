// Catalog and extents keys and records in memory, their fields named as
// Inside Macintosh names them, their converters to and from the on-disk
// form, and the two key orders of the B*-trees.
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

constexpr int CATALOG_KEY_MAX = 37;     // largest catalog ckrKeyLen
constexpr int CATALOG_KEY_BUFFER = 38;  // bytes a packed catalog key may need
constexpr int EXTENT_KEY_LENGTH = 7;    // every extents xkrKeyLen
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
    uint8_t ckrKeyLen;
    uint8_t ckrResrv1;
    uint32_t ckrParID;
    CatalogName ckrCName;
};

struct ExtentKey {
    uint8_t xkrKeyLen;
    uint8_t xkrFkType;  // 0x00 data, 0xFF resource
    uint32_t xkrFNum;
    uint16_t xkrFABN;
};

enum : int8_t {
    CATALOG_DIRECTORY = 1,
    CATALOG_FILE = 2,
    CATALOG_DIRECTORY_THREAD = 3,
    CATALOG_FILE_THREAD = 4,
};

constexpr uint8_t FILE_LOCKED = 0x01;            // bit of a file record's flags
constexpr uint8_t FILE_THREAD_EXISTS = 0x02;     // likewise: the file has a thread record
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

struct DirFinderInfo {  // DInfo
    MacRect frRect;
    uint16_t frFlags;
    MacPoint frLocation;
    uint16_t frView;
};

struct DirExtFinderInfo {  // DXInfo
    MacPoint frScroll;
    uint32_t frOpenChain;
    uint16_t frUnused;
    uint16_t frComment;
    uint32_t frPutAway;
};

struct FileFinderInfo {  // FInfo
    uint32_t fdType;     // four characters, first in the high byte
    uint32_t fdCreator;  // likewise
    uint16_t fdFlags;
    MacPoint fdLocation;
    uint16_t fdFldr;
};

struct FileExtFinderInfo {  // FXInfo
    uint16_t fdIconID;
    uint16_t fdUnused[4];
    uint16_t fdComment;
    uint32_t fdPutAway;
};

struct DirectoryRecord {
    uint16_t dirFlags;
    uint16_t dirVal;
    uint32_t dirDirID;
    uint32_t dirCrDat;
    uint32_t dirMdDat;
    uint32_t dirBkDat;
    DirFinderInfo dirUsrInfo;
    DirExtFinderInfo dirFndrInfo;
    uint32_t dirResrv[4];
};

struct FileRecord {
    uint8_t filFlags;
    uint8_t filTyp;
    FileFinderInfo filUsrWds;
    uint32_t filFlNum;
    uint16_t filStBlk;  // not used; written as 0
    uint32_t filLgLen;
    uint32_t filPyLen;
    uint16_t filRStBlk;  // likewise
    uint32_t filRLgLen;
    uint32_t filRPyLen;
    uint32_t filCrDat;
    uint32_t filMdDat;
    uint32_t filBkDat;
    FileExtFinderInfo filFndrInfo;
    uint16_t filClpSize;
    ExtDataRec filExtRec;
    ExtDataRec filRExtRec;
    uint32_t filResrv;
};

struct ThreadRecord {
    uint32_t thdResrv[2];
    uint32_t thdParID;
    CatalogName thdCName;
};

struct CatalogRecord {
    int8_t cdrType;
    uint8_t cdrResrv2;
    union {
        DirectoryRecord dir;
        FileRecord file;
        ThreadRecord thread;
    };
};

// Sets ckrKeyLen by the name's length (6 + n, or 7 + n for even n),
// ckrResrv1 0, the parent and the name (its first 31 bytes at most).
void build_catalog_key(CatalogKey* key, uint32_t parent_id, std::string_view name);
void build_extent_key(ExtentKey* key, int fork_type, uint32_t file_id, uint32_t start_block);

// out holds CATALOG_KEY_BUFFER bytes; *length (if given) = the key's size,
// (ckrKeyLen + 2) rounded down to even.
void pack_catalog_key(const CatalogKey* key, unsigned char* out, unsigned* length);
// Reads no byte beyond the key's own length byte + ckrKeyLen; a name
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
