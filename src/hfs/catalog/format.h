// Formatting: vl_format (declared with the other public operations in
// hfs/library.h) writes a new, empty volume onto a medium or partition.
#pragma once

#include "hfs/library.h"

namespace quivane {}  // namespace quivane
