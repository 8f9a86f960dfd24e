// Catalog and extents keys and records: on-disk layouts, converters, orders.
//
// Catalog key (8 to 38 bytes, even):
//   0  1  ckrKeyLen    6 + n, plus 1 when n is even (the pad counts)
//   1  1  ckrResrv1
//   2  4  ckrParID     thread keys: the node's own id
//   6  1  ckrCName     length n, 0 to 31
//   7  n               Macintosh Roman, n bytes: a NUL among them is part
//                      of the name (other writers may store one)
//   7+n 0/1 pad        zero when n is even
//
// Extents key (8 bytes):
//   0 1 xkrKeyLen (7)   1 1 xkrFkType   2 4 xkrFNum   6 2 xkrFABN
//
// A leaf record's data starts at (key length + 2) rounded down to even.
//
// Extent record (12 bytes): three (xdrStABN, xdrNumABlks) pairs of words.
//
// Catalog record data, all begin with cdrType (1) and cdrResrv2 (1):
//   directory (type 1, 70 bytes)
//     2 dirFlags  4 dirVal  6 dirDirID  10 dirCrDat  14 dirMdDat
//     18 dirBkDat  22 dirUsrInfo (DInfo): frRect top,left,bottom,right
//     30 frFlags  32 frLocation v,h  36 frView  38 dirFndrInfo (DXInfo):
//     frScroll v,h  42 frOpenChain  46 frUnused  48 frComment
//     50 frPutAway  54 dirResrv (4 longs)
//   file (type 2, 102 bytes)
//     2 filFlags (1)  3 filTyp (1)  4 filUsrWds (FInfo): fdType
//     8 fdCreator  12 fdFlags  14 fdLocation v,h  18 fdFldr  20 filFlNum
//     24 filStBlk (0)  26 filLgLen  30 filPyLen  34 filRStBlk (0)
//     36 filRLgLen  40 filRPyLen  44 filCrDat  48 filMdDat  52 filBkDat
//     56 filFndrInfo (FXInfo): fdIconID  58 fdUnused (4 words)
//     66 fdComment  68 fdPutAway  72 filClpSize  74 filExtRec (12)
//     86 filRExtRec (12)  98 filResrv (4)
//   directory thread (type 3) and file thread (type 4), 46 bytes
//     2 thdResrv (2 longs)  10 thdParID  14 thdCName (length byte, 31,
//     zeros) (other writers may end the record after the name's used part)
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
    key->ckrCName = catalog_name(name);
    unsigned n = key->ckrCName.length;
    key->ckrKeyLen = static_cast<uint8_t>(n % 2 ? 6 + n : 7 + n);
    key->ckrResrv1 = 0;
    key->ckrParID = parent_id;
}

void build_extent_key(ExtentKey* key, int fork_type, uint32_t file_id, uint32_t start_block) {
    key->xkrKeyLen = EXTENT_KEY_LENGTH;
    key->xkrFkType = static_cast<uint8_t>(fork_type);
    key->xkrFNum = file_id;
    key->xkrFABN = static_cast<uint16_t>(start_block);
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
    store_byte(&p, key->ckrKeyLen);
    store_byte(&p, key->ckrResrv1);
    store_long(&p, key->ckrParID);
    store_name(&p, key->ckrCName);
    if (length) *length = (key->ckrKeyLen + 2u) & ~1u;
}

void unpack_catalog_key(const unsigned char* in, CatalogKey* key) {
    // Decode from a bounded copy so that a damaged name length never reads
    // past the key.
    unsigned char buf[CATALOG_KEY_BUFFER] = {};
    unsigned size = in[0] + 1u < sizeof buf ? in[0] + 1u : sizeof buf;
    memcpy(buf, in, size);
    if (size < 7 || buf[6] > size - 7) buf[6] = 0;
    const unsigned char* p = buf;
    fetch_byte(&p, &key->ckrKeyLen);
    fetch_byte(&p, &key->ckrResrv1);
    fetch_long(&p, &key->ckrParID);
    fetch_name(&p, &key->ckrCName);
}

void pack_extent_key(const ExtentKey* key, unsigned char* out, unsigned* length) {
    unsigned char* p = out;
    store_byte(&p, key->xkrKeyLen);
    store_byte(&p, key->xkrFkType);
    store_long(&p, key->xkrFNum);
    store_word(&p, key->xkrFABN);
    if (length) *length = EXTENT_KEY_SIZE;
}

void unpack_extent_key(const unsigned char* in, ExtentKey* key) {
    const unsigned char* p = in;
    fetch_byte(&p, &key->xkrKeyLen);
    fetch_byte(&p, &key->xkrFkType);
    fetch_long(&p, &key->xkrFNum);
    fetch_word(&p, &key->xkrFABN);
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
    if (ka.xkrFNum != kb.xkrFNum) return compare_ids(ka.xkrFNum, kb.xkrFNum);
    if (ka.xkrFkType != kb.xkrFkType) return ka.xkrFkType - kb.xkrFkType;
    return ka.xkrFABN - kb.xkrFABN;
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
    const DirFinderInfo& fi = d.dirUsrInfo;
    store_word(p, static_cast<uint16_t>(fi.frRect.top));
    store_word(p, static_cast<uint16_t>(fi.frRect.left));
    store_word(p, static_cast<uint16_t>(fi.frRect.bottom));
    store_word(p, static_cast<uint16_t>(fi.frRect.right));
    store_word(p, fi.frFlags);
    store_point(p, fi.frLocation);
    store_word(p, fi.frView);
    const DirExtFinderInfo& xi = d.dirFndrInfo;
    store_point(p, xi.frScroll);
    store_long(p, xi.frOpenChain);
    store_word(p, xi.frUnused);
    store_word(p, xi.frComment);
    store_long(p, xi.frPutAway);
}

void fetch_dir_finder_info(const unsigned char** p, DirectoryRecord& d) {
    DirFinderInfo& fi = d.dirUsrInfo;
    fetch_word(p, &fi.frRect.top);
    fetch_word(p, &fi.frRect.left);
    fetch_word(p, &fi.frRect.bottom);
    fetch_word(p, &fi.frRect.right);
    fetch_word(p, &fi.frFlags);
    fetch_point(p, fi.frLocation);
    fetch_word(p, &fi.frView);
    DirExtFinderInfo& xi = d.dirFndrInfo;
    fetch_point(p, xi.frScroll);
    fetch_long(p, &xi.frOpenChain);
    fetch_word(p, &xi.frUnused);
    fetch_word(p, &xi.frComment);
    fetch_long(p, &xi.frPutAway);
}

// FInfo, 16 bytes at offset 4 of a file record.
void store_file_finder_info(unsigned char** p, const FileFinderInfo& fi) {
    store_long(p, fi.fdType);
    store_long(p, fi.fdCreator);
    store_word(p, fi.fdFlags);
    store_point(p, fi.fdLocation);
    store_word(p, fi.fdFldr);
}

void fetch_file_finder_info(const unsigned char** p, FileFinderInfo& fi) {
    fetch_long(p, &fi.fdType);
    fetch_long(p, &fi.fdCreator);
    fetch_word(p, &fi.fdFlags);
    fetch_point(p, fi.fdLocation);
    fetch_word(p, &fi.fdFldr);
}

// FXInfo, 16 bytes at offset 56 of a file record.
void store_file_ext_finder_info(unsigned char** p, const FileExtFinderInfo& xi) {
    store_word(p, xi.fdIconID);
    for (uint16_t s : xi.fdUnused) store_word(p, s);
    store_word(p, xi.fdComment);
    store_long(p, xi.fdPutAway);
}

void fetch_file_ext_finder_info(const unsigned char** p, FileExtFinderInfo& xi) {
    fetch_word(p, &xi.fdIconID);
    for (uint16_t& s : xi.fdUnused) fetch_word(p, &s);
    fetch_word(p, &xi.fdComment);
    fetch_long(p, &xi.fdPutAway);
}

void pack_directory(const DirectoryRecord& d, unsigned char** p) {
    store_word(p, d.dirFlags);
    store_word(p, d.dirVal);
    store_long(p, d.dirDirID);
    store_long(p, d.dirCrDat);
    store_long(p, d.dirMdDat);
    store_long(p, d.dirBkDat);
    store_dir_finder_info(p, d);
    for (uint32_t r : d.dirResrv) store_long(p, r);
}

void unpack_directory(const unsigned char** p, DirectoryRecord& d) {
    fetch_word(p, &d.dirFlags);
    fetch_word(p, &d.dirVal);
    fetch_long(p, &d.dirDirID);
    fetch_long(p, &d.dirCrDat);
    fetch_long(p, &d.dirMdDat);
    fetch_long(p, &d.dirBkDat);
    fetch_dir_finder_info(p, d);
    for (uint32_t& r : d.dirResrv) fetch_long(p, &r);
}

void pack_file(const FileRecord& f, unsigned char** p) {
    store_byte(p, f.filFlags);
    store_byte(p, f.filTyp);
    store_file_finder_info(p, f.filUsrWds);
    store_long(p, f.filFlNum);
    store_word(p, 0);  // filStBlk: unused, and Apple's checker requires 0
    store_long(p, f.filLgLen);
    store_long(p, f.filPyLen);
    store_word(p, 0);  // filRStBlk: likewise
    store_long(p, f.filRLgLen);
    store_long(p, f.filRPyLen);
    store_long(p, f.filCrDat);
    store_long(p, f.filMdDat);
    store_long(p, f.filBkDat);
    store_file_ext_finder_info(p, f.filFndrInfo);
    store_word(p, f.filClpSize);
    store_extents(p, f.filExtRec);
    store_extents(p, f.filRExtRec);
    store_long(p, f.filResrv);
}

void unpack_file(const unsigned char** p, FileRecord& f) {
    fetch_byte(p, &f.filFlags);
    fetch_byte(p, &f.filTyp);
    fetch_file_finder_info(p, f.filUsrWds);
    fetch_long(p, &f.filFlNum);
    fetch_word(p, &f.filStBlk);
    fetch_long(p, &f.filLgLen);
    fetch_long(p, &f.filPyLen);
    fetch_word(p, &f.filRStBlk);
    fetch_long(p, &f.filRLgLen);
    fetch_long(p, &f.filRPyLen);
    fetch_long(p, &f.filCrDat);
    fetch_long(p, &f.filMdDat);
    fetch_long(p, &f.filBkDat);
    fetch_file_ext_finder_info(p, f.filFndrInfo);
    fetch_word(p, &f.filClpSize);
    fetch_extents(p, f.filExtRec);
    fetch_extents(p, f.filRExtRec);
    fetch_long(p, &f.filResrv);
}

void pack_thread(const ThreadRecord& t, unsigned char** p) {
    store_long(p, t.thdResrv[0]);
    store_long(p, t.thdResrv[1]);
    store_long(p, t.thdParID);
    store_name(p, t.thdCName);
}

void unpack_thread(const unsigned char** p, ThreadRecord& t) {
    fetch_long(p, &t.thdResrv[0]);
    fetch_long(p, &t.thdResrv[1]);
    fetch_long(p, &t.thdParID);
    fetch_name(p, &t.thdCName);
}

}  // namespace

void pack_catalog_record(const CatalogRecord* rec, unsigned char* out, unsigned* length) {
    unsigned char* p = out;
    store_byte(&p, static_cast<uint8_t>(rec->cdrType));
    store_byte(&p, rec->cdrResrv2);
    switch (rec->cdrType) {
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
    fetch_byte(&p, &rec->cdrType);
    fetch_byte(&p, &rec->cdrResrv2);
    switch (rec->cdrType) {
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
    if (rec->cdrType == CATALOG_DIRECTORY) {
        store_dir_finder_info(&p, rec->dir);
    } else if (rec->cdrType == CATALOG_FILE) {
        store_file_finder_info(&p, rec->file.filUsrWds);
        store_file_ext_finder_info(&p, rec->file.filFndrInfo);
    }
}

void unpack_finder_info(const unsigned char* in, CatalogRecord* rec) {
    const unsigned char* p = in;
    if (rec->cdrType == CATALOG_DIRECTORY) {
        fetch_dir_finder_info(&p, rec->dir);
    } else if (rec->cdrType == CATALOG_FILE) {
        fetch_file_finder_info(&p, rec->file.filUsrWds);
        fetch_file_ext_finder_info(&p, rec->file.filFndrInfo);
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
