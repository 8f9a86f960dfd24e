// The automatic conversion of a single file (convert/automatic.h).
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

}  // namespace quivane
