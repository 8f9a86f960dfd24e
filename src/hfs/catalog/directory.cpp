// The public operations on catalog entries: current directory, listings,
// attributes, creating and removing directories, deleting files, renaming
// and moving.
#include "hfs/catalog/directory.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "hfs/btree/btree.h"
#include "hfs/catalog/catalog.h"
#include "hfs/catalog/fail.h"
#include "hfs/catalog/mount.h"
#include "hfs/format/volume_format.h"
#include "hfs/volume/fork.h"
#include "hfs/volume/volume.h"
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

// Resolves path, turning "not found" into -1 with ENOENT: 1 or -1.
int find(Volume** vol, const char* path, CatalogRecord* rec, uint32_t* parent, char* name,
         Node* node) {
    int r = resolve_path(vol, path, rec, parent, name, node);
    if (r == 0) return fail_errno(ENOENT);
    return r;
}

// find for the entry name of directory dir: 1 or -1.
int find_in(Volume* vol, uint32_t dir, const char* name, CatalogRecord* rec, uint32_t* parent,
            char* name_out, Node* node) {
    int r = resolve_in(vol, dir, name, rec, parent, name_out, node);
    if (r == 0) return fail_errno(ENOENT);
    return r;
}

}  // namespace

void entry_from_record(uint32_t parent_id, const char* name, const CatalogRecord* rec,
                       DirEntry* ent) {
    std::memset(ent, 0, sizeof *ent);
    std::memcpy(ent->name, name, sizeof ent->name);
    ent->name[sizeof ent->name - 1] = '\0';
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

int vl_changedir(Volume* vol, const char* path) {
    if (check_volume(vol) < 0) return -1;
    CatalogRecord rec;
    if (find(&vol, path, &rec, nullptr, nullptr, nullptr) < 0) return -1;
    if (rec.record_type != CATALOG_DIRECTORY) return fail_errno(ENOTDIR);
    vol->cwd = rec.dir.dir_id;
    return 0;
}

uint32_t vl_getcwd(Volume* vol) {
    if (check_volume(vol) < 0) return 0;
    return vol->cwd;
}

int vl_setcwd(Volume* vol, uint32_t id) {
    if (check_volume(vol) < 0) return -1;
    if (vol->cwd == id) return 0;
    int r = thread_lookup(vol, id, nullptr, nullptr, CATALOG_DIRECTORY_THREAD);
    if (r == 0) return fail_errno(ENOENT);
    if (r < 0) return -1;
    vol->cwd = id;
    return 0;
}

int vl_dirinfo(Volume* vol, uint32_t* id, char* name) {
    if (check_volume(vol) < 0) return -1;
    CatalogRecord rec;
    int r = thread_lookup(vol, *id, &rec, nullptr, CATALOG_DIRECTORY_THREAD);
    if (r == 0) return fail_errno(ENOENT);
    if (r < 0) return -1;
    *id = rec.thread.parent_id;
    if (name) std::memcpy(name, rec.thread.name, sizeof rec.thread.name);
    return 0;
}

// --- listings ---

namespace {

void link_dir(Dir* dir) {
    Volume* vol = dir->vol;
    dir->prev = nullptr;
    dir->next = vol->dirs;
    if (vol->dirs) vol->dirs->prev = dir;
    vol->dirs = dir;
}

// Ends the listing: -1 ("no more entries", ENOENT).
int no_more_entries(Dir* dir) {
    dir->node.rnum = -1;
    return fail_with("no more entries", ENOENT);
}

// The next volume of the listing of mounted volumes, as its root directory:
// 0, or -1 ("no more entries" or a null message with ENOENT; lookup failures).
int read_volume_entry(Dir* dir, DirEntry* ent) {
    Volume* vol = dir->next_volume;
    if (!vol || !volume_is_mounted(vol)) return fail_with("no more entries", ENOENT);
    CatalogRecord rec;
    char stored[32];
    int r = thread_lookup(vol, ROOT_ID, &rec, nullptr, CATALOG_DIRECTORY_THREAD);
    if (r == 1) {
        char name[32];
        std::memcpy(name, rec.thread.name, sizeof name);
        r = catalog_lookup(vol, ROOT_PARENT_ID, name, &rec, stored, nullptr);
    }
    if (r == 0) return fail_errno(ENOENT);
    if (r < 0) return -1;
    entry_from_record(ROOT_PARENT_ID, stored, &rec, ent);
    dir->next_volume = vol->next;
    return 0;
}

// Moves the listing's node along the leaf chain: 1, 0 at the end, -1.
int next_leaf(Dir* dir) {
    Node& node = dir->node;
    if (node.ndFLink == 0) return 0;
    // A chain longer than the tree has a loop.
    if (++dir->steps > node.tree->hdr.bthNNodes) return fail_eio("b*-tree leaf chain loops");
    uint32_t prev = node.nnum;
    node.nnum = node.ndFLink;
    if (fail_status(read_node(&node)) < 0) return -1;
    if (node.ndType != ND_LEAF_NODE) return fail_eio("unexpected b*-tree node");
    if (node.ndBLink != prev) return fail_eio("broken b*-tree node chain");
    return 1;
}

}  // namespace

namespace {

// Starts dir listing the directory of rec, which the lookup found (found 1)
// on vol: dir, or null after deleting it.
Dir* open_listing(Dir* dir, Volume* vol, int found, const CatalogRecord& rec) {
    int r = found;
    if (r == 1 && rec.record_type != CATALOG_DIRECTORY) r = fail_errno(ENOTDIR);
    if (r == 1) {
        dir->vol = vol;
        dir->dirid = rec.dir.dir_id;
        CatalogKey key;
        unsigned char packed[CATALOG_KEY_BUFFER];
        build_catalog_key(&key, dir->dirid, "");
        pack_catalog_key(&key, packed, nullptr);
        Result<bool> found_thread = btree_search(&vol->catalog_tree, packed, &dir->node);
        if (!found_thread.ok())
            r = fail_status(found_thread.status());
        else if (!*found_thread)
            r = fail_errno(ENOENT);
    }
    if (r < 0) {
        delete dir;
        return nullptr;
    }
    link_dir(dir);
    return dir;
}

}  // namespace

Dir* vl_opendir(Volume* vol, const char* path) {
    if (check_volume(vol) < 0) return nullptr;
    Dir* dir = new (std::nothrow) Dir{};
    if (!dir) {
        fail_errno(ENOMEM);
        return nullptr;
    }
    if (*path == '\0') {
        dir->vol = vol;
        dir->next_volume = mounted_volumes;
        link_dir(dir);
        return dir;
    }
    CatalogRecord rec;
    return open_listing(dir, vol, find(&vol, path, &rec, nullptr, nullptr, nullptr), rec);
}

Dir* vl_opendir_id(Volume* vol, uint32_t id) {
    if (check_volume(vol) < 0) return nullptr;
    Dir* dir = new (std::nothrow) Dir{};
    if (!dir) {
        fail_errno(ENOMEM);
        return nullptr;
    }
    CatalogRecord rec;
    return open_listing(dir, vol, find_in(vol, id, nullptr, &rec, nullptr, nullptr, nullptr), rec);
}

int vl_readdir(Dir* dir, DirEntry* ent) {
    if (dir->dirid == 0) return read_volume_entry(dir, ent);
    Node& node = dir->node;
    if (node.rnum < 0) return fail_with("no more entries", ENOENT);
    for (;;) {
        ++node.rnum;
        while (node.rnum >= node.ndNRecs) {
            int r = next_leaf(dir);
            if (r == 0) return no_more_entries(dir);
            if (r < 0) {
                node.rnum = -1;
                return -1;
            }
            node.rnum = 0;
        }
        CatalogKey key;
        CatalogRecord rec;
        if (unpack_leaf(&node, &key, &rec) < 0) {
            node.rnum = -1;
            return -1;
        }
        if (key.parent_id != dir->dirid) return no_more_entries(dir);
        switch (rec.record_type) {
            case CATALOG_DIRECTORY:
            case CATALOG_FILE:
                entry_from_record(key.parent_id, key.name, &rec, ent);
                return 0;
            case CATALOG_DIRECTORY_THREAD:
            case CATALOG_FILE_THREAD:
                continue;
            default:
                node.rnum = -1;
                return fail_eio("unexpected directory entry found");
        }
    }
}

int vl_closedir(Dir* dir) {
    Volume* vol = dir->vol;
    if (dir->prev)
        dir->prev->next = dir->next;
    else if (vol->dirs == dir)
        vol->dirs = dir->next;
    if (dir->next) dir->next->prev = dir->prev;
    delete dir;
    return 0;
}

// --- attributes ---

int vl_stat(Volume* vol, const char* path, DirEntry* ent) {
    if (check_volume(vol) < 0) return -1;
    CatalogRecord rec;
    uint32_t parent;
    char name[32];
    if (find(&vol, path, &rec, &parent, name, nullptr) < 0) return -1;
    entry_from_record(parent, name, &rec, ent);
    return 0;
}

int vl_stat_in(Volume* vol, uint32_t dir, const char* name, DirEntry* ent) {
    if (check_volume(vol) < 0) return -1;
    CatalogRecord rec;
    uint32_t parent;
    char stored[32];
    if (find_in(vol, dir, name, &rec, &parent, stored, nullptr) < 0) return -1;
    entry_from_record(parent, stored, &rec, ent);
    return 0;
}

namespace {

// Takes ent into the record found at node: 0, or -1.
int set_attributes(Volume* vol, CatalogRecord& rec, Node& node, const DirEntry* ent) {
    if (volume_readonly(vol)) return fail_readonly(vol);
    record_from_entry(&rec, ent);
    // The root's name is the volume's: Apple's checker refuses a root
    // folder whose Finder flags lock it.
    if (rec.record_type == CATALOG_DIRECTORY && rec.dir.dir_id == ROOT_ID)
        rec.dir.finder_info.finder_flags &= static_cast<uint16_t>(~FINDER_NAME_LOCKED);
    return store_catalog_record(&rec, &node);
}

}  // namespace

int vl_setattr(Volume* vol, const char* path, const DirEntry* ent) {
    if (check_volume(vol) < 0) return -1;
    CatalogRecord rec;
    Node node;
    if (find(&vol, path, &rec, nullptr, nullptr, &node) < 0) return -1;
    return set_attributes(vol, rec, node, ent);
}

int vl_setattr_in(Volume* vol, uint32_t dir, const char* name, const DirEntry* ent) {
    if (check_volume(vol) < 0) return -1;
    CatalogRecord rec;
    Node node;
    if (find_in(vol, dir, name, &rec, nullptr, nullptr, &node) < 0) return -1;
    return set_attributes(vol, rec, node, ent);
}

// --- creating and removing ---

namespace {

// Makes the directory a lookup did not find (found 0) as name in parent: 0, or -1.
int make_missing_directory(Volume* vol, int found, uint32_t parent, const char* name) {
    int r = found;
    if (r < 0) return -1;
    if (r == 0 && parent == 0) return fail_errno(ENOENT);
    if (r == 1) return fail_errno(EEXIST);
    if (parent == ROOT_PARENT_ID) return fail_errno(EINVAL);
    if (check_new_name(name) < 0) return -1;
    if (volume_readonly(vol)) return fail_readonly(vol);
    return make_directory(vol, parent, name);
}

}  // namespace

int vl_mkdir(Volume* vol, const char* path) {
    if (check_volume(vol) < 0) return -1;
    CatalogRecord rec;
    uint32_t parent = 0;
    char name[32];
    int r = resolve_path(&vol, path, &rec, &parent, name, nullptr);
    return make_missing_directory(vol, r, parent, name);
}

int vl_mkdir_in(Volume* vol, uint32_t dir, const char* name) {
    if (check_volume(vol) < 0) return -1;
    CatalogRecord rec;
    uint32_t parent = 0;
    char typed[32];
    int r = resolve_in(vol, dir, name, &rec, &parent, typed, nullptr);
    return make_missing_directory(vol, r, parent, typed);
}

int vl_rmdir(Volume* vol, const char* path) {
    if (check_volume(vol) < 0) return -1;
    CatalogRecord rec;
    uint32_t parent;
    char name[32];
    if (find(&vol, path, &rec, &parent, name, nullptr) < 0) return -1;
    if (rec.record_type != CATALOG_DIRECTORY) return fail_errno(ENOTDIR);
    if (rec.dir.valence != 0) return fail_errno(ENOTEMPTY);
    if (parent == ROOT_PARENT_ID) return fail_errno(EINVAL);
    if (volume_readonly(vol)) return fail_readonly(vol);
    if (delete_catalog_record(vol, parent, name) < 0) return -1;
    if (delete_catalog_record(vol, rec.dir.dir_id, "") < 0) return -1;
    return adjust_counts(vol, parent, true, -1);
}

namespace {

// Gives back every allocation block of both forks of the file record: 0,
// or -1 (trim_fork's error state).
int free_forks(Volume* vol, uint32_t parent, const char* name, const CatalogRecord* rec) {
    File file{};
    file.vol = vol;
    file.parid = parent;
    std::memcpy(file.name, name, sizeof file.name);
    file.cat = *rec;
    file.cat.file.data_logical_eof = 0;
    file.cat.file.rsrc_logical_eof = 0;
    for (int fork : {FORK_DATA, FORK_RESOURCE}) {
        select_fork(&file, fork);
        if (trim_fork(&file) < 0) return -1;
    }
    return 0;
}

}  // namespace

namespace {

// Deletes the file rec that a lookup found as name in parent: 0, or -1.
int delete_file(Volume* vol, const CatalogRecord& rec, uint32_t parent, const char* name) {
    if (rec.record_type != CATALOG_FILE) return fail_errno(EISDIR);
    if (parent == ROOT_PARENT_ID) return fail_errno(EINVAL);
    if (rec.file.flags & FILE_LOCKED) return fail_locked();
    if (volume_readonly(vol)) return fail_readonly(vol);
    if (free_forks(vol, parent, name, &rec) < 0) return -1;
    if (delete_catalog_record(vol, parent, name) < 0) return -1;
    if (adjust_counts(vol, parent, false, -1) < 0) return -1;
    int r = thread_lookup(vol, rec.file.file_id, nullptr, nullptr, CATALOG_FILE_THREAD);
    if (r < 0) return -1;
    if (r == 1 && delete_catalog_record(vol, rec.file.file_id, "") < 0) return -1;
    return 0;
}

}  // namespace

int vl_delete(Volume* vol, const char* path) {
    if (check_volume(vol) < 0) return -1;
    CatalogRecord rec;
    uint32_t parent;
    char name[32];
    if (find(&vol, path, &rec, &parent, name, nullptr) < 0) return -1;
    return delete_file(vol, rec, parent, name);
}

int vl_delete_in(Volume* vol, uint32_t dir, const char* name) {
    if (check_volume(vol) < 0) return -1;
    CatalogRecord rec;
    uint32_t parent;
    char stored[32];
    if (find_in(vol, dir, name, &rec, &parent, stored, nullptr) < 0) return -1;
    return delete_file(vol, rec, parent, stored);
}

// --- renaming and moving ---

namespace {

uint32_t node_id(const CatalogRecord* rec) {
    return rec->record_type == CATALOG_DIRECTORY ? rec->dir.dir_id : rec->file.file_id;
}

// The name path ends in into name (32 bytes, zero-filled): false when it
// ends in a colon. For the volume itself one trailing colon is part of
// how its name is written ("disk:" names disk).
bool typed_name(const char* path, bool volume, char* name) {
    size_t end = std::strlen(path);
    if (volume && end > 0 && path[end - 1] == ':') end--;
    size_t start = end;
    while (start > 0 && path[start - 1] != ':') start--;
    if (start == end) return false;
    std::memset(name, 0, 32);
    std::memcpy(name, path + start, std::min<size_t>(end - start, 31));
    return true;
}

// Fails when moving directory id under dest would put it inside itself:
// 0, or -1.
int check_not_inside(Volume* vol, uint32_t id, uint32_t dest) {
    for (uint32_t steps = 0; dest != ROOT_ID; ++steps) {
        if (dest == id) return fail_with("can't move directory inside itself", EINVAL);
        // Deeper than there are nodes: the threads loop.
        if (steps > vol->catalog_tree.hdr.bthNRecs) return fail_eio("bad thread record");
        CatalogRecord thread;
        int r = thread_lookup(vol, dest, &thread, nullptr, CATALOG_DIRECTORY_THREAD);
        if (r == 0) return fail_errno(ENOENT);
        if (r < 0) return -1;
        dest = thread.thread.parent_id;
    }
    return 0;
}

// Points the node's thread (if it has one) at its new parent and name: 0,
// or -1 (a directory without its thread: null message, ENOENT).
int update_thread(Volume* vol, const CatalogRecord* rec, uint32_t parent, const char* name) {
    bool is_dir = rec->record_type == CATALOG_DIRECTORY;
    CatalogRecord thread;
    Node node;
    int r = thread_lookup(vol, node_id(rec), &thread, &node,
                          is_dir ? CATALOG_DIRECTORY_THREAD : CATALOG_FILE_THREAD);
    if (r < 0) return -1;
    if (r == 0) return is_dir ? fail_errno(ENOENT) : 0;
    thread.thread.parent_id = parent;
    std::memset(thread.thread.name, 0, sizeof thread.thread.name);
    std::memcpy(thread.thread.name, name, strnlen(name, 31));
    return store_catalog_record(&thread, &node);
}

}  // namespace

int vl_rename(Volume* vol, const char* srcpath, const char* dstpath) {
    if (check_volume(vol) < 0) return -1;
    CatalogRecord src;
    uint32_t src_parent;
    char src_name[32];
    if (find(&vol, srcpath, &src, &src_parent, src_name, nullptr) < 0) return -1;
    bool is_dir = src.record_type == CATALOG_DIRECTORY;

    Volume* dvol = vol;
    CatalogRecord dst;
    uint32_t dst_parent;
    char dst_name[32];
    int r = resolve_path(&dvol, dstpath, &dst, &dst_parent, dst_name, nullptr);
    if (r < 0) return -1;
    if (dvol != vol) return fail_with("can't move across volumes", EINVAL);
    if (dst_parent == 0) return fail_with("bad destination path", ENOENT);

    if (r == 1 && dst.record_type == CATALOG_DIRECTORY &&
        (!is_dir || src.dir.dir_id != dst.dir.dir_id)) {
        dst_parent = dst.dir.dir_id;
        std::memcpy(dst_name, src_name, sizeof dst_name);
        r = catalog_lookup(vol, dst_parent, dst_name, nullptr, nullptr, nullptr);
        if (r < 0) return -1;
    }
    bool moving = src_parent != dst_parent;
    if (r == 1) {
        typed_name(dstpath, dst_parent == ROOT_PARENT_ID, dst_name);
        if (moving) return fail_with("can't use destination name", EEXIST);
        if (std::strcmp(src_name, dst_name) == 0) return 0;
        if (mac_name_compare(src_name, dst_name) != 0) {
            return fail_with("can't use destination name", EEXIST);
        }
    }
    // A locked file may move, keeping its name.
    if (!is_dir && (src.file.flags & FILE_LOCKED) && std::strcmp(src_name, dst_name) != 0)
        return fail_locked();
    if (moving) {
        if (dst_parent == ROOT_PARENT_ID)
            return fail_with("can't move above root directory", EINVAL);
        if (is_dir) {
            if (src.dir.dir_id == ROOT_ID) return fail_with("can't move root directory", EINVAL);
            if (check_not_inside(vol, src.dir.dir_id, dst_parent) < 0) return -1;
        }
    }
    if (check_new_name(dst_name) < 0) return -1;
    if (volume_readonly(vol)) return fail_readonly(vol);
    if (dst_parent == ROOT_PARENT_ID) {
        if (std::strlen(dst_name) > MAX_VOLUME_NAME) return fail_errno(ENAMETOOLONG);
        std::memset(vol->mdb.drVN, 0, sizeof vol->mdb.drVN);
        std::memcpy(vol->mdb.drVN, dst_name, std::strlen(dst_name));
        vol->flags |= VOL_UPDATE_MDB;
    }
    if (fail_status(reserve_btree_nodes(&vol->catalog_tree, 1)) < 0) return -1;
    if (delete_catalog_record(vol, src_parent, src_name) < 0) return -1;
    if (insert_catalog_record(vol, dst_parent, dst_name, &src) < 0) {
        // Put the entry back under its old key so that it is not lost.
        int err = errno;
        const char* msg = last_error_message;
        insert_catalog_record(vol, src_parent, src_name, &src);
        return fail_with(msg, err);
    }
    if (update_thread(vol, &src, dst_parent, dst_name) < 0) return -1;
    if (moving) {
        if (adjust_counts(vol, src_parent, is_dir, -1) < 0) return -1;
        if (adjust_counts(vol, dst_parent, is_dir, +1) < 0) return -1;
    }
    return 0;
}

}  // namespace quivane
