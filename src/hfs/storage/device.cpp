// The medium: an image file or a device, transferred in 512-byte blocks at
// byte position (vstart + block) * 512, computed in 64 bits.
#include "hfs/storage/device.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "hfs/storage/volume.h"

// Told of the medium block, vstart included, once per call and before the transfer, so blocks
// whose transfer then fails are reported too.
void (*device_observer)(bool write, uint64_t block) = nullptr;

int device_open(const char* path, int flags) { return open(path, flags); }

int device_close(int fd) { return close(fd); }

uint64_t device_size_blocks(int fd)
{
    // Moving the file offset does not disturb the transfers below, which pass their own position.
    // Failure and an empty file both give 0, and a partial last block is dropped: 1300 bytes count
    // as 2.
    off_t end = lseek(fd, 0, SEEK_END);
    return end > 0 ? static_cast<uint64_t>(end) / 512 : 0;
}

namespace {

// Widened before adding, so the sum cannot wrap at 32 bits.
uint64_t medium_block(const Volume* vol, uint32_t block) { return uint64_t{vol->vstart} + block; }

// A position the host cannot reach is a seek failure.
bool seek_error(int err) { return err == EINVAL || err == EOVERFLOW || err == ESPIPE; }

}  // namespace

int device_read_block(Volume* vol, uint32_t block, unsigned char* buf)
{
    uint64_t mb = medium_block(vol, block);
    if (device_observer)
        device_observer(false, mb);
    ssize_t n;
    // A signal that interrupts the call before any data moves just repeats it at the same
    // position.
    do
        n = pread(vol->fd, buf, 512, static_cast<off_t>(mb * 512));
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Only the text is chosen here; errno stays as pread set it.
        last_error_message = seek_error(errno) ? "error seeking device" : "error reading from device";
        return -1;
    }
    if (n == 0)
        return fail_eio("read EOF on volume");
    // The medium ended inside the block, so buf is partly overwritten.
    if (n != 512)
        return fail_eio("read incomplete block");
    return 0;
}

int device_write_block(Volume* vol, uint32_t block, const unsigned char* buf)
{
    uint64_t mb = medium_block(vol, block);
    if (device_observer)
        device_observer(true, mb);
    ssize_t n;
    do
        n = pwrite(vol->fd, buf, 512, static_cast<off_t>(mb * 512));
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        last_error_message = seek_error(errno) ? "error seeking device" : "error writing to device";
        return -1;
    }
    // A short write is not resumed; the block's start may already be changed.
    if (n != 512)
        return fail_eio("wrote incomplete block");
    return 0;
}
