/*
 * Picks a conversion function by letter; 'a' yields null, which must be tested before calling, as
 * the tree copy's conversion_of does to fall back on copyin_applesingle.
 */
#include "cli/copyin_mode.h"

#include "convert/apple_files.h"

namespace quivane {

CopyInConversion explicit_copyin(char mode) {
    switch (mode) {
        case 'm':
            return copyin_macbinary;
        case 'b':
            return copyin_binhex;
        case 't':
            return copyin_text;
        case 'r':
            return copyin_raw;
        case 's':
            return copyin_applesingle;
        case 'd':
            return copyin_appledouble;
        default:
            return nullptr;
    }
}

}  // namespace quivane
