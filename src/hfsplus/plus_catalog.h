// The catalog of an HFS Plus volume as entries: lookups by parent and
// name, threads, the walk over a folder's entries, and hard links taken
// through to the files and folders they name.
#pragma once

#include <cstdint>

#include "hfs/btree/btree.h"
#include "hfsplus/catalog_records.h"
#include "hfsplus/plus_format.h"
#include "hfsplus/plus_volume.h"
#include "util/result.h"

namespace quivane {

// An entry of a folder: its name and parent as filed, and the record it
// stands for (a hard link's target's).
struct PlusEntry {
    PlusName name;
    uint32_t parent = 0;
    PlusCatalogRecord rec;
    bool link = false;  // a hard link, rec its target's
};

// The folder or file filed as name in parent: its record as filed (and in
// stored, when given, its name as the catalog spells it), or the failure
// (ENOENT when there is none).
Result<PlusCatalogRecord> catalog_lookup(PlusVolume* vol, uint32_t parent, const PlusName& name,
                                         PlusName* stored = nullptr);
// The thread of the folder or file with that id: it, or ENOENT.
Result<PlusCatalogThread> catalog_thread(PlusVolume* vol, uint32_t id);
// The entry filed as name in parent, a hard link taken through: it, or
// the failure (ENOENT).
Result<PlusEntry> catalog_entry(PlusVolume* vol, uint32_t parent, const PlusName& name);
// The entry of the folder with that id (the root's, with its parent 1):
// it, or the failure (ENOENT; ENOTDIR for a file's id).
Result<PlusEntry> folder_entry(PlusVolume* vol, uint32_t id);
// Takes a hard link's record through to its target's: success (a record
// that is no link stays), or the failure.
Status follow_link(PlusVolume* vol, PlusEntry* entry);
// Whether the entry is one of the volume's own that a listing of the root
// leaves out: the hard links' folders and the journal's files.
bool hidden_entry(const PlusVolume* vol, const PlusEntry& entry);

// The walk over the entries of a folder, in the catalog's order.
class FolderWalk {
   public:
    // extents: the entries' forks come with their extents, to be mapped;
    // else with their lengths alone, as a listing shows them.
    FolderWalk(PlusVolume* vol, uint32_t folder, bool extents = true)
        : vol_(vol), folder_(folder), extents_(extents) {}
    // The next entry, links taken through and the volume's own left out:
    // true with it, false at the end, or the failure.
    Result<bool> next(PlusEntry& entry);

   private:
    Result<bool> advance();

    PlusVolume* vol_;
    uint32_t folder_;
    bool extents_;
    Node node_{};
    bool started_ = false;
    bool done_ = false;
    uint32_t steps_ = 0;
};

}  // namespace quivane
