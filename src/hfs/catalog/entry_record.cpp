// The conversions between catalog records and the DirEntry the public
// calls report entries through.
#include "hfs/catalog/entry_record.h"

#include <cstring>

#include "hfs/format/volume_format.h"
#include "util/codec.h"

namespace quivane {

namespace {

void four_chars(char* out, uint32_t value) {
    put_long(reinterpret_cast<unsigned char*>(out), value);
    out[4] = '\0';
}

uint32_t from_four_chars(const char* in) {
    return static_cast<uint32_t>(get_long(reinterpret_cast<const unsigned char*>(in)));
}

}  // namespace

void entry_from_record(uint32_t parent_id, const CatalogName& name, const CatalogRecord* rec,
                       DirEntry* ent) {
    std::memset(ent, 0, sizeof *ent);
    std::string_view whole = name.view();
    std::memcpy(ent->name, whole.data(), whole.size());
    ent->namelen = static_cast<uint8_t>(whole.size());
    ent->parid = parent_id;
    if (rec->record_type == CATALOG_DIRECTORY) {
        const DirectoryRecord& d = rec->dir;
        ent->flags = ENTRY_DIRECTORY;
        ent->cnid = d.dir_id;
        ent->crdate = host_time_from_mac(d.create_date);
        ent->mddate = host_time_from_mac(d.modify_date);
        ent->bkdate = host_time_from_mac(d.backup_date);
        ent->fdflags = d.finder_info.finder_flags;
        ent->fdlocation.v = d.finder_info.location.v;
        ent->fdlocation.h = d.finder_info.location.h;
        ent->valence = d.valence;
        ent->rect.top = d.finder_info.rect.top;
        ent->rect.left = d.finder_info.rect.left;
        ent->rect.bottom = d.finder_info.rect.bottom;
        ent->rect.right = d.finder_info.rect.right;
    } else if (rec->record_type == CATALOG_FILE) {
        const FileRecord& f = rec->file;
        ent->flags = (f.flags & FILE_LOCKED) ? ENTRY_LOCKED : 0;
        ent->cnid = f.file_id;
        ent->crdate = host_time_from_mac(f.create_date);
        ent->mddate = host_time_from_mac(f.modify_date);
        ent->bkdate = host_time_from_mac(f.backup_date);
        ent->fdflags = f.finder_info.finder_flags;
        ent->fdlocation.v = f.finder_info.location.v;
        ent->fdlocation.h = f.finder_info.location.h;
        ent->dsize = f.data_logical_eof;
        ent->rsize = f.rsrc_logical_eof;
        four_chars(ent->type, f.finder_info.type);
        four_chars(ent->creator, f.finder_info.creator);
    }
    static_assert(sizeof ent->finder_info == FINDER_INFO_SIZE);
    pack_finder_info(rec, ent->finder_info);
}

void record_from_entry(CatalogRecord* rec, const DirEntry* ent) {
    unpack_finder_info(ent->finder_info, rec);
    if (rec->record_type == CATALOG_DIRECTORY) {
        DirectoryRecord& d = rec->dir;
        d.create_date = mac_time_from_host(ent->crdate);
        d.modify_date = mac_time_from_host(ent->mddate);
        d.backup_date = mac_time_from_host(ent->bkdate);
        d.finder_info.finder_flags = ent->fdflags;
        d.finder_info.location.v = ent->fdlocation.v;
        d.finder_info.location.h = ent->fdlocation.h;
        d.finder_info.rect.top = ent->rect.top;
        d.finder_info.rect.left = ent->rect.left;
        d.finder_info.rect.bottom = ent->rect.bottom;
        d.finder_info.rect.right = ent->rect.right;
    } else if (rec->record_type == CATALOG_FILE) {
        FileRecord& f = rec->file;
        if (ent->flags & ENTRY_LOCKED) {
            f.flags |= FILE_LOCKED;
        } else {
            f.flags &= static_cast<uint8_t>(~FILE_LOCKED);
        }
        f.create_date = mac_time_from_host(ent->crdate);
        f.modify_date = mac_time_from_host(ent->mddate);
        f.backup_date = mac_time_from_host(ent->bkdate);
        f.finder_info.finder_flags = ent->fdflags;
        f.finder_info.location.v = ent->fdlocation.v;
        f.finder_info.location.h = ent->fdlocation.h;
        f.finder_info.type = from_four_chars(ent->type);
        f.finder_info.creator = from_four_chars(ent->creator);
    }
}
}  // namespace quivane
