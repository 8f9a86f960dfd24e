// HFS behind the C++ interface: its driver, over the library's vl_ calls
// (hfs/library.h), whose handles are the driver's. The crossings between the
// two serve the interface's handles made from the library's and the
// transitional raw() and release() that give them back.
#pragma once

#include "api/entry.h"
#include "api/file_system.h"
#include "hfs/library.h"

namespace quivane {

const FileSystem& hfs_file_system();

// The driver's handle of a volume the library mounted.
DriverVolume* hfs_handle(Volume* vol);
// The library's handles behind a driver's: null unless fs is HFS's.
Volume* hfs_volume(const FileSystem* fs, DriverVolume* vol);
File* hfs_file(const FileSystem* fs, DriverFork* file);
Dir* hfs_dir(const FileSystem* fs, DriverListing* dir);

// The crossings between the interface's entries and the library's records,
// for the driver's calls and for tests that compare the two.
// The record the library fills for the entry, byte for byte as its vl_stat
// does: the name zero-padded, the folder or file part alone set.
DirEntry to_dir_entry(const Entry& entry);
// The entry a library record describes, into entry (its name's storage
// reused).
void to_entry(const DirEntry& ent, Entry& entry);
inline Entry to_entry(const DirEntry& ent) {
    Entry entry;
    to_entry(ent, entry);
    return entry;
}

}  // namespace quivane
