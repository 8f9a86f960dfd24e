// HFS Plus and HFSX behind the C++ interface, for reading only: the
// driver over the hfsplus layer.
#pragma once

#include "api/file_system.h"

namespace quivane {

const FileSystem& hfsplus_file_system();

}  // namespace quivane
