// Catalog and extents keys and records: on-disk layouts, converters, orders.
//
// Catalog key (8 to 38 bytes, even):
//   0  1  key_length   6 + n, plus 1 when n is even (the pad counts)
//   1  1  reserved
//   2  4  parent_id    thread keys: the node's own id
//   6  1  name length  n, 0 to 31
//   7  n  name         Macintosh Roman, n bytes: a NUL among them is part
//                      of the name (other writers may store one)
//   7+n 0/1 pad        zero when n is even
//
// Extents key (8 bytes):
//   0 1 key_length (7)   1 1 fork_type   2 4 file_id   6 2 start_block
//
// A leaf record's data starts at (key_length + 2) rounded down to even.
//
// Extent record (12 bytes): three (xdrStABN, xdrNumABlks) pairs of words.
//
// Catalog record data, all begin with record_type (1) and reserved (1):
//   directory (type 1, 70 bytes)
//     2 flags  4 valence  6 dir_id  10 create_date  14 modify_date
//     18 backup_date  22 rect top,left,bottom,right  30 finder_flags
//     32 location v,h  36 view  38 scroll v,h  42 open_chain  46 spare
//     48 comment  50 put_away  54 reserved (4 longs)
//   file (type 2, 102 bytes)
//     2 flags (1)  3 file_type (1)  4 type  8 creator  12 finder_flags
//     14 location v,h  18 folder  20 file_id  24 data_start_block (0)
//     26 data_logical_eof  30 data_physical_eof  34 rsrc_start_block (0)
//     36 rsrc_logical_eof  40 rsrc_physical_eof  44 create_date
//     48 modify_date  52 backup_date  56 icon_id  58 spare (4 words)
//     66 comment  68 put_away  72 clump_size  74 data_extents (12)
//     86 rsrc_extents (12)  98 reserved (4)
//   directory thread (type 3) and file thread (type 4), 46 bytes
//     2 reserved (2 longs)  10 parent_id  14 name (length byte, 31, zeros)
//     (other writers may end the record after the name's used part)
//   any other type: the 2 header bytes only.
#include "hfs/format/records.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "util/codec.h"

namespace quivane {

CatalogName catalog_name(std::string_view name) {
    CatalogName out{};
    out.length = static_cast<uint8_t>(std::min(name.size(), size_t{31}));
    memcpy(out.text, name.data(), out.length);
    return out;
}

void build_catalog_key(CatalogKey* key, uint32_t parent_id, std::string_view name) {
    key->name = catalog_name(name);
    unsigned n = key->name.length;
    key->key_length = static_cast<uint8_t>(n % 2 ? 6 + n : 7 + n);
    key->reserved = 0;
    key->parent_id = parent_id;
}

void build_extent_key(ExtentKey* key, int fork_type, uint32_t file_id, uint32_t start_block) {
    key->key_length = EXTENT_KEY_LENGTH;
    key->fork_type = static_cast<uint8_t>(fork_type);
    key->file_id = file_id;
    key->start_block = static_cast<uint16_t>(start_block);
}

namespace {

// A name field of 32 bytes: the length byte, the name, zeros. As a Pascal
// string of that width reads, a length of 0 or above 31 reads as the empty
// name; the bytes are taken as they are, a NUL among them.
void store_name(unsigned char** p, const CatalogName& name) {
    unsigned n = name.length <= 31 ? name.length : 0;
    store_byte(p, n);
    memcpy(*p, name.text, n);
    memset(*p + n, 0, 31 - n);
    *p += 31;
}

void fetch_name(const unsigned char** p, CatalogName* name) {
    *name = CatalogName{};
    unsigned n = **p;
    if (n <= 31) {
        name->length = static_cast<uint8_t>(n);
        memcpy(name->text, *p + 1, n);
    }
    *p += 32;
}

}  // namespace

void pack_catalog_key(const CatalogKey* key, unsigned char* out, unsigned* length) {
    unsigned char* p = out;
    store_byte(&p, key->key_length);
    store_byte(&p, key->reserved);
    store_long(&p, key->parent_id);
    store_name(&p, key->name);
    if (length) *length = (key->key_length + 2u) & ~1u;
}

void unpack_catalog_key(const unsigned char* in, CatalogKey* key) {
    // Decode from a bounded copy so that a damaged name length never reads
    // past the key.
    unsigned char buf[CATALOG_KEY_BUFFER] = {};
    unsigned size = in[0] + 1u < sizeof buf ? in[0] + 1u : sizeof buf;
    memcpy(buf, in, size);
    if (size < 7 || buf[6] > size - 7) buf[6] = 0;
    const unsigned char* p = buf;
    fetch_byte(&p, &key->key_length);
    fetch_byte(&p, &key->reserved);
    fetch_long(&p, &key->parent_id);
    fetch_name(&p, &key->name);
}

void pack_extent_key(const ExtentKey* key, unsigned char* out, unsigned* length) {
    unsigned char* p = out;
    store_byte(&p, key->key_length);
    store_byte(&p, key->fork_type);
    store_long(&p, key->file_id);
    store_word(&p, key->start_block);
    if (length) *length = EXTENT_KEY_SIZE;
}

void unpack_extent_key(const unsigned char* in, ExtentKey* key) {
    const unsigned char* p = in;
    fetch_byte(&p, &key->key_length);
    fetch_byte(&p, &key->fork_type);
    fetch_long(&p, &key->file_id);
    fetch_word(&p, &key->start_block);
}

namespace {

// Ids are unsigned 32-bit: their difference would wrap for ids 2^31 apart.
int compare_ids(uint32_t a, uint32_t b) {
    return a < b ? -1 : 1;
}

// The parts of a packed catalog key the order looks at, read in place as
// unpack_catalog_key reads them: the bytes past the key (or past
// CATALOG_KEY_BUFFER) count as zeros, a name length running past the key
// makes the name empty, and the name is all the bytes its length counts, a
// NUL among them. A search compares keys many times: copying them out first
// was its largest cost.
constexpr unsigned KEY_NAME_AT = 7;

unsigned key_size(const unsigned char* in) {
    return std::min(in[0] + 1u, unsigned{CATALOG_KEY_BUFFER});
}

uint32_t key_parent_id(const unsigned char* in) {
    unsigned size = key_size(in);
    if (size >= KEY_NAME_AT) return static_cast<uint32_t>(get_long(in + 2));
    unsigned char buf[KEY_NAME_AT - 1] = {};
    memcpy(buf, in, size);
    return static_cast<uint32_t>(get_long(buf + 2));
}

std::string_view key_name(const unsigned char* in) {
    unsigned size = key_size(in);
    if (size < KEY_NAME_AT) return {};
    unsigned n = in[KEY_NAME_AT - 1];
    if (n > size - KEY_NAME_AT) n = 0;
    return {reinterpret_cast<const char*>(in + KEY_NAME_AT), n};
}

}  // namespace

int compare_catalog_keys(const unsigned char* a, const unsigned char* b) {
    uint32_t pa = key_parent_id(a), pb = key_parent_id(b);
    if (pa != pb) return compare_ids(pa, pb);
    return mac_name_compare(key_name(a), key_name(b));
}

int compare_extent_keys(const unsigned char* a, const unsigned char* b) {
    ExtentKey ka, kb;
    unpack_extent_key(a, &ka);
    unpack_extent_key(b, &kb);
    if (ka.file_id != kb.file_id) return compare_ids(ka.file_id, kb.file_id);
    if (ka.fork_type != kb.fork_type) return ka.fork_type - kb.fork_type;
    return ka.start_block - kb.start_block;
}

unsigned catalog_record_size(int record_type) {
    switch (record_type) {
        case CATALOG_DIRECTORY:
            return 70;
        case CATALOG_FILE:
            return 102;
        case CATALOG_DIRECTORY_THREAD:
        case CATALOG_FILE_THREAD:
            return 46;
        default:
            return 2;
    }
}

unsigned catalog_record_minimum(const unsigned char* data, unsigned available) {
    int type = static_cast<int8_t>(data[0]);
    unsigned whole = catalog_record_size(type);
    if (type != CATALOG_DIRECTORY_THREAD && type != CATALOG_FILE_THREAD) return whole;
    constexpr unsigned NAME_AT = 14;
    if (available <= NAME_AT) return NAME_AT + 1;
    return std::min(NAME_AT + 1 + data[NAME_AT], whole);
}

namespace {

void store_extents(unsigned char** p, const ExtDataRec& rec) {
    for (const ExtDescriptor& d : rec) {
        store_word(p, d.xdrStABN);
        store_word(p, d.xdrNumABlks);
    }
}

void fetch_extents(const unsigned char** p, ExtDataRec& rec) {
    for (ExtDescriptor& d : rec) {
        fetch_word(p, &d.xdrStABN);
        fetch_word(p, &d.xdrNumABlks);
    }
}

void store_point(unsigned char** p, const MacPoint& pt) {
    store_word(p, static_cast<uint16_t>(pt.v));
    store_word(p, static_cast<uint16_t>(pt.h));
}

void fetch_point(const unsigned char** p, MacPoint& pt) {
    fetch_word(p, &pt.v);
    fetch_word(p, &pt.h);
}

// DInfo and DXInfo, 32 bytes at offset 22 of a directory record.
void store_dir_finder_info(unsigned char** p, const DirectoryRecord& d) {
    const DirFinderInfo& fi = d.finder_info;
    store_word(p, static_cast<uint16_t>(fi.rect.top));
    store_word(p, static_cast<uint16_t>(fi.rect.left));
    store_word(p, static_cast<uint16_t>(fi.rect.bottom));
    store_word(p, static_cast<uint16_t>(fi.rect.right));
    store_word(p, fi.finder_flags);
    store_point(p, fi.location);
    store_word(p, fi.view);
    const DirExtFinderInfo& xi = d.ext_finder_info;
    store_point(p, xi.scroll);
    store_long(p, xi.open_chain);
    store_word(p, xi.spare);
    store_word(p, xi.comment);
    store_long(p, xi.put_away);
}

void fetch_dir_finder_info(const unsigned char** p, DirectoryRecord& d) {
    DirFinderInfo& fi = d.finder_info;
    fetch_word(p, &fi.rect.top);
    fetch_word(p, &fi.rect.left);
    fetch_word(p, &fi.rect.bottom);
    fetch_word(p, &fi.rect.right);
    fetch_word(p, &fi.finder_flags);
    fetch_point(p, fi.location);
    fetch_word(p, &fi.view);
    DirExtFinderInfo& xi = d.ext_finder_info;
    fetch_point(p, xi.scroll);
    fetch_long(p, &xi.open_chain);
    fetch_word(p, &xi.spare);
    fetch_word(p, &xi.comment);
    fetch_long(p, &xi.put_away);
}

// FInfo, 16 bytes at offset 4 of a file record.
void store_file_finder_info(unsigned char** p, const FileFinderInfo& fi) {
    store_long(p, fi.type);
    store_long(p, fi.creator);
    store_word(p, fi.finder_flags);
    store_point(p, fi.location);
    store_word(p, fi.folder);
}

void fetch_file_finder_info(const unsigned char** p, FileFinderInfo& fi) {
    fetch_long(p, &fi.type);
    fetch_long(p, &fi.creator);
    fetch_word(p, &fi.finder_flags);
    fetch_point(p, fi.location);
    fetch_word(p, &fi.folder);
}

// FXInfo, 16 bytes at offset 56 of a file record.
void store_file_ext_finder_info(unsigned char** p, const FileExtFinderInfo& xi) {
    store_word(p, xi.icon_id);
    for (uint16_t s : xi.spare) store_word(p, s);
    store_word(p, xi.comment);
    store_long(p, xi.put_away);
}

void fetch_file_ext_finder_info(const unsigned char** p, FileExtFinderInfo& xi) {
    fetch_word(p, &xi.icon_id);
    for (uint16_t& s : xi.spare) fetch_word(p, &s);
    fetch_word(p, &xi.comment);
    fetch_long(p, &xi.put_away);
}

void pack_directory(const DirectoryRecord& d, unsigned char** p) {
    store_word(p, d.flags);
    store_word(p, d.valence);
    store_long(p, d.dir_id);
    store_long(p, d.create_date);
    store_long(p, d.modify_date);
    store_long(p, d.backup_date);
    store_dir_finder_info(p, d);
    for (uint32_t r : d.reserved) store_long(p, r);
}

void unpack_directory(const unsigned char** p, DirectoryRecord& d) {
    fetch_word(p, &d.flags);
    fetch_word(p, &d.valence);
    fetch_long(p, &d.dir_id);
    fetch_long(p, &d.create_date);
    fetch_long(p, &d.modify_date);
    fetch_long(p, &d.backup_date);
    fetch_dir_finder_info(p, d);
    for (uint32_t& r : d.reserved) fetch_long(p, &r);
}

void pack_file(const FileRecord& f, unsigned char** p) {
    store_byte(p, f.flags);
    store_byte(p, f.file_type);
    store_file_finder_info(p, f.finder_info);
    store_long(p, f.file_id);
    store_word(p, 0);  // filStBlk: unused, and Apple's checker requires 0
    store_long(p, f.data_logical_eof);
    store_long(p, f.data_physical_eof);
    store_word(p, 0);  // filRStBlk: likewise
    store_long(p, f.rsrc_logical_eof);
    store_long(p, f.rsrc_physical_eof);
    store_long(p, f.create_date);
    store_long(p, f.modify_date);
    store_long(p, f.backup_date);
    store_file_ext_finder_info(p, f.ext_finder_info);
    store_word(p, f.clump_size);
    store_extents(p, f.data_extents);
    store_extents(p, f.rsrc_extents);
    store_long(p, f.reserved);
}

void unpack_file(const unsigned char** p, FileRecord& f) {
    fetch_byte(p, &f.flags);
    fetch_byte(p, &f.file_type);
    fetch_file_finder_info(p, f.finder_info);
    fetch_long(p, &f.file_id);
    fetch_word(p, &f.data_start_block);
    fetch_long(p, &f.data_logical_eof);
    fetch_long(p, &f.data_physical_eof);
    fetch_word(p, &f.rsrc_start_block);
    fetch_long(p, &f.rsrc_logical_eof);
    fetch_long(p, &f.rsrc_physical_eof);
    fetch_long(p, &f.create_date);
    fetch_long(p, &f.modify_date);
    fetch_long(p, &f.backup_date);
    fetch_file_ext_finder_info(p, f.ext_finder_info);
    fetch_word(p, &f.clump_size);
    fetch_extents(p, f.data_extents);
    fetch_extents(p, f.rsrc_extents);
    fetch_long(p, &f.reserved);
}

void pack_thread(const ThreadRecord& t, unsigned char** p) {
    store_long(p, t.reserved[0]);
    store_long(p, t.reserved[1]);
    store_long(p, t.parent_id);
    store_name(p, t.name);
}

void unpack_thread(const unsigned char** p, ThreadRecord& t) {
    fetch_long(p, &t.reserved[0]);
    fetch_long(p, &t.reserved[1]);
    fetch_long(p, &t.parent_id);
    fetch_name(p, &t.name);
}

}  // namespace

void pack_catalog_record(const CatalogRecord* rec, unsigned char* out, unsigned* length) {
    unsigned char* p = out;
    store_byte(&p, static_cast<uint8_t>(rec->record_type));
    store_byte(&p, rec->reserved);
    switch (rec->record_type) {
        case CATALOG_DIRECTORY:
            pack_directory(rec->dir, &p);
            break;
        case CATALOG_FILE:
            pack_file(rec->file, &p);
            break;
        case CATALOG_DIRECTORY_THREAD:
        case CATALOG_FILE_THREAD:
            pack_thread(rec->thread, &p);
            break;
        default:
            break;
    }
    if (length) *length += static_cast<unsigned>(p - out);
}

void unpack_catalog_record(const unsigned char* in, CatalogRecord* rec) {
    const unsigned char* p = in;
    fetch_byte(&p, &rec->record_type);
    fetch_byte(&p, &rec->reserved);
    switch (rec->record_type) {
        case CATALOG_DIRECTORY:
            unpack_directory(&p, rec->dir);
            break;
        case CATALOG_FILE:
            unpack_file(&p, rec->file);
            break;
        case CATALOG_DIRECTORY_THREAD:
        case CATALOG_FILE_THREAD:
            unpack_thread(&p, rec->thread);
            break;
        default:
            break;
    }
}

void pack_finder_info(const CatalogRecord* rec, unsigned char* out) {
    memset(out, 0, FINDER_INFO_SIZE);
    unsigned char* p = out;
    if (rec->record_type == CATALOG_DIRECTORY) {
        store_dir_finder_info(&p, rec->dir);
    } else if (rec->record_type == CATALOG_FILE) {
        store_file_finder_info(&p, rec->file.finder_info);
        store_file_ext_finder_info(&p, rec->file.ext_finder_info);
    }
}

void unpack_finder_info(const unsigned char* in, CatalogRecord* rec) {
    const unsigned char* p = in;
    if (rec->record_type == CATALOG_DIRECTORY) {
        fetch_dir_finder_info(&p, rec->dir);
    } else if (rec->record_type == CATALOG_FILE) {
        fetch_file_finder_info(&p, rec->file.finder_info);
        fetch_file_ext_finder_info(&p, rec->file.ext_finder_info);
    }
}

void pack_extent_record(const ExtDataRec* rec, unsigned char* out, unsigned* length) {
    unsigned char* p = out;
    store_extents(&p, *rec);
    if (length) *length += EXTENT_RECORD_SIZE;
}

void unpack_extent_record(const unsigned char* in, ExtDataRec* rec) {
    const unsigned char* p = in;
    fetch_extents(&p, *rec);
}

}  // namespace quivane
