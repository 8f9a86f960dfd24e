// The conversions between catalog records and the public DirEntry.
#pragma once

#include <cstdint>

#include "hfs/catalog/calls.h"
#include "hfs/format/records.h"

namespace quivane {

// Fills ent from a directory or file record filed under (parent_id, name).
void entry_from_record(uint32_t parent_id, const CatalogName& name, const CatalogRecord* rec,
                       DirEntry* ent);
// Takes the changeable attributes of ent into rec (dates, Finder fields,
// locked bit, type and creator); names, IDs, valence and sizes stay.
void record_from_entry(CatalogRecord* rec, const DirEntry* ent);

}  // namespace quivane
