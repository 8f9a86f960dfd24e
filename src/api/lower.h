// Crossings between the C++ interface's entries and the lower, C-level
// interface's records (hfs/library.h), for this layer's calls over it and
// for tests that compare the two. Private to the layer: nothing above it
// sees the lower interface.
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
