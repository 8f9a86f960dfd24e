// DART images (Apple's Disk Archive/Retrieval Tool, .image, .dart), read
// only: the disk is decoded chunk by chunk as it is read.
#pragma once

#include <memory>

#include "hfs/io/medium_layer.h"
#include "util/result.h"

namespace quivane {

// Whether the medium of below begins with a DART header: a compression and
// disk kind DART writes, a disk size it images, and a chunk table of that
// many chunks.
bool dart_recognised(MediumLayer& below);
// Checks the chunk table of the DART image on below against the file, and
// its data checksum when the file's resource fork (from a wrapper, or the
// "._" file beside it) carries one, and stacks the read-only layer of its
// disk on it: the layer, or the failure (a truncated or damaged image, data
// that does not match its checksum). The layer's reads fail with EIO for a
// chunk that does not decode to its size.
Result<std::unique_ptr<MediumLayer>> dart_attach(std::unique_ptr<MediumLayer> below);

}  // namespace quivane
