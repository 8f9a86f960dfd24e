// Conversions between HFS files and AppleSingle files (forks and Finder
// information in one host file) or AppleDouble pairs (the data fork as the
// plain host file "name", everything else in the header file "._name").
// Like the other conversions they never print: each returns success or the
// failure.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "api/entry.h"
#include "api/file.h"
#include "api/volume.h"
#include "codec/applesingle.h"
#include "convert/convert.h"

namespace quivane {

// The single-file conversions, with the signatures of convert.h. Copy-in
// takes the HFS name from the host name (".as" cut for AppleSingle, whose
// Real Name entry wins when present); copy-out names the host file after
// the HFS file (".as" added for AppleSingle), its header "._" + that name.
Status copyin_applesingle(char* path, VolumeRef vol, const HfsPlace& dest, CopyInNames* names);
Status copyin_appledouble(char* path, VolumeRef vol, const HfsPlace& dest, CopyInNames* names);
Status copyout_applesingle(VolumeRef vol, const HfsPlace& path, const char* dest,
                           CopyOutNames* names);
Status copyout_appledouble(VolumeRef vol, const HfsPlace& path, const char* dest,
                           CopyOutNames* names);

// "dir/name" -> "dir/._name": the AppleDouble header path of a host path.
std::string appledouble_header_path(const std::string& path);

// Whether the host file at path begins with an AppleSingle (magic
// APPLESINGLE_MAGIC) or AppleDouble header; false when it cannot be read.
bool host_file_has_magic(const std::string& path, uint32_t magic);

// Copies in the pair: the data fork from data (empty: none), the rest from
// the header file (empty: none). dest, name and names as for create_hfs_dest.
Status appledouble_copyin(VolumeRef vol, const std::string& data, const std::string& header,
                          const HfsPlace& dest, const char* name, CopyInNames* names);

// Reads the AppleDouble header file of a folder into ent (Finder info,
// creation and backup dates; the modification date only when with_mddate),
// *dated telling whether it carries dates (macOS's own headers do not):
// success, or the failure.
Status appledouble_read_folder(const std::string& header, Entry* ent, bool with_mddate,
                               bool* dated);

// Writers into open host descriptors, for callers that open the host files
// themselves. The HFS file is open on its data fork; each returns success
// or the failure.
Status applesingle_write(OpenFork& file, int fd);
Status appledouble_write_data(OpenFork& file, int fd);
// The header of ent, with the resource fork of file (null for a folder).
Status appledouble_write_header(const Entry& ent, OpenFork* file, int fd);

}  // namespace quivane
