// MFS behind the C++ interface: its driver, read only, over the volume of
// mfs/volume.h.
#pragma once

#include "api/file_system.h"

namespace quivane {

const FileSystem& mfs_file_system();

}  // namespace quivane
