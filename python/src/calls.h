// The calls of the Python module on volumes and media that are more than
// one call of the C++ interface, each with the library's lock held and
// its arguments already in the volume's bytes (calls.cpp).
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "binding.h"

namespace quivane::python {

// The entry at path: it, or a Failure.
Entry stat_entry(VolumeHandle& v, const std::string& path);

// What set_info changes of an entry: what is given.
struct InfoChange {
    std::optional<FourCC> type, creator;
    std::optional<bool> locked, invisible;
    std::optional<uint16_t> flags;
    std::optional<time_t> created, modified, backed_up;
};
// Sets them as one operation.
void set_info(VolumeHandle& v, const std::string& path, const InfoChange& c);

// Opens the fork for reading ('r'), writing it anew ('w') or at its end
// ('a'); a file opened to write is created (type and creator given) where
// missing, inside the operation the fork holds until it is closed.
std::unique_ptr<ForkHandle> open_fork(VolumeHandle& v, const std::string& path, char mode,
                                      Fork fork, FourCC type, FourCC creator);

struct FormatRequest {
    std::string path;
    uint64_t blocks = 0;  // 0: the file keeps its size
    std::string label;
    char kind = 'r';  // 'r'aw, 'd'iskcopy, 'p'artitioned
    int partitions = 1;
};
// Makes the image the request asks for and formats it, as qformat does.
void format_medium(Library& lib, const FormatRequest& r);

}  // namespace quivane::python
