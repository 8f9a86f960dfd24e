// The shared steps of the copy-in and copy-out conversions (see copyin.cpp
// and copyout.cpp), for the conversions kept in files of their own.
#pragma once

#include <string>

#include "convert/hfs_place.h"

namespace quivane {

struct Volume;
struct File;
struct CopyInNames;
struct CopyOutNames;

// Opens the host source ("-": standard input) and derives the HFS name,
// cut at suffix: a descriptor, or -1 with copyin_error set.
int copyin_open_source(char* path, std::string* name_out, const char* suffix);
// Creates and opens the HFS file, in the directory dest names under name or
// as dest itself, replacing an older file unless names (when given) holds
// it: the file, or null with copyin_error.
File* copyin_create_dest(Volume* vol, const HfsPlace& dest, const char* name, const char* type,
                         const char* creator, CopyInNames* names);
// Closes both; the first failure decides the message. The result.
int copyin_finish(int fd, File* file, int result);

// Opens the HFS file and derives the host name, with extension: the file,
// or null with copyout_error set.
File* copyout_open_source(Volume* vol, const HfsPlace& path, std::string* name_out,
                          const char* extension);
// Opens the host destination ("-", a directory receiving name, or the file
// itself, refused when names holds it): a descriptor, or -1 with copyout_error set.
int copyout_open_dest(const char* dest, const char* name, CopyOutNames* names);
// Closes both; the first failure decides the message. The result.
int copyout_finish(File* file, int fd, int result);

}  // namespace quivane
