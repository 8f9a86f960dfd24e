// Open directory listings: a directory's entries, or the mounted volumes,
// read one at a time from a private copy of the leaf they are on.
#pragma once

#include <cstdint>

#include "hfs/btree/btree.h"
#include "hfs/catalog/calls.h"

namespace quivane {

struct Dir {
    Volume* vol;          // holds the listed directory, and the Dir (Volume::dirs)
    uint32_t dirid;       // listed directory; 0 for the listing of mounted volumes
    Node node;            // private copy of the leaf being read; rnum -1 = end
    Volume* next_volume;  // listing of mounted volumes: the one to report next
    uint32_t steps;       // leaves visited, to stop on a looping chain
};

}  // namespace quivane
