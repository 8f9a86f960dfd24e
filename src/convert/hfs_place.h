// Where a conversion finds or puts its HFS file: a path, or an entry of a
// directory given by its id, as a walk through a folder tree has it (no
// directory need be made current, and a name goes in as it is).
#pragma once

#include <cstdint>

#include "api/volume.h"

namespace quivane {

struct HfsPlace {
    // A path on the volume, as VolumeRef takes it.
    HfsPlace(const char* path) : name(path) {}
    // The entry name of the directory with id dir.
    HfsPlace(uint32_t directory, const char* entry) : dir(directory), name(entry) {}

    uint32_t dir = 0;  // 0: name is a path
    const char* name;
};

inline Result<Entry> place_stat(VolumeRef vol, const HfsPlace& at) {
    return at.dir ? vol.stat(at.dir, at.name) : vol.stat(at.name);
}

inline Status place_delete(VolumeRef vol, const HfsPlace& at) {
    return at.dir ? vol.remove(at.dir, at.name) : vol.remove(at.name);
}

inline Status place_create(VolumeRef vol, const HfsPlace& at, FourCC type, FourCC creator) {
    return at.dir ? vol.create(at.dir, at.name, type, creator) : vol.create(at.name, type, creator);
}

inline Result<bool> place_replacement_fits(VolumeRef vol, const HfsPlace& at, uint64_t dsize,
                                           uint64_t rsize) {
    return at.dir ? vol.replacement_fits(at.dir, at.name, dsize, rsize)
                  : vol.replacement_fits(at.name, dsize, rsize);
}

inline Result<OpenFork> place_open(VolumeRef vol, const HfsPlace& at) {
    return at.dir ? vol.open(at.dir, at.name) : vol.open(at.name);
}

}  // namespace quivane
