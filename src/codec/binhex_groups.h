// The decoder's quick path: whole groups of four characters, decoded
// together straight from the text (binhex_groups.cpp), for binhex_decode.cpp.
#pragma once

#include <cstddef>

#include "codec/binhex_decode.h"

namespace quivane {

// At a group start: decodes whole groups from the decoder's unread text
// into out, run-length decoded, at most room bytes, while the next four
// characters (white space between them passed over) are all of the
// alphabet; a run mark is expanded here when its group and the count's are
// four characters in a row. The number of bytes out; what follows is left
// for the byte-wise decoder, which goes on from the state this leaves
// (inside a group, or a run owed).
size_t binhex_take_groups(BinHexDecoder& dec, unsigned char* out, size_t room);

}  // namespace quivane
