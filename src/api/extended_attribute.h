// An extended attribute of a file as the C++ interface reports it: its
// name (UTF-8) and its value, as the volume keeps them (HFS+'s attributes
// file; HFS keeps none).
#pragma once

#include <string>

namespace quivane {

struct ExtendedAttribute {
    std::string name;
    std::string value;
};

}  // namespace quivane
