// Shared pieces of the fuzz targets: a scratch directory for the process,
// writing an input to a file in it, and the library session they mount in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "hfs/library.h"

namespace quivane {

// The process's scratch directory, made on first use.
const std::string& fuzz_scratch_dir();
// Writes size bytes to path (replacing it); false on failure.
bool fuzz_write_file(const std::string& path, const uint8_t* data, size_t size);
// Extends path with zeros to at least size bytes; false on failure.
bool fuzz_extend_file(const std::string& path, long size);
// The process's library session, begun on first use (abort without memory).
Session* fuzz_session();

}  // namespace quivane
