// UDIF disk images (.dmg), read only: the disk is found through the chunk
// tables of the image's property list and decoded chunk by chunk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/result.h"

namespace quivane {

struct Medium;
struct UdifImage;

// Whether the open file of size bytes ends in a UDIF trailer.
bool udif_recognised(int fd, uint64_t size);
// Reads the trailer, property list and chunk tables of the UDIF image on
// the open medium and attaches it read-only: success, or the failure (a
// damaged image, or chunks of a kind that cannot be decoded).
Status udif_attach(Medium* medium, uint64_t file_size);
// size bytes of the disk at offset, which lie on the disk: size, or the
// failure without a message (the host's error number; EIO for a chunk that
// cannot be read or decoded).
Result<size_t> udif_read(UdifImage* image, int fd, void* buf, size_t size, uint64_t offset);
void udif_free(UdifImage* image);

}  // namespace quivane
