// Where a conversion finds or puts its HFS file: a path, or an entry of a
// directory given by its id, as a walk through a folder tree has it (no
// directory need be made current, and a name goes in as it is).
#pragma once

#include <cstdint>

#include "hfs/library.h"

namespace quivane {

struct HfsPlace {
    // A path on the volume, as vl_ calls take it.
    HfsPlace(const char* path) : name(path) {}
    // The entry name of the directory with id dir.
    HfsPlace(uint32_t directory, const char* entry) : dir(directory), name(entry) {}

    uint32_t dir = 0;  // 0: name is a path
    const char* name;
};

inline Status place_stat(Volume* vol, const HfsPlace& at, DirEntry* ent) {
    return at.dir ? vl_stat_in(vol, at.dir, at.name, ent) : vl_stat(vol, at.name, ent);
}

inline Status place_setattr(Volume* vol, const HfsPlace& at, const DirEntry* ent) {
    return at.dir ? vl_setattr_in(vol, at.dir, at.name, ent) : vl_setattr(vol, at.name, ent);
}

inline Status place_delete(Volume* vol, const HfsPlace& at) {
    return at.dir ? vl_delete_in(vol, at.dir, at.name) : vl_delete(vol, at.name);
}

inline Status place_create(Volume* vol, const HfsPlace& at, const char* type, const char* creator) {
    return at.dir ? vl_create_in(vol, at.dir, at.name, type, creator)
                  : vl_create(vol, at.name, type, creator);
}

inline Result<bool> place_replacement_fits(Volume* vol, const HfsPlace& at, uint64_t dsize,
                                           uint64_t rsize) {
    return at.dir ? vl_replacement_fits_in(vol, at.dir, at.name, dsize, rsize)
                  : vl_replacement_fits(vol, at.name, dsize, rsize);
}

inline Result<File*> place_open(Volume* vol, const HfsPlace& at) {
    return at.dir ? vl_open_in(vol, at.dir, at.name) : vl_open(vol, at.name);
}

}  // namespace quivane
