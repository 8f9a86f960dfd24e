// Open directory listings and the conversions between catalog records and
// the public DirEntry.
#pragma once

#include <cstdint>

#include "hfs/btree/btree.h"
#include "hfs/format/records.h"
#include "hfs/library.h"

namespace quivane {

struct Dir {
    Volume* vol;          // holds the listed directory, and the Dir (Volume::dirs)
    uint32_t dirid;       // listed directory; 0 for the listing of mounted volumes
    Node node;            // private copy of the leaf being read; rnum -1 = end
    Volume* next_volume;  // listing of mounted volumes: the one to report next
    uint32_t steps;       // leaves visited, to stop on a looping chain
};

// Fills ent from a directory or file record filed under (parent_id, name).
void entry_from_record(uint32_t parent_id, const CatalogName& name, const CatalogRecord* rec,
                       DirEntry* ent);
// Takes the changeable attributes of ent into rec (dates, Finder fields,
// locked bit, type and creator); names, IDs, valence and sizes stay.
void record_from_entry(CatalogRecord* rec, const DirEntry* ent);

}  // namespace quivane
