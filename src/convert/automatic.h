// The choice of conversion for a single file, as qcopy makes it: by the
// option letter (-m, -b, -t, -r, -s, -d), or without one automatically: in,
// AppleSingle and AppleDouble by content, else by the host name's
// extension, else raw; out, text for a text file, raw for one without a
// resource fork, else MacBinary II.
#pragma once

#include "convert/convert.h"

namespace quivane {

// The conversion an option letter names, or null for any other letter.
CopyInConversion explicit_copyin(char mode);
CopyOutConversion explicit_copyout(char mode);

// The conversion the letter names, else the automatic one.
CopyInConversion chosen_copyin(char mode, const char* source);
CopyOutConversion chosen_copyout(char mode, VolumeRef vol, const char* source);

// The conversion for the host file at source ("-": standard input).
CopyInConversion automatic_copyin(const char* source);
// The conversion for the HFS file at source; MacBinary II when it cannot be
// read (the conversion's own open then says why).
CopyOutConversion automatic_copyout(VolumeRef vol, const char* source);

}  // namespace quivane
