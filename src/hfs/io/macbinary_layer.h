// An image inside MacBinary II or III (.img.bin, .dsk.bin): the image is the
// data fork, read in place behind the 128-byte header, never written.
#pragma once

#include <memory>

#include "hfs/io/medium_layer.h"
#include "util/result.h"

namespace quivane {

// Whether the medium of below begins with a MacBinary II or III header
// (checked by its CRC).
bool macbinary_recognised(MediumLayer& below);
// Stacks the read-only layer of the data fork on below: the layer, or the
// failure (a data fork the file cuts short).
Result<std::unique_ptr<MediumLayer>> macbinary_attach(std::unique_ptr<MediumLayer> below);

}  // namespace quivane
