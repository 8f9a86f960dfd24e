// UDIF disk images (.dmg), read only: the disk is found through the chunk
// tables of the image's property list and decoded chunk by chunk.
#pragma once

#include <memory>

#include "hfs/io/medium_layer.h"
#include "util/result.h"

namespace quivane {

// Whether the medium of below ends in a UDIF trailer.
bool udif_recognised(MediumLayer& below);
// Reads the trailer, property list and chunk tables of the UDIF image on
// below and stacks the read-only layer of its disk on it: the layer, or the
// failure (a damaged image, chunks of a kind that cannot be decoded, or a
// build without the libraries that decode them). The layer's reads fail
// with EIO for a chunk that cannot be read or decoded; its note tells of a
// trailer checksum that does not match.
Result<std::unique_ptr<MediumLayer>> udif_attach(std::unique_ptr<MediumLayer> below);

}  // namespace quivane
