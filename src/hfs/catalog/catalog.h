// Catalog logic shared by every public operation: lookups by parent and
// name, by thread and by fork extent, in-place record write-back, path
// resolution, the current-volume fallback, counts and directory creation.
#pragma once

#include <cstdint>
#include <string_view>

#include "hfs/format/records.h"
#include "util/result.h"

namespace quivane {

struct Volume;
struct File;
struct Node;

// Finds (parent_id, name) in the catalog, name compared by all its bytes:
// true found (record, stored name and node positioned on the record, each
// when given), false not found, or the failure.
Result<bool> catalog_lookup(Volume* vol, uint32_t parent_id, std::string_view name,
                            CatalogRecord* rec, CatalogName* name_out, Node* node);

// Decodes the key and the record at node's current leaf record, checking
// that the record holds its data: success, or the damage ("bad catalog
// record", in its node).
Status unpack_leaf(const Node* node, CatalogKey* key, CatalogRecord* rec);

// Finds the thread of id and checks its type (CATALOG_DIRECTORY_THREAD or
// CATALOG_FILE_THREAD): true, false, or the failure ("bad thread record" in
// its node on a wrong type).
Result<bool> thread_lookup(Volume* vol, uint32_t id, CatalogRecord* rec, Node* node,
                           int expected_type);

// Rewrites the data of node's current record (same type, same size) and
// writes the node: success, or the failure.
Status store_catalog_record(const CatalogRecord* rec, Node* node);

// Writes cat back to the catalog when FILE_UPDATE_CATREC is set on a
// writable volume: success, or the failure (not found: null message, ENOENT).
Status flush_file_record(File* file);

// Resolves path on *vol (which an absolute path may switch to another
// mounted volume): true found; false not found with *parent_out the
// directory in which the last component would go (0 when a directory on the
// way is missing) and name_out the missing name as typed; or the failure.
Result<bool> resolve_path(Volume** vol, const char* path, CatalogRecord* rec, uint32_t* parent_out,
                          CatalogName* name_out, Node* node);

// Resolves an entry of the directory with id dir as resolve_path resolves a
// path's last component (name: one component of 1 to 31 bytes, colons
// included), or with a null name the directory itself as ":" from it. Not
// found with *parent_out 0: no directory has that id; ENOTDIR when it is a file.
// Not found with *parent_out dir: dir_thread (when given) holds the
// directory's thread, which a creation in it looks up next.
Result<bool> resolve_in(Volume* vol, uint32_t dir, const char* name, CatalogRecord* rec,
                        uint32_t* parent_out, CatalogName* name_out, Node* node,
                        CatalogRecord* dir_thread = nullptr);

// resolve_path, "not found" being the failure ENOENT: success, or the
// failure.
Status find_path(Volume** vol, const char* path, CatalogRecord* rec, uint32_t* parent,
                 CatalogName* name, Node* node);
// resolve_in, "not found" being the failure ENOENT: success, or the failure.
Status find_in(Volume* vol, uint32_t dir, const char* name, CatalogRecord* rec, uint32_t* parent,
               CatalogName* name_out, Node* node);

// Every vl_ call names its volume; a null one is refused: success, or the
// failure ("no volume is current", EINVAL).
Status check_volume(const Volume* vol);

// Adds delta to the volume counts and to the valence of parent_id (whose
// modify date becomes now): success, or the failure ("can't find parent
// directory", EIO, when it is not there; else the lookup's own).
Status adjust_counts(Volume* vol, uint32_t parent_id, bool is_directory, int delta);

// Packs (parent, name) with rec and inserts it into the catalog tree; nodes
// must have been reserved: success, or the failure.
Status insert_catalog_record(Volume* vol, uint32_t parent, std::string_view name,
                             const CatalogRecord* rec);
// Deletes the catalog record keyed (parent, name): success, or the failure.
Status delete_catalog_record(Volume* vol, uint32_t parent, std::string_view name);

// Takes the MDB's next catalog node id for a new entry: the id, or the
// failure ("bad next catalog node id", EIO) when that id is reserved or
// already has a thread, as a damaged MDB would have it.
Result<uint32_t> take_catalog_id(Volume* vol);

// A name a new entry may take: success, or the failure (EINVAL: "name may
// not be . or ..", which Apple's checker calls illegal, or "name may not
// hold a NUL byte", which a lookup by a path could never find).
Status check_new_name(std::string_view name);

// Whether directory parent_id has room for one more entry (a directory or
// a file): success, or the failure (EMLINK when its valence, or for the
// root its drNmRtDirs or drNmFls, is at DIRECTORY_ENTRIES_MAX; "can't find
// parent directory", EIO, when it is not there; else the lookup's own).
// parent_thread: the directory's thread when the caller has just read it.
Status check_room(Volume* vol, uint32_t parent_id, bool is_directory,
                  const CatalogRecord* parent_thread = nullptr);

// Whether the entry that a lookup by path or in a directory did not find
// (found false) may be created as name in parent: success, or the failure
// (the lookup's; ENOENT without a parent, EEXIST when found, EINVAL beside
// the root, a name check_new_name refuses, EROFS on a read-only volume, a
// parent check_room finds full).
Status check_creatable(Volume* vol, const Result<bool>& found, uint32_t parent,
                       std::string_view name, bool is_directory,
                       const CatalogRecord* parent_thread = nullptr);

// Creates directory name under parent_id with its thread: success, or the
// failure.
Status make_directory(Volume* vol, uint32_t parent_id, std::string_view name);

}  // namespace quivane
