// The conversions between catalog records and the DirEntry the public
// calls report entries through.
#include "hfs/catalog/entry_record.h"

#include <cstring>

#include "hfs/format/volume_format.h"
#include "util/codec.h"

namespace quivane {

namespace {

// Needs five bytes at out: the four of value and a zero, so the result can be used as a C string.
void four_chars(char* out, uint32_t value) {
    put_long(reinterpret_cast<unsigned char*>(out), value);
    out[4] = '\0';
}

// Takes exactly four bytes and does not stop at a zero, unlike four_char_code in file.cpp, so in
// must have four readable bytes even for a shorter text.
uint32_t from_four_chars(const char* in) {
    return static_cast<uint32_t>(get_long(reinterpret_cast<const unsigned char*>(in)));
}

}  // namespace

void entry_from_record(uint32_t parent_id, const CatalogName& name, const CatalogRecord* rec,
                       DirEntry* ent) {
    // Clearing first gives the name its terminating zero and leaves zero in what the record's kind
    // does not supply, such as the fork sizes of a directory or the valence of a file.
    std::memset(ent, 0, sizeof *ent);
    std::string_view whole = name.view();
    std::memcpy(ent->name, whole.data(), whole.size());
    // The length is kept apart from the text, so a name containing a zero byte is still measured
    // whole.
    ent->namelen = static_cast<uint8_t>(whole.size());
    ent->parid = parent_id;
    if (rec->cdrType == CATALOG_DIRECTORY) {
        const DirectoryRecord& d = rec->dir;
        ent->flags = ENTRY_DIRECTORY;
        ent->cnid = d.dirDirID;
        ent->crdate = host_time_from_mac(d.dirCrDat);
        ent->mddate = host_time_from_mac(d.dirMdDat);
        ent->bkdate = host_time_from_mac(d.dirBkDat);
        ent->fdflags = d.dirUsrInfo.frFlags;
        ent->fdlocation.v = d.dirUsrInfo.frLocation.v;
        ent->fdlocation.h = d.dirUsrInfo.frLocation.h;
        ent->valence = d.dirVal;
        ent->rect.top = d.dirUsrInfo.frRect.top;
        ent->rect.left = d.dirUsrInfo.frRect.left;
        ent->rect.bottom = d.dirUsrInfo.frRect.bottom;
        ent->rect.right = d.dirUsrInfo.frRect.right;
    } else if (rec->cdrType == CATALOG_FILE) {
        const FileRecord& f = rec->file;
        // Of the file's flag bits only the lock is reported here.
        ent->flags = (f.filFlags & FILE_LOCKED) ? ENTRY_LOCKED : 0;
        ent->cnid = f.filFlNum;
        ent->crdate = host_time_from_mac(f.filCrDat);
        ent->mddate = host_time_from_mac(f.filMdDat);
        ent->bkdate = host_time_from_mac(f.filBkDat);
        ent->fdflags = f.filUsrWds.fdFlags;
        ent->fdlocation.v = f.filUsrWds.fdLocation.v;
        ent->fdlocation.h = f.filUsrWds.fdLocation.h;
        // These are the logical lengths of the two forks, not the space allocated to them.
        ent->dsize = f.filLgLen;
        ent->rsize = f.filRLgLen;
        four_chars(ent->type, f.filUsrWds.fdType);
        four_chars(ent->creator, f.filUsrWds.fdCreator);
    }
    // The packer gets only a pointer, so the size of the array is checked at compile time.
    static_assert(sizeof ent->finder_info == FINDER_INFO_SIZE);
    pack_finder_info(rec, ent->finder_info);
}

// Edits rec in memory only; vl_fsetattr then sets FILE_UPDATE_CATREC to mark the record as
// changed.
void record_from_entry(CatalogRecord* rec, const DirEntry* ent) {
    // This goes first so that, wherever the packed Finder info overlaps the separate fields, the
    // assignments below win. In the other order, an old finder_info would undo a caller's change
    // to fdflags.
    unpack_finder_info(ent->finder_info, rec);
    // The kind comes from rec, which must already hold a record; ENTRY_DIRECTORY in ent is not
    // consulted.
    if (rec->cdrType == CATALOG_DIRECTORY) {
        DirectoryRecord& d = rec->dir;
        d.dirCrDat = mac_time_from_host(ent->crdate);
        d.dirMdDat = mac_time_from_host(ent->mddate);
        d.dirBkDat = mac_time_from_host(ent->bkdate);
        d.dirUsrInfo.frFlags = ent->fdflags;
        d.dirUsrInfo.frLocation.v = ent->fdlocation.v;
        d.dirUsrInfo.frLocation.h = ent->fdlocation.h;
        d.dirUsrInfo.frRect.top = ent->rect.top;
        d.dirUsrInfo.frRect.left = ent->rect.left;
        d.dirUsrInfo.frRect.bottom = ent->rect.bottom;
        d.dirUsrInfo.frRect.right = ent->rect.right;
    } else if (rec->cdrType == CATALOG_FILE) {
        FileRecord& f = rec->file;
        // Only the lock bit changes and the other bits of filFlags stay. vl_write and vl_truncate
        // test this same bit.
        if (ent->flags & ENTRY_LOCKED) {
            f.filFlags |= FILE_LOCKED;
        } else {
            f.filFlags &= static_cast<uint8_t>(~FILE_LOCKED);
        }
        f.filCrDat = mac_time_from_host(ent->crdate);
        f.filMdDat = mac_time_from_host(ent->mddate);
        f.filBkDat = mac_time_from_host(ent->bkdate);
        f.filUsrWds.fdFlags = ent->fdflags;
        f.filUsrWds.fdLocation.v = ent->fdlocation.v;
        f.filUsrWds.fdLocation.h = ent->fdlocation.h;
        f.filUsrWds.fdType = from_four_chars(ent->type);
        f.filUsrWds.fdCreator = from_four_chars(ent->creator);
    }
}
}  // namespace quivane
