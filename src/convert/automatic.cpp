// The conversion of a single file, by letter or automatic (convert/automatic.h).
#include "convert/automatic.h"

#include <strings.h>

#include <cstring>

#include "convert/apple_files.h"

namespace quivane {

namespace {

bool ends_with(const char* path, const char* extension) {
    size_t n = strlen(path), m = strlen(extension);
    return n >= m && strcasecmp(path + n - m, extension) == 0;
}

struct ExtensionRule {
    const char* extension;
    CopyInConversion conversion;
};

constexpr ExtensionRule copyin_rules[] = {
    {".bin", copyin_macbinary}, {".hqx", copyin_binhex}, {".txt", copyin_text},
    {".c", copyin_text},        {".h", copyin_text},
};

// Whether the host file at path has a regular file "._name" beside it
// that is an AppleDouble header.
bool has_appledouble_header(const char* path) {
    return strcmp(path, "-") != 0 &&
           host_file_has_magic(appledouble_header_path(path), APPLEDOUBLE_MAGIC);
}

}  // namespace

CopyInConversion automatic_copyin(const char* source) {
    // What we write must come back as it went: an AppleSingle file by its
    // magic, a file with its AppleDouble header as the pair.
    if (strcmp(source, "-") != 0 && host_file_has_magic(source, APPLESINGLE_MAGIC))
        return copyin_applesingle;
    if (has_appledouble_header(source)) return copyin_appledouble;
    for (const auto& rule : copyin_rules)
        if (ends_with(source, rule.extension)) return rule.conversion;
    return copyin_raw;
}

CopyOutConversion automatic_copyout(VolumeRef vol, const char* source) {
    Result<Entry> ent = vol.stat(source);
    if (!ent.ok()) return copyout_macbinary;  // its own open reports
    if (ent->type == FourCC("TEXT") || ent->type == FourCC("ttro")) return copyout_text;
    return ent->resource_size == 0 ? copyout_raw : copyout_macbinary;
}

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

CopyOutConversion explicit_copyout(char mode) {
    switch (mode) {
        case 'm':
            return copyout_macbinary;
        case 'b':
            return copyout_binhex;
        case 't':
            return copyout_text;
        case 'r':
            return copyout_raw;
        case 's':
            return copyout_applesingle;
        case 'd':
            return copyout_appledouble;
        default:
            return nullptr;
    }
}

CopyInConversion chosen_copyin(char mode, const char* source) {
    if (CopyInConversion explicit_one = explicit_copyin(mode)) return explicit_one;
    return automatic_copyin(source);
}

CopyOutConversion chosen_copyout(char mode, VolumeRef vol, const char* source) {
    if (CopyOutConversion explicit_one = explicit_copyout(mode)) return explicit_one;
    return automatic_copyout(vol, source);
}

}  // namespace quivane
