// The resource map of a resource fork held in memory: each resource's type,
// ID, name and where its data lies, for readers that need a few resources
// of a file (an MFS volume's Desktop file, an NDIF image's chunk tables).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace quivane {

struct Resource {
    uint32_t type = 0;  // four characters, big-endian: 'bcem' is 0x6263656D
    int16_t id = 0;
    bool named = false;
    std::string name;     // the resource's name, when named
    uint32_t offset = 0;  // of its data in the fork, after the length word
    uint32_t length = 0;  // of its data
};

// The resources of the fork, in the order of the map: them, or damage
// ("damaged resource fork: ...") when a header, map, list or data length
// lies outside the fork. A fork of no bytes holds no resources.
Result<std::vector<Resource>> resource_list(std::span<const unsigned char> fork);

// The four characters as resource_list gives a type: resource_type("bcem").
constexpr uint32_t resource_type(const char (&code)[5]) {
    return uint32_t{static_cast<unsigned char>(code[0])} << 24 |
           uint32_t{static_cast<unsigned char>(code[1])} << 16 |
           uint32_t{static_cast<unsigned char>(code[2])} << 8 |
           uint32_t{static_cast<unsigned char>(code[3])};
}

}  // namespace quivane
