// The attributes file of HFS Plus: the extended attributes of a file or
// folder by name, their values inline or in forks of their own. Layouts
// in plus_attributes.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hfs/btree/btree.h"
#include "hfsplus/plus_volume.h"
#include "util/result.h"

namespace quivane {

extern const BTreeKeys PLUS_ATTRIBUTES_KEYS;
// fileID, then the name unit by unit, then startBlock.
int compare_plus_attribute_keys(const unsigned char* record_key, const unsigned char* search_key);

struct PlusAttribute {
    std::string name;  // UTF-8
    std::vector<unsigned char> value;
};

// The longest value read: a longer one is refused as damage.
constexpr uint64_t ATTRIBUTE_VALUE_MAX = 64ull << 20;

// The attributes of the file or folder with that id, in the file's order:
// them (none on a volume without an attributes file), or the failure.
Result<std::vector<PlusAttribute>> file_attributes(PlusVolume* vol, uint32_t fileID);

}  // namespace quivane
