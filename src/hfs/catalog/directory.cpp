// The public operations on catalog entries: current directory, listings,
// attributes, creating and removing directories, deleting files, renaming
// and moving.
#include "hfs/catalog/directory.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "hfs/btree/btree.h"
#include "hfs/catalog/catalog.h"
#include "hfs/catalog/fail.h"
#include "hfs/format/volume_format.h"
#include "hfs/volume/fork.h"
#include "hfs/volume/session.h"
#include "hfs/volume/volume.h"
#include "util/codec.h"

namespace quivane {

namespace {

// Carries out operations on catalog entries named either by a path or by a directory id and a
// name. Each operation checks the volume, resolves its entry to a record with its parent and name,
// and hands these to a helper shared by both forms. Changes to the catalog test their refusals
// first and write afterwards, keeping the entry, its thread and the parent's counts in step.
// Listings are the one state that lasts between calls: a volume owns them, and they hold a
// position in the leaf chain of the catalog tree until closed.
void four_chars(char* out, uint32_t value) {
    put_long(reinterpret_cast<unsigned char*>(out), value);
    out[4] = '\0';
}

// Inverse of four_chars: the value comes from the characters alone, and the terminator plays no
// part.
uint32_t from_four_chars(const char* in) {
    return static_cast<uint32_t>(get_long(reinterpret_cast<const unsigned char*>(in)));
}

// Resolves path, "not found" being the failure ENOENT: success, or the
// failure.
Status find(Volume** vol, const char* path, CatalogRecord* rec, uint32_t* parent, CatalogName* name,
            Node* node) {
    // vol goes in by address because a path may lead to another volume. After success the caller
    // must go on with the volume left there, not with the one it began with.
    return must_exist(resolve_path(vol, path, rec, parent, name, node));
}

// find for the entry name of directory dir.
Status find_in(Volume* vol, uint32_t dir, const char* name, CatalogRecord* rec, uint32_t* parent,
               CatalogName* name_out, Node* node) {
    return must_exist(resolve_in(vol, dir, name, rec, parent, name_out, node));
}

}  // namespace

// The entry is cleared first, so fields that belong only to the other kind read as zero: a
// directory has no fork sizes, a file no valence. The caller supplies parent and name because they
// come from the record's key, not from the record.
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
        // Of the file's flags only the lock is passed on; record_from_entry changes that same bit
        // alone.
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

// rec must already hold the record as stored, since its type picks the branch and whatever is not
// assigned here keeps its value. Ids, valence and fork sizes in the entry are not taken over by
// these assignments, so changing them in ent has no effect through them.
void record_from_entry(CatalogRecord* rec, const DirEntry* ent) {
    // Unpacked before the single fields are assigned, so where both describe the same value, such
    // as the Finder flags, the single field wins over the packed bytes.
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
        // The bit is set or cleared by itself so that the other flag bits of the stored record
        // survive.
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

// --- the current directory ---

namespace {

Status change_directory(Volume* vol, const char* path) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord rec;
    if (Status s = find(&vol, path, &rec, nullptr, nullptr, nullptr); !s.ok()) return s;
    if (rec.record_type != CATALOG_DIRECTORY) return errno_failure(ENOTDIR);
    // find may have switched vol, so an absolute path that names another volume changes that
    // volume's current directory and leaves the caller's volume as it was.
    vol->cwd = rec.dir.dir_id;
    return {};
}

Status set_directory(Volume* vol, uint32_t id) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    if (vol->cwd == id) return {};
    // The id has to have a directory thread, so an id without one is refused and cwd stays as it
    // was. Only the thread's existence matters here, hence the null record and node.
    Result<bool> thread = thread_lookup(vol, id, nullptr, nullptr, CATALOG_DIRECTORY_THREAD);
    if (Status s = must_exist(thread); !s.ok()) return s;
    vol->cwd = id;
    return {};
}

// id is both input and output: it goes in as a directory and comes back as that directory's
// parent, while name receives the directory's own name. On failure neither is written.
Status directory_info(Volume* vol, uint32_t* id, char* name) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord rec;
    Result<bool> thread = thread_lookup(vol, *id, &rec, nullptr, CATALOG_DIRECTORY_THREAD);
    if (Status s = must_exist(thread); !s.ok()) return s;
    *id = rec.thread.parent_id;
    if (name) std::memcpy(name, rec.thread.name.text, sizeof rec.thread.name.text);
    return {};
}

}  // namespace

Status vl_changedir(Volume* vol, const char* path) {
    return change_directory(vol, path);
}

uint32_t vl_getcwd(Volume* vol) {
    // The return type has no room for a failure, so 0 stands for a volume that did not pass the
    // check.
    if (!check_volume(vol).ok()) return 0;
    return vol->cwd;
}

Status vl_setcwd(Volume* vol, uint32_t id) {
    return set_directory(vol, id);
}

Status vl_dirinfo(Volume* vol, uint32_t* id, char* name) {
    return directory_info(vol, id, name);
}

// --- listings ---

namespace {

// Deleter for DirOwner, so erasing an owner from a volume's list frees the listing.
void free_dir(Dir* dir) {
    std::default_delete<Dir>()(dir);
}

// Gives the listing to its volume, which holds it until vl_closedir: the
// listing, or the failure (null message, ENOMEM; the listing freed).
Result<Dir*> hold_listing(std::unique_ptr<Dir> dir) {
    DirOwner held(dir.release(), free_dir);
    // The plain pointer is taken before the move, because held is empty once the list owns the
    // listing. If push_back cannot get memory, whichever owner still has the listing frees it on
    // the way out.
    Dir* d = held.get();
    try {
        d->vol->dirs.push_back(std::move(held));
    } catch (const std::bad_alloc&) {
        return errno_failure(ENOMEM);
    }
    return d;
}

// Ends the listing after its last entry (false), or after a failure that
// leaves it unreadable: the outcome handed in.
Result<bool> end_listing(Dir* dir, Result<bool> why) {
    // A negative record number marks the listing as finished: read_entry tests it first and
    // answers false from then on. A failure is therefore told once, and later reads see a plain
    // end.
    dir->node.rnum = -1;
    return why;
}

// The next volume of the listing of mounted volumes, as its root directory:
// true, false at the end, or the failure (a null message with ENOENT for a
// root without its thread; lookup failures).
Result<bool> read_volume_entry(Dir* dir, DirEntry* ent) {
    Volume* vol = dir->next_volume;
    // next_volume was stored by an earlier call, and its volume may have been unmounted since. It
    // is looked for among the mounted ones before use, and the listing ends if it is gone.
    if (!vol || !volume_is_mounted(dir->vol->session, vol)) return false;
    CatalogRecord rec;
    CatalogName stored;
    // Two lookups are needed. The root's thread, found by its fixed id, gives the volume's name,
    // and that name under ROOT_PARENT_ID gives the directory record with the dates and flags for
    // the entry.
    Result<bool> found = thread_lookup(vol, ROOT_ID, &rec, nullptr, CATALOG_DIRECTORY_THREAD);
    if (found.ok() && *found) {
        // Copied out because the next lookup writes its result into the same rec that holds the
        // thread.
        CatalogName name = rec.thread.name;
        found = catalog_lookup(vol, ROOT_PARENT_ID, name.view(), &rec, &stored, nullptr);
    }
    if (Status s = must_exist(found); !s.ok()) return s;
    entry_from_record(ROOT_PARENT_ID, stored, &rec, ent);
    dir->next_volume = next_mounted(dir->vol->session, vol);
    return true;
}

// Moves the listing's node along the leaf chain: true moved, false at the
// end, or the failure (damage in the node where the chain breaks).
Result<bool> next_leaf(Dir* dir) {
    Node& node = dir->node;
    if (node.ndFLink == 0) return false;
    // A chain longer than the tree has a loop.
    if (++dir->steps > node.tree->hdr.bthNNodes)
        return node_damage(&node, "b*-tree leaf chain loops");
    // The old number must be saved before node is read over, since the new leaf's back link is
    // compared with it to prove that the two nodes agree on being neighbours.
    uint32_t prev = node.nnum;
    node.nnum = node.ndFLink;
    if (Status s = read_node(&node); !s.ok()) return s;
    if (node.ndType != ND_LEAF_NODE) return node_damage(&node, "unexpected b*-tree node");
    if (node.ndBLink != prev) return node_damage(&node, "broken b*-tree node chain");
    return true;
}

// The next entry of the listing of directory dir->dirid: true, false at the
// end, or the failure.
Result<bool> read_entry(Dir* dir, DirEntry* ent) {
    // node.rnum is the record handled last, so each pass steps forward before reading. A fresh
    // listing stands on the directory's own thread, and the first step goes past it to the first
    // child.
    Node& node = dir->node;
    if (node.rnum < 0) return false;
    for (;;) {
        ++node.rnum;
        // A loop rather than a single test, so that a leaf with no records is passed over. With 10
        // records, rnum goes from 9 to 10, the next leaf is read, and reading resumes at its
        // record 0.
        while (node.rnum >= node.ndNRecs) {
            Result<bool> moved = next_leaf(dir);
            if (!moved.ok()) return end_listing(dir, moved.status());
            if (!*moved) return end_listing(dir, false);
            node.rnum = 0;
        }
        CatalogKey key;
        CatalogRecord rec;
        if (Status s = unpack_leaf(&node, &key, &rec); !s.ok()) return end_listing(dir, s);
        // Leaf keys are ordered by parent id first, so the entries of one directory lie together
        // and the first key with another parent marks the end.
        if (key.parent_id != dir->dirid) return end_listing(dir, false);
        switch (rec.record_type) {
            case CATALOG_DIRECTORY:
            case CATALOG_FILE:
                entry_from_record(key.parent_id, key.name, &rec, ent);
                return true;
            case CATALOG_DIRECTORY_THREAD:
            case CATALOG_FILE_THREAD:
                continue;
            default:
                return end_listing(dir, node_damage(&node, "unexpected directory entry found"));
        }
    }
}

// A new listing, not yet held by a volume: dir, or the failure (null
// message, ENOMEM).
Result<std::unique_ptr<Dir>> new_listing() {
    try {
        return std::make_unique<Dir>();
    } catch (const std::bad_alloc&) {
        return errno_failure(ENOMEM);
    }
}

// Starts dir listing the directory of rec, which the lookup found (found:
// success) on vol: dir, or the failure (dir freed).
Result<Dir*> open_listing(std::unique_ptr<Dir> dir, Volume* vol, Status found,
                          const CatalogRecord& rec) {
    Status r = found;
    if (r.ok() && rec.record_type != CATALOG_DIRECTORY) r = errno_failure(ENOTDIR);
    if (r.ok()) {
        dir->vol = vol;
        dir->dirid = rec.dir.dir_id;
        CatalogKey key;
        unsigned char packed[CATALOG_KEY_BUFFER];
        // A directory's thread has the directory's own id and an empty name as its key, which
        // sorts before all its children. The search leaves dir->node on that record, the place
        // from which read_entry steps forward. A directory without a thread cannot be listed.
        build_catalog_key(&key, dir->dirid, "");
        pack_catalog_key(&key, packed, nullptr);
        r = must_exist(btree_search(&vol->catalog_tree, packed, &dir->node));
    }
    if (!r.ok()) return r;
    return hold_listing(std::move(dir));
}

Result<Dir*> open_directory(Volume* vol, const char* path) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    Result<std::unique_ptr<Dir>> dir = new_listing();
    if (!dir.ok()) return dir.status();
    // An empty path lists the mounted volumes. dirid is left at zero, which is how vl_readdir
    // tells this listing from others, and vol serves as the owner and as the way to the session.
    if (*path == '\0') {
        (*dir)->vol = vol;
        (*dir)->next_volume = next_mounted(vol->session, nullptr);
        return hold_listing(std::move(*dir));
    }
    // An absolute path may name another volume: the listing is on that one.
    CatalogRecord rec;
    // The lookup stands in its own statement because it may change vol. Placed among the arguments
    // of open_listing, it could run after vol had been read, and the listing would be tied to the
    // wrong volume.
    Status found = find(&vol, path, &rec, nullptr, nullptr, nullptr);
    return open_listing(std::move(*dir), vol, found, rec);
}

Result<Dir*> open_directory_id(Volume* vol, uint32_t id) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    Result<std::unique_ptr<Dir>> dir = new_listing();
    if (!dir.ok()) return dir.status();
    CatalogRecord rec;
    // With a null name the lookup is for directory id itself, not for an entry within it.
    Status found = find_in(vol, id, nullptr, &rec, nullptr, nullptr, nullptr);
    return open_listing(std::move(*dir), vol, found, rec);
}

}  // namespace

Result<Dir*> vl_opendir(Volume* vol, const char* path) {
    return open_directory(vol, path);
}

Result<Dir*> vl_opendir_id(Volume* vol, uint32_t id) {
    return open_directory_id(vol, id);
}

Result<bool> vl_readdir(Dir* dir, DirEntry* ent) {
    // Zero marks the listing of mounted volumes; any other value is the id of the directory being
    // listed.
    if (dir->dirid == 0) return read_volume_entry(dir, ent);
    return read_entry(dir, ent);
}

// Erasing the owner frees the listing through free_dir, so dir must not be used afterwards.
int vl_closedir(Dir* dir) {
    std::erase_if(dir->vol->dirs, [dir](const DirOwner& d) { return d.get() == dir; });
    return 0;
}

// --- attributes ---

namespace {

Status stat_path(Volume* vol, const char* path, DirEntry* ent) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord rec;
    uint32_t parent;
    CatalogName name;
    if (Status s = find(&vol, path, &rec, &parent, &name, nullptr); !s.ok()) return s;
    // The name comes from the lookup instead of the path's text, which may end in a colon or
    // differ in case from the name on the volume.
    entry_from_record(parent, name, &rec, ent);
    return {};
}

Status stat_in(Volume* vol, uint32_t dir, const char* name, DirEntry* ent) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord rec;
    uint32_t parent;
    CatalogName stored;
    if (Status s = find_in(vol, dir, name, &rec, &parent, &stored, nullptr); !s.ok()) return s;
    entry_from_record(parent, stored, &rec, ent);
    return {};
}

// Takes ent into the record found at node: success, or the failure.
Status set_attributes(Volume* vol, CatalogRecord& rec, Node& node, const DirEntry* ent) {
    if (volume_readonly(vol)) return readonly_failure(vol);
    record_from_entry(&rec, ent);
    // The root's name is the volume's: Apple's checker refuses a root
    // folder whose Finder flags lock it.
    if (rec.record_type == CATALOG_DIRECTORY && rec.dir.dir_id == ROOT_ID)
        rec.dir.finder_info.finder_flags &= static_cast<uint16_t>(~FINDER_NAME_LOCKED);
    return store_catalog_record(&rec, &node);
}

Status set_path_attributes(Volume* vol, const char* path, const DirEntry* ent) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord rec;
    Node node;
    // Unlike a plain stat, this asks for the node as well, since set_attributes writes the record
    // back where it was found.
    if (Status s = find(&vol, path, &rec, nullptr, nullptr, &node); !s.ok()) return s;
    return set_attributes(vol, rec, node, ent);
}

Status set_attributes_in(Volume* vol, uint32_t dir, const char* name, const DirEntry* ent) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord rec;
    Node node;
    if (Status s = find_in(vol, dir, name, &rec, nullptr, nullptr, &node); !s.ok()) return s;
    return set_attributes(vol, rec, node, ent);
}

}  // namespace

Status vl_stat(Volume* vol, const char* path, DirEntry* ent) {
    return stat_path(vol, path, ent);
}

Status vl_stat_in(Volume* vol, uint32_t dir, const char* name, DirEntry* ent) {
    return stat_in(vol, dir, name, ent);
}

Status vl_setattr(Volume* vol, const char* path, const DirEntry* ent) {
    return set_path_attributes(vol, path, ent);
}

Status vl_setattr_in(Volume* vol, uint32_t dir, const char* name, const DirEntry* ent) {
    return set_attributes_in(vol, dir, name, ent);
}

// --- creating and removing ---

namespace {

// Makes the directory a lookup did not find (found false) as name in parent:
// success, or the failure.
Status make_missing_directory(Volume* vol, const Result<bool>& found, uint32_t parent,
                              const CatalogName& name) {
    // The lookup result is passed on whole because finding nothing is the wanted outcome here;
    // parent and name then say where the new directory belongs.
    if (Status s = check_creatable(vol, found, parent, name.view(), true); !s.ok()) return s;
    return make_directory(vol, parent, name.view());
}

Status make_path_directory(Volume* vol, const char* path) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord rec;
    uint32_t parent = 0;
    CatalogName name;
    // resolve_path is called directly, since find would turn a missing entry, the normal case when
    // creating, into ENOENT. parent starts at zero so that it has a defined value even when the
    // lookup does not set one.
    Result<bool> found = resolve_path(&vol, path, &rec, &parent, &name, nullptr);
    return make_missing_directory(vol, found, parent, name);
}

Status make_directory_in(Volume* vol, uint32_t dir, const char* name) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord rec;
    uint32_t parent = 0;
    CatalogName typed;
    Result<bool> found = resolve_in(vol, dir, name, &rec, &parent, &typed, nullptr);
    return make_missing_directory(vol, found, parent, typed);
}

// Removes the directory rec that a lookup found as name in parent, if it
// is empty: success, or the failure.
Status remove_found_directory(Volume* vol, const CatalogRecord& rec, uint32_t parent,
                              const CatalogName& name) {
    // All refusals come before the first deletion. The emptiness test precedes the root test, so a
    // root with entries gives ENOTEMPTY and an empty one EINVAL.
    if (rec.record_type != CATALOG_DIRECTORY) return errno_failure(ENOTDIR);
    if (rec.dir.valence != 0) return errno_failure(ENOTEMPTY);
    if (parent == ROOT_PARENT_ID) return errno_failure(EINVAL);
    if (volume_readonly(vol)) return readonly_failure(vol);
    // A directory has two records. For directory 20, named Old in directory 16, the entry (16,
    // "Old") goes first, then the thread (20, ""), and last the count of directory 16 drops by
    // one.
    if (Status s = delete_catalog_record(vol, parent, name.view()); !s.ok()) return s;
    if (Status s = delete_catalog_record(vol, rec.dir.dir_id, ""); !s.ok()) return s;
    return adjust_counts(vol, parent, true, -1);
}

Status remove_directory(Volume* vol, const char* path) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord rec;
    uint32_t parent;
    CatalogName name;
    if (Status s = find(&vol, path, &rec, &parent, &name, nullptr); !s.ok()) return s;
    return remove_found_directory(vol, rec, parent, name);
}

Status remove_directory_in(Volume* vol, uint32_t dir, const char* name) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord rec;
    uint32_t parent;
    CatalogName stored;
    if (Status s = find_in(vol, dir, name, &rec, &parent, &stored, nullptr); !s.ok()) return s;
    return remove_found_directory(vol, rec, parent, stored);
}

// Gives back every allocation block of both forks of the file record:
// success, or the failure.
Status free_forks(Volume* vol, uint32_t parent, const CatalogName& name, const CatalogRecord* rec) {
    // trim_fork works on an open file, so a temporary one is built around a copy of the record.
    // Setting both logical ends to zero leaves no block in use, so trimming gives back all of
    // them, while the caller's record keeps its sizes.
    File file{};
    file.vol = vol;
    file.parid = parent;
    file.name = name;
    file.cat = *rec;
    file.cat.file.data_logical_eof = 0;
    file.cat.file.rsrc_logical_eof = 0;
    for (int fork : {FORK_DATA, FORK_RESOURCE}) {
        // Trimming acts on the fork selected at the time, so each one has to be selected before
        // its turn.
        select_fork(&file, fork);
        if (Status s = trim_fork(&file); !s.ok()) return s;
    }
    return {};
}

// Deletes the file rec that a lookup found as name in parent: success, or
// the failure.
Status delete_file(Volume* vol, const CatalogRecord& rec, uint32_t parent,
                   const CatalogName& name) {
    // Type, root, lock and read-only refusals all come before free_forks, because once blocks are
    // given back the file's contents can no longer be relied on.
    if (rec.record_type != CATALOG_FILE) return errno_failure(EISDIR);
    if (parent == ROOT_PARENT_ID) return errno_failure(EINVAL);
    if (rec.file.flags & FILE_LOCKED) return locked_failure();
    if (volume_readonly(vol)) return readonly_failure(vol);
    if (Status s = free_forks(vol, parent, name, &rec); !s.ok()) return s;
    if (Status s = delete_catalog_record(vol, parent, name.view()); !s.ok()) return s;
    if (Status s = adjust_counts(vol, parent, false, -1); !s.ok()) return s;
    // A file need not have a thread, so finding none is success here, while a failed lookup is
    // still reported. Directories differ: remove_found_directory deletes the thread without
    // asking.
    Result<bool> thread =
        thread_lookup(vol, rec.file.file_id, nullptr, nullptr, CATALOG_FILE_THREAD);
    if (!thread.ok()) return thread.status();
    if (*thread) return delete_catalog_record(vol, rec.file.file_id, "");
    return {};
}

Status delete_path(Volume* vol, const char* path) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord rec;
    uint32_t parent;
    CatalogName name;
    if (Status s = find(&vol, path, &rec, &parent, &name, nullptr); !s.ok()) return s;
    return delete_file(vol, rec, parent, name);
}

Status delete_in(Volume* vol, uint32_t dir, const char* name) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord rec;
    uint32_t parent;
    CatalogName stored;
    if (Status s = find_in(vol, dir, name, &rec, &parent, &stored, nullptr); !s.ok()) return s;
    return delete_file(vol, rec, parent, stored);
}

}  // namespace

Status vl_mkdir(Volume* vol, const char* path) {
    return make_path_directory(vol, path);
}

Status vl_mkdir_in(Volume* vol, uint32_t dir, const char* name) {
    return make_directory_in(vol, dir, name);
}

Status vl_rmdir(Volume* vol, const char* path) {
    return remove_directory(vol, path);
}

Status vl_rmdir_in(Volume* vol, uint32_t dir, const char* name) {
    return remove_directory_in(vol, dir, name);
}

Status vl_delete(Volume* vol, const char* path) {
    return delete_path(vol, path);
}

Status vl_delete_in(Volume* vol, uint32_t dir, const char* name) {
    return delete_in(vol, dir, name);
}

// --- renaming and moving ---

namespace {

// Holds only for directory and file records: anything that is not a directory is read as a file,
// so a thread record must not be passed in.
uint32_t node_id(const CatalogRecord* rec) {
    return rec->record_type == CATALOG_DIRECTORY ? rec->dir.dir_id : rec->file.file_id;
}

// The name path ends in into name: false when it ends in a colon. For the
// volume itself one trailing colon is part of how its name is written
// ("disk:" names disk).
bool typed_name(const char* path, bool volume, CatalogName* name) {
    size_t end = std::strlen(path);
    if (volume && end > 0 && path[end - 1] == ':') end--;
    size_t start = end;
    while (start > 0 && path[start - 1] != ':') start--;
    if (start == end) return false;
    *name = catalog_name(std::string_view(path + start, end - start));
    return true;
}

// Fails when moving directory id under dest would put it inside itself:
// success, or the failure.
Status check_not_inside(Volume* vol, uint32_t id, uint32_t dest) {
    // Climbs from dest towards the root through the threads and fails on meeting id. Moving 20
    // into 35, whose parent is 20, passes the first test, climbs to 20 and is refused there. A
    // dest equal to id is caught before any lookup.
    for (uint32_t steps = 0; dest != ROOT_ID; ++steps) {
        if (dest == id) return Status::failure("can't move directory inside itself", EINVAL);
        // Deeper than there are nodes: the threads loop.
        if (steps > vol->catalog_tree.hdr.bthNRecs) return Status::damage("bad thread record");
        CatalogRecord thread;
        Result<bool> found = thread_lookup(vol, dest, &thread, nullptr, CATALOG_DIRECTORY_THREAD);
        if (Status s = must_exist(found); !s.ok()) return s;
        dest = thread.thread.parent_id;
    }
    return {};
}

// Points the node's thread (if it has one) at its new parent and name:
// success, or the failure (a directory without its thread: null message,
// ENOENT).
Status update_thread(Volume* vol, const CatalogRecord* rec, uint32_t parent,
                     const CatalogName& name) {
    bool is_dir = rec->record_type == CATALOG_DIRECTORY;
    CatalogRecord thread;
    Node node;
    Result<bool> found = thread_lookup(vol, node_id(rec), &thread, &node,
                                       is_dir ? CATALOG_DIRECTORY_THREAD : CATALOG_FILE_THREAD);
    if (!found.ok()) return found.status();
    if (!*found) return is_dir ? errno_failure(ENOENT) : Status{};
    // A thread's key is the node's id with an empty name, and neither changes in a rename. The
    // record can therefore be rewritten in place, with no deletion and insertion.
    thread.thread.parent_id = parent;
    thread.thread.name = name;
    return store_catalog_record(&thread, &node);
}

// Renames src, found as src_name in src_parent, dst_name in dst_parent;
// found: an entry of that name is there already (the same entry, for a
// change of case alone). Success, or the failure.
Status move_entry(Volume* vol, CatalogRecord& src, uint32_t src_parent, const CatalogName& src_name,
                  uint32_t dst_parent, const CatalogName& dst_name, bool found) {
    bool is_dir = src.record_type == CATALOG_DIRECTORY;
    bool moving = src_parent != dst_parent;
    // Within one directory, "Notes" to "Notes" ends at once with nothing written, and "Notes" to
    // "notes" goes on because the names compare equal apart from case. A name that belongs to a
    // different entry gives EEXIST, as does any existing name in another directory.
    if (found) {
        if (moving) return Status::failure("can't use destination name", EEXIST);
        if (src_name.view() == dst_name.view()) return {};
        if (mac_name_compare(src_name.view(), dst_name.view()) != 0) {
            return Status::failure("can't use destination name", EEXIST);
        }
    }
    // A locked file may move, keeping its name.
    if (!is_dir && (src.file.flags & FILE_LOCKED) && src_name.view() != dst_name.view())
        return locked_failure();
    if (moving) {
        if (dst_parent == ROOT_PARENT_ID)
            return Status::failure("can't move above root directory", EINVAL);
        if (is_dir) {
            if (src.dir.dir_id == ROOT_ID)
                return Status::failure("can't move root directory", EINVAL);
            if (Status s = check_not_inside(vol, src.dir.dir_id, dst_parent); !s.ok()) return s;
        }
    }
    if (Status s = check_new_name(dst_name.view()); !s.ok()) return s;
    if (volume_readonly(vol)) return readonly_failure(vol);
    // A rename within one directory leaves its number of entries unchanged, so room matters only
    // when the parent changes.
    if (moving) {
        if (Status s = check_room(vol, dst_parent, is_dir); !s.ok()) return s;
    }
    // Moves to this parent were refused above, so what reaches this point is the root being
    // renamed in place. The volume's name in the master directory block has to follow, and the
    // flag marks that block as needing an update. Clearing the field first keeps the tail of a
    // longer old name from remaining.
    if (dst_parent == ROOT_PARENT_ID) {
        if (dst_name.length > MAX_VOLUME_NAME) return errno_failure(ENAMETOOLONG);
        std::memset(vol->mdb.drVN, 0, sizeof vol->mdb.drVN);
        std::memcpy(vol->mdb.drVN, dst_name.text, dst_name.length);
        vol->flags |= VOL_UPDATE_MDB;
    }
    // Node space is reserved while the entry still stands under its old key, so running short is
    // found out before the deletion and not at the insertion.
    if (Status s = reserve_btree_nodes(&vol->catalog_tree, 1); !s.ok()) return s;
    // The old key must go before the new one is inserted: for a change of case alone the two
    // compare equal and would collide.
    if (Status s = delete_catalog_record(vol, src_parent, src_name.view()); !s.ok()) return s;
    if (Status s = insert_catalog_record(vol, dst_parent, dst_name.view(), &src); !s.ok()) {
        // Put the entry back under its old key so that it is not lost; the
        // failure told is the insertion's.
        static_cast<void>(insert_catalog_record(vol, src_parent, src_name.view(), &src));
        return s;
    }
    // The thread and the counts follow only once the entry stands under its new key. The old
    // parent is then lowered and the new one raised by one, which a plain rename skips.
    if (Status s = update_thread(vol, &src, dst_parent, dst_name); !s.ok()) return s;
    if (moving) {
        if (Status s = adjust_counts(vol, src_parent, is_dir, -1); !s.ok()) return s;
        return adjust_counts(vol, dst_parent, is_dir, +1);
    }
    return {};
}

Status rename_entry(Volume* vol, const char* srcpath, const char* dstpath) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord src;
    uint32_t src_parent;
    CatalogName src_name;
    if (Status s = find(&vol, srcpath, &src, &src_parent, &src_name, nullptr); !s.ok()) return s;
    bool is_dir = src.record_type == CATALOG_DIRECTORY;

    // The destination gets its own volume pointer, starting from the source's volume, so that a
    // path leading elsewhere shows up as a difference and can be refused.
    Volume* dvol = vol;
    CatalogRecord dst;
    uint32_t dst_parent;
    CatalogName dst_name;
    Result<bool> found = resolve_path(&dvol, dstpath, &dst, &dst_parent, &dst_name, nullptr);
    if (!found.ok()) return found.status();
    if (dvol != vol) return Status::failure("can't move across volumes", EINVAL);
    if (dst_parent == 0) return Status::failure("bad destination path", ENOENT);

    // An existing directory as destination means moving into it under the old name: "a.txt" to
    // "Docs" with id 30 becomes "a.txt" in 30, and a second lookup sees whether that name is
    // taken. The source itself is excepted, or changing "Docs" to "docs" would try to move the
    // directory into itself.
    if (*found && dst.record_type == CATALOG_DIRECTORY &&
        (!is_dir || src.dir.dir_id != dst.dir.dir_id)) {
        dst_parent = dst.dir.dir_id;
        dst_name = src_name;
        found = catalog_lookup(vol, dst_parent, dst_name.view(), nullptr, nullptr, nullptr);
        if (!found.ok()) return found.status();
    }
    // For an entry that exists, the lookup gives the name as stored, which would hide a change of
    // case. The spelling typed in the path is put back so that move_entry can see the difference.
    if (*found) typed_name(dstpath, dst_parent == ROOT_PARENT_ID, &dst_name);
    return move_entry(vol, src, src_parent, src_name, dst_parent, dst_name, *found);
}

Status rename_in(Volume* vol, uint32_t src_dir, const char* src_typed, uint32_t dst_dir,
                 const char* dst_typed) {
    if (Status s = check_volume(vol); !s.ok()) return s;
    CatalogRecord src;
    uint32_t src_parent;
    CatalogName src_name;
    if (Status s = find_in(vol, src_dir, src_typed, &src, &src_parent, &src_name, nullptr); !s.ok())
        return s;
    uint32_t dst_parent;
    CatalogName dst_name;
    // Only the destination's existence, parent and name are needed, so no record is asked for. An
    // existing directory is not entered here as it is in rename_entry: dst_typed is the new name
    // itself.
    Result<bool> found =
        resolve_in(vol, dst_dir, dst_typed, nullptr, &dst_parent, &dst_name, nullptr);
    if (!found.ok()) return found.status();
    if (dst_parent == 0) return Status::failure("bad destination path", ENOENT);
    if (*found) dst_name = catalog_name(dst_typed);
    return move_entry(vol, src, src_parent, src_name, dst_parent, dst_name, *found);
}

}  // namespace

Status vl_rename(Volume* vol, const char* srcpath, const char* dstpath) {
    return rename_entry(vol, srcpath, dstpath);
}

// Both ends are given by ids on the one volume, so the test against moving across volumes that
// vl_rename needs does not arise.
Status vl_rename_in(Volume* vol, uint32_t src_dir, const char* src_name, uint32_t dst_dir,
                    const char* dst_name) {
    return rename_in(vol, src_dir, src_name, dst_dir, dst_name);
}

}  // namespace quivane
