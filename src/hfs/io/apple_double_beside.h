// The resource fork of a host file kept, the way macOS keeps it on a volume
// without forks, in the "._" AppleDouble file beside it: where an image
// container whose data needs its resource fork (NDIF) or is checked by it
// (DART) finds it for a bare data file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "util/result.h"

namespace quivane {

// The resource fork the "._" file beside path holds, up to limit bytes: its
// bytes, none when there is no such file or it holds no resource fork, or
// the failure (a "._" file that is not AppleDouble, a fork longer than
// limit, a read's failure).
Result<std::vector<unsigned char>> resource_fork_beside(const std::string& path, size_t limit);

}  // namespace quivane
