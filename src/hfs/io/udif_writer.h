// Writing UDIF disk images (.dmg) of the kind Apple's tools call UDZO:
// zlib-compressed chunks, a chunk table for each partition, the property
// list that carries them and the trailer, with the checksums a reader
// verifies. The layout is the one udif.cpp reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hfs/io/medium_layer.h"
#include "util/result.h"

namespace quivane {

// A run of the disk's sectors that gets a chunk table of its own, as each
// partition of a partitioned disk does; name as the property list shows it.
struct UdifPart {
    std::string name;  // e.g. "MacOS (Apple_HFS : 3)"
    uint64_t first_sector = 0;
    uint64_t sectors = 0;
};

// Writes the disk held by the bytes from offset of source, the parts laid
// end to end from sector 0, as a UDIF image to the empty file open on fd:
// success, or the failure (ENOTSUP in a build without zlib; EINTR when the
// user interrupted the run, see platform/interrupt.h).
Status udif_write(int fd, MediumLayer& source, uint64_t offset, const std::vector<UdifPart>& parts);

}  // namespace quivane
