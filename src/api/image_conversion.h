// Converting a disk image from one container to another: raw, DiskCopy 4.2
// and UDIF (read through the medium's container, whatever it is; written
// by the writers of each), the whole disk or one HFS partition of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quivane {

enum class ImageFormat : uint8_t {
    raw,       // the disk's bytes as they are
    diskcopy,  // DiskCopy 4.2, floppies of 400K, 720K, 800K or 1440K
    udif,      // UDIF with zlib chunks (.dmg)
};

// The format a target's name asks for: ".dmg" UDIF; ".image", ".dc42",
// ".diskcopy" and ".dsk42" DiskCopy 4.2; anything else raw.
ImageFormat image_format_for(std::string_view path);

struct ConversionRequest {
    const char* source = nullptr;  // an image or device, read only
    const char* target = nullptr;  // a new file: an existing one is never overwritten
    ImageFormat format = ImageFormat::raw;
    // >= 1: only that Apple_HFS partition of a partitioned source, as a
    // volume image of its own; 0: the whole disk.
    int partition = 0;
};

struct ConversionOutcome {
    uint64_t disk_bytes = 0;  // the bytes of the disk converted
    // What the source's container had to tell (a checksum that does not
    // match), or empty.
    std::string source_note;
};

// Writes the disk the request names into its target, first under the
// target's name with ".partial" after it: the outcome, or the failure (that
// file then removed; EEXIST for a target, or such a file, that exists;
// EINTR for a run the user interrupted).
Result<ConversionOutcome> convert_image(const ConversionRequest& request);

}  // namespace quivane
