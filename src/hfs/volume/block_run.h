// Moving runs of whole 512-byte fork blocks between a caller's buffer and
// the medium in one transfer, for the file interface's large reads and
// writes.
#pragma once

#include <cstdint>

#include "util/result.h"

namespace quivane {

struct File;

// Transfers up to `count` whole fork blocks from fork block b, as many as
// lie consecutively on the medium: the number of blocks moved (at least 1),
// or the failure. Blocks held in the block cache are kept coherent: a read
// takes their cached contents, a write replaces them.
Result<uint32_t> fork_run_read(File* file, uint32_t b, uint32_t count, unsigned char* buf);
Result<uint32_t> fork_run_write(File* file, uint32_t b, uint32_t count, const unsigned char* buf);

}  // namespace quivane
