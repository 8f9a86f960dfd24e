// NDIF images (Disk Copy 6 .img), read only: the disk's chunks lie in the
// data fork, their table in the 'bcem' resource of the resource fork, which
// comes from the wrapper around the image (MacBinary, BinHex) or from the
// "._" AppleDouble file beside it.
#pragma once

#include <memory>

#include "hfs/io/medium_layer.h"
#include "util/result.h"

namespace quivane {

// Whether the resource fork of the file whose data fork is the medium of
// below holds a 'bcem' resource.
bool ndif_recognised(MediumLayer& below);
// Reads the chunk table of the NDIF image on below and stacks the read-only
// layer of its disk on it: the layer, or the failure (a damaged table,
// chunks of a kind quivane cannot decode). The layer's reads fail with EIO
// for a chunk that does not decode to its size.
Result<std::unique_ptr<MediumLayer>> ndif_attach(std::unique_ptr<MediumLayer> below);

}  // namespace quivane
