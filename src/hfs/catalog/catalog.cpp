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

#include "hfs/btree/btree.h"
#include "hfs/catalog/fail.h"
#include "hfs/catalog/mount.h"
#include "hfs/format/volume_format.h"
#include "hfs/volume/extent_records.h"
#include "hfs/volume/fork.h"
#include "hfs/volume/volume.h"
#include "util/codec.h"

namespace quivane {

namespace {

constexpr unsigned RECORD_BUFFER = 256;  // a leaf record or an index record

// A record shorter than its new contents (a short thread of another
// writer) is replaced under the same key by a whole one: 0, or -1.
int replace_short_record(Node* node, const unsigned char* data, unsigned length) {
    BTree* tree = node->tree;
    const unsigned char* old = node_record(node, node->rnum);
    unsigned key_size = record_data_offset(old);
    unsigned char record[RECORD_BUFFER] = {};
    std::memcpy(record, old, key_size);
    std::memcpy(record + key_size, data, length);
    if (fail_status(reserve_btree_nodes(tree, 1)) < 0 ||
        fail_status(btree_delete(tree, record)) < 0)
        return -1;
    return fail_status(btree_insert(tree, record, key_size + length));
}

void copy_name(char* out, const char* name, size_t len) {
    std::memcpy(out, name, len);
    out[len] = '\0';
}

}  // namespace

int catalog_lookup(Volume* vol, uint32_t parent_id, const char* name, CatalogRecord* rec,
                   char* name_out, Node* node) {
    CatalogKey key;
    unsigned char packed[CATALOG_KEY_BUFFER];
    Node local;
    if (!node) node = &local;
    build_catalog_key(&key, parent_id, name);
    pack_catalog_key(&key, packed, nullptr);
    int r = lookup_outcome(btree_search(&vol->catalog_tree, packed, node));
    if (r != 1) return r;
    if (name_out) {
        CatalogKey stored;
        unpack_catalog_key(node_record(node, node->rnum), &stored);
        std::memcpy(name_out, stored.name, sizeof stored.name);
    }
    if (rec && unpack_leaf(node, nullptr, rec) < 0) return -1;
    return 1;
}

int unpack_leaf(const Node* node, CatalogKey* key, CatalogRecord* rec) {
    int off = leaf_data_offset(node, 2);
    if (off < 0) return -1;
    const unsigned char* found = node_record(node, node->rnum);
    unsigned available = node_record_length(node, node->rnum) - static_cast<unsigned>(off);
    if (leaf_data_offset(node, catalog_record_minimum(found + off, available)) < 0) return -1;
    if (key) unpack_catalog_key(found, key);
    if (rec) {
        // A short thread reads as if zeros followed its name.
        unsigned char data[LARGEST_CATALOG_RECORD] = {};
        std::memcpy(data, found + off, std::min<size_t>(available, sizeof data));
        unpack_catalog_record(data, rec);
    }
    return 0;
}

int thread_lookup(Volume* vol, uint32_t id, CatalogRecord* rec, Node* node, int expected_type) {
    CatalogRecord local;
    if (!rec) rec = &local;
    int r = catalog_lookup(vol, id, "", rec, nullptr, node);
    if (r != 1) return r;
    if (rec->record_type != expected_type) return fail_eio("bad thread record");
    return 1;
}

int store_catalog_record(const CatalogRecord* rec, Node* node) {
    unsigned char data[LARGEST_CATALOG_RECORD];
    unsigned length = 0;
    pack_catalog_record(rec, data, &length);
    int off = leaf_data_offset(node, 2);
    if (off < 0) return -1;
    if (off + length > node_record_length(node, node->rnum))
        return replace_short_record(node, data, length);
    std::memcpy(node_record(node, node->rnum) + off, data, length);
    return fail_status(write_node(node));
}

namespace {

// The directory `dir` itself, its record found through its thread: 1, 0 (not
// found: ENOENT, *parent 0), or -1 (EIO "bad thread record", lookup failures).
int resolve_directory(Volume* vol, uint32_t dir, CatalogRecord* rec, uint32_t* parent,
                      char* name_out, Node* node) {
    int r = thread_lookup(vol, dir, rec, node, CATALOG_DIRECTORY_THREAD);
    if (r < 0) return -1;
    if (r == 0) {
        *parent = 0;
        return 0;
    }
    char name[32];
    std::memcpy(name, rec->thread.name, sizeof name);
    *parent = rec->thread.parent_id;
    r = catalog_lookup(vol, *parent, name, rec, name_out, node);
    // A thread without its directory record: there is no missing last
    // component a caller could create in its place.
    if (r == 0) *parent = 0;
    return r;
}

// Makes the first mounted volume named like the text before the colon the
// caller's volume: 0, or -1 (ENAMETOOLONG).
int switch_volume(Volume** vol, const char* path, const char* colon) {
    size_t len = static_cast<size_t>(colon - path);
    if (len > MAX_VOLUME_NAME) return fail_errno(ENAMETOOLONG);
    char name[MAX_VOLUME_NAME + 1];
    copy_name(name, path, len);
    for (Volume* v = mounted_volumes; v; v = v->next) {
        if (mac_name_compare(name, v->mdb.drVN) == 0) {
            *vol = v;
            break;
        }
    }
    return 0;
}

}  // namespace

int resolve_path(Volume** vol, const char* path, CatalogRecord* rec, uint32_t* parent_out,
                 char* name_out, Node* node) {
    uint32_t local_parent;
    uint32_t* parent = parent_out ? parent_out : &local_parent;
    if (*path == '\0') return fail_with("empty path", ENOENT);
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
        if (switch_volume(vol, path, colon) < 0) return -1;
    }
    for (;;) {
        while (*p == ':') {
            ++p;
            int r = thread_lookup(*vol, dir, rec, node, CATALOG_DIRECTORY_THREAD);
            if (r < 0) return -1;
            if (r == 0) {
                *parent = 0;
                return 0;
            }
            dir = rec->thread.parent_id;
        }
        if (*p == '\0') return resolve_directory(*vol, dir, rec, parent, name_out, node);
        size_t len = std::strcspn(p, ":");
        if (len > HFS_NAME_MAX) return fail_errno(ENAMETOOLONG);
        char component[32];
        copy_name(component, p, len);
        p += len;
        if (*p == ':') ++p;
        *parent = dir;
        int r = catalog_lookup(*vol, dir, component, rec, name_out, node);
        if (r < 0) return -1;
        if (r == 0) {
            if (*p != '\0') {
                *parent = 0;
            } else if (name_out) {
                std::memcpy(name_out, component, sizeof component);
            }
            return 0;
        }
        if (rec->record_type == CATALOG_DIRECTORY) {
            if (*p == '\0') return 1;
            dir = rec->dir.dir_id;
        } else if (rec->record_type == CATALOG_FILE) {
            if (*p == '\0') return 1;
            return fail_with("invalid pathname", ENOTDIR);
        } else {
            return fail_eio("unexpected catalog record");
        }
    }
}

int resolve_in(Volume* vol, uint32_t dir, const char* name, CatalogRecord* rec,
               uint32_t* parent_out, char* name_out, Node* node) {
    uint32_t local_parent;
    uint32_t* parent = parent_out ? parent_out : &local_parent;
    *parent = 0;
    char component[32];
    if (name) {
        if (*name == '\0') return fail_with("empty path", ENOENT);
        size_t len = std::strlen(name);
        if (len > HFS_NAME_MAX) return fail_errno(ENAMETOOLONG);
        copy_name(component, name, len);
        int r = catalog_lookup(vol, dir, component, rec, name_out, node);
        if (r != 0) {
            if (r == 1) *parent = dir;
            return r;
        }
    }
    // The directory itself must be there, for a caller to create in it.
    CatalogRecord thread;
    int r = catalog_lookup(vol, dir, "", &thread, nullptr, nullptr);
    if (r <= 0) return r;
    if (thread.record_type == CATALOG_FILE_THREAD) return fail_errno(ENOTDIR);
    if (thread.record_type != CATALOG_DIRECTORY_THREAD) return fail_eio("bad thread record");
    if (!name) return resolve_directory(vol, dir, rec, parent, name_out, node);
    *parent = dir;
    if (name_out) std::memcpy(name_out, component, sizeof component);
    return 0;
}

int check_volume(const Volume* vol) {
    if (!vol) return fail_with("no volume is current", EINVAL);
    return 0;
}

int adjust_counts(Volume* vol, uint32_t parent_id, bool is_directory, int delta) {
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
        return 0;
    }
    CatalogRecord rec;
    Node node;
    if (thread_lookup(vol, parent_id, &rec, nullptr, CATALOG_DIRECTORY_THREAD) == 1) {
        char name[32];
        std::memcpy(name, rec.thread.name, sizeof name);
        if (catalog_lookup(vol, rec.thread.parent_id, name, &rec, nullptr, &node) == 1 &&
            rec.record_type == CATALOG_DIRECTORY) {
            rec.dir.valence = static_cast<uint16_t>(rec.dir.valence + delta);
            rec.dir.modify_date = mac_time_now();
            return store_catalog_record(&rec, &node);
        }
    }
    return fail_eio("can't find parent directory");
}

namespace {

// Packs key (parent, name) and rec into buf: the record's length.
unsigned pack_leaf(unsigned char* buf, uint32_t parent, const char* name,
                   const CatalogRecord* rec) {
    CatalogKey key;
    unsigned length = 0;
    build_catalog_key(&key, parent, name);
    pack_catalog_key(&key, buf, &length);
    pack_catalog_record(rec, buf + length, &length);
    return length;
}

}  // namespace

int insert_catalog_record(Volume* vol, uint32_t parent, const char* name,
                          const CatalogRecord* rec) {
    unsigned char buf[RECORD_BUFFER];
    unsigned length = pack_leaf(buf, parent, name, rec);
    return fail_status(btree_insert(&vol->catalog_tree, buf, length));
}

int delete_catalog_record(Volume* vol, uint32_t parent, const char* name) {
    CatalogKey key;
    unsigned char packed[CATALOG_KEY_BUFFER];
    build_catalog_key(&key, parent, name);
    pack_catalog_key(&key, packed, nullptr);
    return fail_status(btree_delete(&vol->catalog_tree, packed));
}

int check_new_name(const char* name) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return fail_with("name may not be . or ..", EINVAL);
    return 0;
}

int take_catalog_id(Volume* vol, uint32_t* id) {
    // An entry given an id in use would share that entry's thread and
    // overflow extents; the volume's own ids name the root and the trees.
    uint32_t next = vol->mdb.drNxtCNID;
    if (next < FIRST_USER_ID) return fail_eio("bad next catalog node id");
    int r = catalog_lookup(vol, next, "", nullptr, nullptr, nullptr);
    if (r < 0) return -1;
    if (r == 1) return fail_eio("bad next catalog node id");
    *id = next;
    vol->mdb.drNxtCNID = next + 1;
    vol->flags |= VOL_UPDATE_MDB;
    return 0;
}

int make_directory(Volume* vol, uint32_t parent_id, const char* name) {
    uint32_t id = ROOT_ID;
    // Formatting creates the root, under its parent id 1, before any id is
    // handed out; every other directory takes the next id, before anything
    // changes.
    if (parent_id != ROOT_PARENT_ID && take_catalog_id(vol, &id) < 0) return -1;
    vol->flags |= VOL_UPDATE_MDB;
    if (fail_status(reserve_btree_nodes(&vol->catalog_tree, 2)) < 0) return -1;

    CatalogRecord rec;
    std::memset(&rec, 0, sizeof rec);
    rec.record_type = CATALOG_DIRECTORY;
    rec.dir.dir_id = id;
    rec.dir.create_date = rec.dir.modify_date = mac_time_now();
    if (insert_catalog_record(vol, parent_id, name, &rec) < 0) return -1;

    CatalogRecord thread;
    std::memset(&thread, 0, sizeof thread);
    thread.record_type = CATALOG_DIRECTORY_THREAD;
    thread.thread.parent_id = parent_id;
    copy_name(thread.thread.name, name, strnlen(name, HFS_NAME_MAX));
    if (insert_catalog_record(vol, id, "", &thread) < 0) return -1;

    return adjust_counts(vol, parent_id, true, +1);
}

int flush_file_record(File* file) {
    if ((file->vol->flags & VOL_READONLY) || !(file->flags & FILE_UPDATE_CATREC)) return 0;
    FileRecord& f = file->cat.file;
    f.clump_size = static_cast<uint16_t>(file->clump);
    Node node;
    CatalogRecord found;
    int r = catalog_lookup(file->vol, file->parid, file->name, &found, nullptr, &node);
    if (r <= 0) return -1;
    // Rewriting another kind of record in place would overrun the node.
    if (found.record_type != CATALOG_FILE || found.file.file_id != f.file_id)
        return fail_eio("catalog record of open file changed");
    if (store_catalog_record(&file->cat, &node) < 0) return -1;
    file->flags &= ~FILE_UPDATE_CATREC;
    return 0;
}

}  // namespace quivane
