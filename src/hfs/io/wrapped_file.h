// What the file inside a wrapper (MacBinary, BinHex) is, by its creator:
// the wrappers open its data fork as an image unless it is of a format
// known to keep its image coded.
#pragma once

#include "util/result.h"

namespace quivane {

// Success for a file whose data fork may hold an image; the refusal
// (ENOTSUP, one line) for a DART image (creator 'DART'), whose chunks
// quivane does not decode.
Status check_wrapped_file(const char (&creator)[4]);

}  // namespace quivane
