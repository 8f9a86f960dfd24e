// The extended attributes macOS keeps in an AppleDouble "._" file: an
// "ATTR" block behind the 32 bytes of Finder information, inside the Finder
// Info entry. macOS's own "._" files have exactly two entries (Finder Info,
// then Resource Fork), so what else a file carries travels here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace quivane {

struct AppleAttribute {
    std::string name;  // UTF-8, 1 to APPLE_ATTR_NAME_MAX bytes, no NUL
    std::string value;
};

enum : uint32_t {
    APPLE_ATTR_MAGIC = 0x41545452,  // "ATTR"
    APPLE_ATTR_NAME_MAX = 127,      // a stored name is at most 128 bytes with its NUL
};

// The bytes that follow the Finder information inside a Finder Info entry
// starting at file offset entry_offset: the padding, the ATTR header, the
// attribute entries and their values. Empty when there are no attributes.
std::string apple_encode_attributes(uint32_t entry_offset,
                                    const std::vector<AppleAttribute>& attributes);

// The attributes in the bytes that follow the Finder information of a
// Finder Info entry starting at file offset entry_offset (area holds the
// rest of the entry): success with them appended (none when the area is no
// ATTR block: padding of another writer), or the failure of a block that
// points outside the entry.
Status apple_decode_attributes(uint32_t entry_offset, const std::string& area,
                               std::vector<AppleAttribute>* attributes);

}  // namespace quivane
