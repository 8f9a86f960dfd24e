// The property list of a UDIF image: the chunk tables it carries.
#pragma once

#include <string>
#include <vector>

namespace quivane {

// The decoded Data of every entry of the resource-fork/blkx array of the
// XML property list xml: 0, or -1 with the error state set (EIO).
int udif_chunk_tables(const std::string& xml, std::vector<std::string>* tables);

}  // namespace quivane
