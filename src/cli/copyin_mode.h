// The conversion an explicit option letter of qcopy names for a copy in.
// The automatic mode is each caller's own: a single file is judged by its
// content and extension, a file of a tree crosses as its AppleDouble pair.
#pragma once

#include "convert/convert.h"

namespace quivane {

// The conversion of -m, -b, -t, -r, -s or -d, or null for any other letter.
CopyInConversion explicit_copyin(char mode);

}  // namespace quivane
