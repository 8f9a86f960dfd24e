// An image inside BinHex 4.0 text (.hqx): the image is the data fork,
// decoded from the text in place, never written.
#pragma once

#include <memory>

#include "hfs/io/medium_layer.h"
#include "util/result.h"

namespace quivane {

// Whether the first 64 KiB of the medium of below hold BinHex's
// identification line.
bool binhex_recognised(MediumLayer& below);
// Decodes the whole data fork once, checking its CRC and noting where each
// 64 KiB of it begins in the text, and stacks the read-only layer of the
// data fork on below: the layer, or the failure (text that does not decode,
// a CRC that does not match). The layer's reads decode from the nearest
// such point, one piece held at a time.
Result<std::unique_ptr<MediumLayer>> binhex_attach(std::unique_ptr<MediumLayer> below);

}  // namespace quivane
