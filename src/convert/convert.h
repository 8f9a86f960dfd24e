// File conversions of the copy command: copy-in (host file onto the volume)
// and copy-out (HFS file to the host), each as MacBinary II, BinHex 4.0,
// text or raw. The conversions never print: each returns success or the
// failure, whose message is null when the library gave only an error number.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "convert/hfs_place.h"
#include "util/result.h"

namespace quivane {

// The HFS files one copy run has created (their catalog ids): a later
// source of the run that would land on one of them is refused instead of
// replacing it, so two host names that become one HFS name lose nothing.
struct CopyInNames {
    std::set<uint32_t> created;
};

// Copy-in: (host source path, volume, HFS destination, the run's files or
// null). The destination (a path, or an entry of a directory by its id) is an existing HFS
// directory, which receives the file under its derived or recorded name, or the HFS file itself,
// which is replaced unless names holds it. A name derived from the host path is converted to the
// volume's characters (platform/charset.h) and cut to 31 of its bytes. "-" reads standard input.
// Backslashes of the source path are turned into '/' in place, so later messages show it that way.
using CopyInConversion = Status (*)(char* path, VolumeRef vol, const HfsPlace& dest,
                                    CopyInNames* names);
Status copyin_macbinary(char* path, VolumeRef vol, const HfsPlace& dest, CopyInNames* names);
Status copyin_binhex(char* path, VolumeRef vol, const HfsPlace& dest, CopyInNames* names);
Status copyin_text(char* path, VolumeRef vol, const HfsPlace& dest, CopyInNames* names);
Status copyin_raw(char* path, VolumeRef vol, const HfsPlace& dest, CopyInNames* names);

// The host files one copy run has written (their absolute paths): a later
// source of the run that would land on one of them is refused instead of
// overwriting it ("a b" and "a_b" both become host "a_b").
struct CopyOutNames {
    std::set<std::string> written;
};

// Copy-out: (volume, HFS source (a path, or an entry of a directory by its
// id), host destination, the run's files or null). The destination is an existing host directory,
// which receives the file under a name derived from the HFS name (in the host's characters, with
// ".bin", ".hqx" or ".txt" for the first three), or the host file itself, created or truncated
// unless names holds it. "-" writes standard output.
using CopyOutConversion = Status (*)(VolumeRef vol, const HfsPlace& path, const char* dest,
                                     CopyOutNames* names);
Status copyout_macbinary(VolumeRef vol, const HfsPlace& path, const char* dest,
                         CopyOutNames* names);
Status copyout_binhex(VolumeRef vol, const HfsPlace& path, const char* dest, CopyOutNames* names);
Status copyout_text(VolumeRef vol, const HfsPlace& path, const char* dest, CopyOutNames* names);
Status copyout_raw(VolumeRef vol, const HfsPlace& path, const char* dest, CopyOutNames* names);

}  // namespace quivane
