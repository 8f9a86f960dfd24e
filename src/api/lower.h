// Crossings between the C++ interface and the lower, C-level one
// (hfs/library.h), for code that hands the lower interface's records to
// functions not yet taking this interface's (the conversions of
// src/convert take DirEntry). Transitional: it goes with the last of them.
#pragma once

#include "api/entry.h"
#include "hfs/library.h"

namespace quivane {

// The record the lower interface fills for the entry, byte for byte as its
// vl_stat does: the name zero-padded, the folder or file part alone set.
DirEntry to_dir_entry(const Entry& entry);

// The entry a lower record describes, into entry (its name's storage
// reused).
void to_entry(const DirEntry& ent, Entry& entry);
inline Entry to_entry(const DirEntry& ent) {
    Entry entry;
    to_entry(ent, entry);
    return entry;
}

}  // namespace quivane
