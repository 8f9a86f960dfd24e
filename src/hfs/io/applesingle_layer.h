// An image inside AppleSingle (codec/applesingle.h): the image is the data
// fork entry, read in place, never written; its resource fork entry is the
// resource fork an NDIF or DART image needs.
#pragma once

#include <memory>

#include "hfs/io/medium_layer.h"
#include "util/result.h"

namespace quivane {

// Whether the medium of below begins with an AppleSingle header.
bool applesingle_recognised(MediumLayer& below);
// Stacks the read-only layer of the data fork entry on below: the layer, or
// the failure (an entry table that does not fit the file, no data fork).
Result<std::unique_ptr<MediumLayer>> applesingle_attach(std::unique_ptr<MediumLayer> below);

}  // namespace quivane
