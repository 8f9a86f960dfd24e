// Access to the medium in 512-byte blocks at the volume's position on it.
#pragma once

#include <cstdint>

#include "util/result.h"

namespace quivane {

struct Medium;

// Told once per open when another run holds the medium's lock and this one
// starts waiting for it (path as given to device_open); context is handed
// back unchanged. Unset: the wait is silent.
struct LockWaitHook {
    void (*notify)(void* context, const char* path) = nullptr;
    void* context = nullptr;
};

// Opens the medium (flags: HOST_READ, with HOST_WRITE to write it), for
// writing under a lock that keeps other runs from writing it at the same
// time, telling wait (when given) of a wait for it: the descriptor, or the
// failure without a message (the host's error number; EBUSY when another run
// kept it locked too long or another program holds a lock on it, EINTR when
// a signal ended the wait).
Result<int> device_open(const char* path, int flags, const LockWaitHook* wait);
// Closes the medium: 0, or -1 with errno.
int device_close(int fd);
// Number of 512-byte blocks on the volume's medium, or 0 when the host
// cannot tell.
uint64_t device_size_blocks(const Medium* medium);

// Transfer volume block `block` (medium block vstart + block): success, or
// the failure (the host's errno with "error reading from device" and the
// like, EIO for a transfer cut short).
Status device_read_block(Medium* medium, uint32_t block, unsigned char* buf);
Status device_write_block(Medium* medium, uint32_t block, const unsigned char* buf);
// Reads count consecutive volume blocks in one transfer: success, or the
// failure (also when the medium gives fewer).
Status device_read_blocks(Medium* medium, uint32_t block, uint32_t count, unsigned char* buf);
// First volume block at or after `block` that the host stores data for:
// the blocks before it are a hole and read as zeros. `block` itself when
// the host cannot tell; UINT64_MAX when only a hole follows.
uint64_t device_next_data(Medium* medium, uint32_t block);

}  // namespace quivane
