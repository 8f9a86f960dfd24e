// The property list of a UDIF image: the chunk tables it carries.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace quivane {

// The decoded Data of every entry of the resource-fork/blkx array of the
// XML property list xml: success, or the failure (EIO).
Status udif_chunk_tables(const std::string& xml, std::vector<std::string>* tables);

}  // namespace quivane
