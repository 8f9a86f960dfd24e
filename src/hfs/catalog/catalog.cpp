// Catalog logic shared by the public operations: lookups, in-place record
// write-back, path resolution, volume counts and directory creation.
//
// Path syntax: components separated by colons, each 1 to 31 bytes of
// anything but a colon. A path with a colon that is not its first character
// is absolute and starts with a volume name (at most 27 characters); any
// other path is relative to the volume's current directory. A leading colon
// only marks a path relative; every further colon right after a colon moves
// up one directory; a trailing colon after a name is allowed.
#include "hfs/catalog/catalog.h"

#include <cstring>
#include <ctime>
#include <memory>

#include "hfs/btree/btree.h"
#include "hfs/catalog/fail.h"
#include "hfs/format/volume_format.h"
#include "hfs/volume/extent_records.h"
#include "hfs/volume/fork.h"
#include "hfs/volume/session.h"
#include "hfs/volume/volume.h"
#include "util/codec.h"

namespace quivane {

namespace {

constexpr unsigned RECORD_BUFFER = 256;  // a leaf record or an index record

// A record shorter than its new contents (a short thread of another
// writer) is replaced under the same key by a whole one: success, or the
// failure.
Status replace_short_record(Node* node, const unsigned char* data, unsigned length) {
    BTree* tree = node->tree;
    const unsigned char* old = node_record(node, node->rnum);
    unsigned key_size = record_data_offset(old);
    unsigned char record[RECORD_BUFFER] = {};
    std::memcpy(record, old, key_size);
    std::memcpy(record + key_size, data, length);
    if (Status s = reserve_btree_nodes(tree, 1); !s.ok()) return s;
    if (Status s = btree_delete(tree, record); !s.ok()) return s;
    return btree_insert(tree, record, key_size + length);
}

void copy_name(char* out, const char* name, size_t len) {
    std::memcpy(out, name, len);
    out[len] = '\0';
}

}  // namespace

Result<bool> catalog_lookup(Volume* vol, uint32_t parent_id, std::string_view name,
                            CatalogRecord* rec, CatalogName* name_out, Node* node) {
    CatalogKey key;
    unsigned char packed[CATALOG_KEY_BUFFER];
    Node local;
    if (!node) node = &local;
    build_catalog_key(&key, parent_id, name);
    pack_catalog_key(&key, packed, nullptr);
    Result<bool> found = btree_search(&vol->catalog_tree, packed, node);
    if (!found.ok() || !*found) return found;
    if (name_out) {
        CatalogKey stored;
        unpack_catalog_key(node_record(node, node->rnum), &stored);
        *name_out = stored.ckrCName;
    }
    if (rec) {
        if (Status s = unpack_leaf(node, nullptr, rec); !s.ok()) return s;
    }
    return true;
}

Status unpack_leaf(const Node* node, CatalogKey* key, CatalogRecord* rec) {
    Result<unsigned> off = leaf_data_at(node, 2);
    if (!off.ok()) return off.status();
    const unsigned char* found = node_record(node, node->rnum);
    unsigned available = node_record_length(node, node->rnum) - *off;
    Result<unsigned> whole = leaf_data_at(node, catalog_record_minimum(found + *off, available));
    if (!whole.ok()) return whole.status();
    if (key) unpack_catalog_key(found, key);
    if (rec) {
        // A short thread reads as if zeros followed its name.
        unsigned char data[LARGEST_CATALOG_RECORD] = {};
        std::memcpy(data, found + *off, std::min<size_t>(available, sizeof data));
        unpack_catalog_record(data, rec);
    }
    return {};
}

Result<bool> thread_lookup(Volume* vol, uint32_t id, CatalogRecord* rec, Node* node,
                           int expected_type) {
    CatalogRecord local;
    if (!rec) rec = &local;
    Node local_node;
    if (!node) node = &local_node;
    Result<bool> found = catalog_lookup(vol, id, "", rec, nullptr, node);
    if (!found.ok() || !*found) return found;
    if (rec->cdrType != expected_type) return node_damage(node, "bad thread record");
    return true;
}

Status store_catalog_record(const CatalogRecord* rec, Node* node) {
    unsigned char data[LARGEST_CATALOG_RECORD];
    unsigned length = 0;
    pack_catalog_record(rec, data, &length);
    Result<unsigned> off = leaf_data_at(node, 2);
    if (!off.ok()) return off.status();
    if (*off + length > node_record_length(node, node->rnum))
        return replace_short_record(node, data, length);
    std::memcpy(node_record(node, node->rnum) + *off, data, length);
    return write_node(node);
}

namespace {

// The directory `dir` itself, its record found through its thread: true,
// false (*parent 0), or the failure ("bad thread record", lookup failures).
Result<bool> resolve_directory(Volume* vol, uint32_t dir, CatalogRecord* rec, uint32_t* parent,
                               CatalogName* name_out, Node* node) {
    Result<bool> thread = thread_lookup(vol, dir, rec, node, CATALOG_DIRECTORY_THREAD);
    if (!thread.ok()) return thread;
    if (!*thread) {
        *parent = 0;
        return false;
    }
    CatalogName name = rec->thread.thdCName;
    *parent = rec->thread.thdParID;
    Result<bool> found = catalog_lookup(vol, *parent, name.view(), rec, name_out, node);
    // A thread without its directory record: there is no missing last
    // component a caller could create in its place.
    if (found.ok() && !*found) *parent = 0;
    return found;
}

// Makes the first volume of the caller's session named like the text before
// the colon the caller's volume: success, or the failure (ENAMETOOLONG).
Status switch_volume(Volume** vol, const char* path, const char* colon) {
    size_t len = static_cast<size_t>(colon - path);
    if (len > MAX_VOLUME_NAME) return errno_failure(ENAMETOOLONG);
    char name[MAX_VOLUME_NAME + 1];
    copy_name(name, path, len);
    for (const std::unique_ptr<Volume>& v : (*vol)->session->volumes) {
        if (mac_name_compare(name, v->mdb.drVN) == 0) {
            *vol = v.get();
            break;
        }
    }
    return {};
}

}  // namespace

Result<bool> resolve_path(Volume** vol, const char* path, CatalogRecord* rec, uint32_t* parent_out,
                          CatalogName* name_out, Node* node) {
    uint32_t local_parent;
    uint32_t* parent = parent_out ? parent_out : &local_parent;
    // Damage found in a record says which node holds it.
    Node local_node;
    if (!node) node = &local_node;
    if (*path == '\0') return Status::failure("empty path", ENOENT);
    *parent = 0;
    const char* p = path;
    const char* colon = std::strchr(path, ':');
    uint32_t dir;
    if (*p == ':' || !colon) {
        dir = (*vol)->cwd;
        if (*p == ':') ++p;
        if (*p == '\0') return resolve_directory(*vol, dir, rec, parent, name_out, node);
    } else {
        dir = ROOT_PARENT_ID;
        if (Status s = switch_volume(vol, path, colon); !s.ok()) return s;
    }
    for (;;) {
        while (*p == ':') {
            ++p;
            Result<bool> thread = thread_lookup(*vol, dir, rec, node, CATALOG_DIRECTORY_THREAD);
            if (!thread.ok()) return thread;
            if (!*thread) {
                *parent = 0;
                return false;
            }
            dir = rec->thread.thdParID;
        }
        if (*p == '\0') return resolve_directory(*vol, dir, rec, parent, name_out, node);
        size_t len = std::strcspn(p, ":");
        if (len > HFS_NAME_MAX) return errno_failure(ENAMETOOLONG);
        std::string_view component(p, len);
        p += len;
        if (*p == ':') ++p;
        *parent = dir;
        Result<bool> found = catalog_lookup(*vol, dir, component, rec, name_out, node);
        if (!found.ok()) return found;
        if (!*found) {
            if (*p != '\0') {
                *parent = 0;
            } else if (name_out) {
                *name_out = catalog_name(component);
            }
            return false;
        }
        if (rec->cdrType == CATALOG_DIRECTORY) {
            if (*p == '\0') return true;
            dir = rec->dir.dirDirID;
        } else if (rec->cdrType == CATALOG_FILE) {
            if (*p == '\0') return true;
            return Status::failure("invalid pathname", ENOTDIR);
        } else {
            return node_damage(node, "unexpected catalog record");
        }
    }
}

Result<bool> resolve_in(Volume* vol, uint32_t dir, const char* name, CatalogRecord* rec,
                        uint32_t* parent_out, CatalogName* name_out, Node* node,
                        CatalogRecord* dir_thread) {
    uint32_t local_parent;
    uint32_t* parent = parent_out ? parent_out : &local_parent;
    *parent = 0;
    std::string_view component;
    if (name) {
        if (*name == '\0') return Status::failure("empty path", ENOENT);
        component = name;
        if (component.size() > HFS_NAME_MAX) return errno_failure(ENAMETOOLONG);
        Result<bool> found = catalog_lookup(vol, dir, component, rec, name_out, node);
        if (!found.ok()) return found;
        if (*found) {
            *parent = dir;
            return true;
        }
    }
    // The directory itself must be there, for a caller to create in it.
    CatalogRecord thread;
    Node thread_node;
    Result<bool> found = catalog_lookup(vol, dir, "", &thread, nullptr, &thread_node);
    if (!found.ok() || !*found) return found;
    if (thread.cdrType == CATALOG_FILE_THREAD) return errno_failure(ENOTDIR);
    if (thread.cdrType != CATALOG_DIRECTORY_THREAD)
        return node_damage(&thread_node, "bad thread record");
    if (!name) return resolve_directory(vol, dir, rec, parent, name_out, node);
    *parent = dir;
    if (name_out) *name_out = catalog_name(component);
    if (dir_thread) *dir_thread = thread;
    return false;
}

Status find_path(Volume** vol, const char* path, CatalogRecord* rec, uint32_t* parent,
                 CatalogName* name, Node* node) {
    return must_exist(resolve_path(vol, path, rec, parent, name, node));
}

Status find_in(Volume* vol, uint32_t dir, const char* name, CatalogRecord* rec, uint32_t* parent,
               CatalogName* name_out, Node* node) {
    return must_exist(resolve_in(vol, dir, name, rec, parent, name_out, node));
}

Status check_volume(const Volume* vol) {
    if (!vol) return Status::failure("no volume is current", EINVAL);
    return {};
}

namespace {

// The directory record of directory id, found through its thread (given,
// or looked up): true (rec and node on it), false when either is missing or
// the record is no directory, or the lookup's failure.
Result<bool> directory_record(Volume* vol, uint32_t id, CatalogRecord* rec, Node* node,
                              const CatalogRecord* thread_read = nullptr) {
    if (thread_read) {
        *rec = *thread_read;
    } else {
        // Only a parent that is not there is reported as such; a lookup that
        // failed (a read, damage found on the way) says so itself.
        Result<bool> thread = thread_lookup(vol, id, rec, nullptr, CATALOG_DIRECTORY_THREAD);
        if (!thread.ok() || !*thread) return thread;
    }
    CatalogName name = rec->thread.thdCName;
    Result<bool> found = catalog_lookup(vol, rec->thread.thdParID, name.view(), rec, nullptr, node);
    if (!found.ok()) return found;
    return *found && rec->cdrType == CATALOG_DIRECTORY;
}

}  // namespace

Status check_room(Volume* vol, uint32_t parent_id, bool is_directory,
                  const CatalogRecord* parent_thread) {
    const Status full =
        Status::failure("directory holds 65535 entries, the most HFS allows", EMLINK);
    // The root's own counts are checked too, should another writer have
    // left them above its valence.
    const Mdb& mdb = vol->mdb;
    if (parent_id == ROOT_ID &&
        (is_directory ? mdb.drNmRtDirs : mdb.drNmFls) >= DIRECTORY_ENTRIES_MAX)
        return full;
    CatalogRecord rec;
    Node node;
    Result<bool> found = directory_record(vol, parent_id, &rec, &node, parent_thread);
    if (!found.ok()) return found.status();
    if (!*found) return Status::damage("can't find parent directory");
    if (rec.dir.dirVal >= DIRECTORY_ENTRIES_MAX) return full;
    return {};
}

Status adjust_counts(Volume* vol, uint32_t parent_id, bool is_directory, int delta) {
    Mdb& mdb = vol->mdb;
    if (is_directory) {
        mdb.drDirCnt += static_cast<uint32_t>(delta);
    } else {
        mdb.drFilCnt += static_cast<uint32_t>(delta);
    }
    vol->flags |= VOL_UPDATE_MDB;
    if (parent_id == ROOT_ID) {
        if (is_directory) {
            mdb.drNmRtDirs = static_cast<uint16_t>(mdb.drNmRtDirs + delta);
        } else {
            mdb.drNmFls = static_cast<uint16_t>(mdb.drNmFls + delta);
        }
    } else if (parent_id == ROOT_PARENT_ID) {
        return {};
    }
    CatalogRecord rec;
    Node node;
    Result<bool> found = directory_record(vol, parent_id, &rec, &node);
    if (!found.ok()) return found.status();
    if (!*found) return Status::damage("can't find parent directory");
    rec.dir.dirVal = static_cast<uint16_t>(rec.dir.dirVal + delta);
    rec.dir.dirMdDat = mac_time_now();
    return store_catalog_record(&rec, &node);
}

namespace {

// Packs key (parent, name) and rec into buf: the record's length.
unsigned pack_leaf(unsigned char* buf, uint32_t parent, std::string_view name,
                   const CatalogRecord* rec) {
    CatalogKey key;
    unsigned length = 0;
    build_catalog_key(&key, parent, name);
    pack_catalog_key(&key, buf, &length);
    pack_catalog_record(rec, buf + length, &length);
    return length;
}

}  // namespace

Status insert_catalog_record(Volume* vol, uint32_t parent, std::string_view name,
                             const CatalogRecord* rec) {
    unsigned char buf[RECORD_BUFFER];
    unsigned length = pack_leaf(buf, parent, name, rec);
    return btree_insert(&vol->catalog_tree, buf, length);
}

Status delete_catalog_record(Volume* vol, uint32_t parent, std::string_view name) {
    CatalogKey key;
    unsigned char packed[CATALOG_KEY_BUFFER];
    build_catalog_key(&key, parent, name);
    pack_catalog_key(&key, packed, nullptr);
    return btree_delete(&vol->catalog_tree, packed);
}

Status check_new_name(std::string_view name) {
    if (name == "." || name == "..") return Status::failure("name may not be . or ..", EINVAL);
    if (name.find('\0') != std::string_view::npos)
        return Status::failure("name may not hold a NUL byte", EINVAL);
    return {};
}

Status check_creatable(Volume* vol, const Result<bool>& found, uint32_t parent,
                       std::string_view name, bool is_directory,
                       const CatalogRecord* parent_thread) {
    if (!found.ok()) return found.status();
    if (!*found && parent == 0) return errno_failure(ENOENT);
    if (*found) return errno_failure(EEXIST);
    if (parent == ROOT_PARENT_ID) return errno_failure(EINVAL);
    if (Status s = check_new_name(name); !s.ok()) return s;
    if (volume_readonly(vol)) return readonly_failure(vol);
    return check_room(vol, parent, is_directory, parent_thread);
}

Result<uint32_t> take_catalog_id(Volume* vol) {
    // An entry given an id in use would share that entry's thread and
    // overflow extents; the volume's own ids name the root and the trees.
    uint32_t next = vol->mdb.drNxtCNID;
    if (next < FIRST_USER_ID) return Status::damage("bad next catalog node id");
    Result<bool> taken = catalog_lookup(vol, next, "", nullptr, nullptr, nullptr);
    if (!taken.ok()) return taken.status();
    if (*taken) return Status::damage("bad next catalog node id");
    vol->mdb.drNxtCNID = next + 1;
    vol->flags |= VOL_UPDATE_MDB;
    return next;
}

Status make_directory(Volume* vol, uint32_t parent_id, std::string_view name) {
    uint32_t id = ROOT_ID;
    // Formatting creates the root, under its parent id 1, before any id is
    // handed out; every other directory takes the next id, before anything
    // changes.
    if (parent_id != ROOT_PARENT_ID) {
        Result<uint32_t> taken = take_catalog_id(vol);
        if (!taken.ok()) return taken.status();
        id = *taken;
    }
    vol->flags |= VOL_UPDATE_MDB;
    if (Status s = reserve_btree_nodes(&vol->catalog_tree, 2); !s.ok()) return s;

    CatalogRecord rec;
    std::memset(&rec, 0, sizeof rec);
    rec.cdrType = CATALOG_DIRECTORY;
    rec.dir.dirDirID = id;
    rec.dir.dirCrDat = rec.dir.dirMdDat = mac_time_now();
    if (Status s = insert_catalog_record(vol, parent_id, name, &rec); !s.ok()) return s;

    CatalogRecord thread;
    std::memset(&thread, 0, sizeof thread);
    thread.cdrType = CATALOG_DIRECTORY_THREAD;
    thread.thread.thdParID = parent_id;
    thread.thread.thdCName = catalog_name(name);
    if (Status s = insert_catalog_record(vol, id, "", &thread); !s.ok()) return s;

    return adjust_counts(vol, parent_id, true, +1);
}

Status flush_file_record(File* file) {
    if ((file->vol->flags & VOL_READONLY) || !(file->flags & FILE_UPDATE_CATREC)) return {};
    FileRecord& f = file->cat.file;
    f.filClpSize = static_cast<uint16_t>(file->clump);
    Node node;
    CatalogRecord found;
    Result<bool> there =
        catalog_lookup(file->vol, file->parid, file->name.view(), &found, nullptr, &node);
    if (Status s = must_exist(there); !s.ok()) return s;
    // Rewriting another kind of record in place would overrun the node.
    if (found.cdrType != CATALOG_FILE || found.file.filFlNum != f.filFlNum)
        return Status::damage("catalog record of open file changed");
    if (Status s = store_catalog_record(&file->cat, &node); !s.ok()) return s;
    file->flags &= ~FILE_UPDATE_CATREC;
    return {};
}

}  // namespace quivane
