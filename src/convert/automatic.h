// The automatic choice of conversion for a single file, as qcopy makes it
// without an option: in, AppleSingle and AppleDouble by content, else by
// the host name's extension, else raw; out, text for a text file, raw for
// one without a resource fork, else MacBinary II.
#pragma once

#include "convert/convert.h"

namespace quivane {

// The conversion for the host file at source ("-": standard input).
CopyInConversion automatic_copyin(const char* source);
// The conversion for the HFS file at source; MacBinary II when it cannot be
// read (the conversion's own open then says why).
CopyOutConversion automatic_copyout(VolumeRef vol, const char* source);

}  // namespace quivane
