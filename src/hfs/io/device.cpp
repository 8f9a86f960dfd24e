// The medium: an image file or a device, transferred in 512-byte blocks at
// byte position (vstart + block) * 512 of the medium, computed in 64 bits;
// the medium's layers place those bytes in the file.
#include "hfs/io/device.h"

#include <cerrno>
#include <ctime>

#include "hfs/format/volume_format.h"
#include "hfs/io/backing.h"
#include "hfs/io/medium.h"
#include "platform/host.h"
#include "platform/host_medium.h"

namespace quivane {

namespace {

// A run that may write a medium holds a write lock on its first byte, so that
// two runs never change one volume at once: each would write its own trees
// and bitmap back over the other's. The lock belongs to the open file
// description (an OFD lock), so closing another descriptor of the same file
// (the image read as a source) does not drop it; a second open in this run
// shares the first one's description instead (mount dups it). Another run's
// lock is waited for up to LOCK_WAIT_MS (EBUSY after that); a signal ends
// the wait (EINTR). A lock anywhere else on the file (another program, such
// as an emulator keeping its image) refuses at once (EBUSY). Where the host
// keeps no locks, none is taken.
constexpr long LOCK_WAIT_MS = 30000;
constexpr long LOCK_POLL_MS = 10;

// Takes the write lock on fd: success (also where the host keeps no locks),
// or the failure (EBUSY after the wait or for another program's lock, EINTR
// when a signal ended the wait).
Status lock_for_writing(int fd, const char* path, const LockWaitHook* wait) {
    for (long waited = 0;; waited += LOCK_POLL_MS) {
        if (host_lock_range(fd, 0, 1) == 0) break;
        if (errno != EACCES && errno != EAGAIN) return {};
        if (waited == 0 && wait && wait->notify) wait->notify(wait->context, path);
        if (waited >= LOCK_WAIT_MS) return Status::failure(nullptr, EBUSY);
        const timespec pause = {0, LOCK_POLL_MS * 1000000L};
        if (nanosleep(&pause, nullptr) != 0) return Status::failure(nullptr, EINTR);
    }
    if (host_locked_elsewhere(fd)) return Status::failure(nullptr, EBUSY);
    return {};
}

}  // namespace

Result<int> device_open(const char* path, int flags, const LockWaitHook* wait) {
    int fd = host_open(path, flags);
    if (fd < 0) return Status::failure(nullptr, errno);
    if (!(flags & HOST_WRITE)) return fd;
    if (Status locked = lock_for_writing(fd, path, wait); !locked.ok()) {
        host_close(fd);
        return locked;
    }
    return fd;
}

int device_close(int fd) {
    return host_close(fd);
}

uint64_t device_size_blocks(const Medium* medium) {
    return medium_size(medium) / BLOCK_SIZE;
}

namespace {

uint64_t medium_block(const Medium* medium, uint32_t block) {
    return uint64_t{medium->vstart} + block;
}

// A position the host cannot reach is a seek failure.
bool seek_error(int err) {
    return err == EINVAL || err == EOVERFLOW || err == ESPIPE;
}

// A transfer the medium refused: its error number, with the message of the
// kind.
Status host_failure(const char* what, const Status& refused) {
    int err = refused.error();
    return Status::failure(seek_error(err) ? "error seeking device" : what, err);
}

bool interrupted(const Result<size_t>& n) {
    return !n.ok() && n.status().error() == EINTR;
}

}  // namespace

Status device_read_block(Medium* medium, uint32_t block, unsigned char* buf) {
    uint64_t mb = medium_block(medium, block);
    medium->observer(false, mb);
    Result<size_t> n = size_t{0};
    do n = medium_pread(medium, buf, BLOCK_SIZE, mb * BLOCK_SIZE);
    while (interrupted(n));
    if (!n.ok()) return host_failure("error reading from device", n.status());
    if (*n == 0) return Status::damage("read EOF on volume");
    if (*n != BLOCK_SIZE) return Status::damage("read incomplete block");
    return {};
}

Status device_read_blocks(Medium* medium, uint32_t block, uint32_t count, unsigned char* buf) {
    uint64_t mb = medium_block(medium, block);
    size_t size = size_t{count} * BLOCK_SIZE, done = 0;
    while (done < size) {
        Result<size_t> n = medium_pread(medium, buf + done, size - done, (mb * BLOCK_SIZE) + done);
        if (interrupted(n)) continue;
        if (!n.ok()) return host_failure("error reading from device", n.status());
        if (*n == 0) return Status::damage("read EOF on volume");
        done += *n;
    }
    if (medium->observer.notify)
        for (uint32_t i = 0; i < count; ++i) medium->observer(false, mb + i);
    return {};
}

uint64_t device_next_data(Medium* medium, uint32_t block) {
    uint64_t mb = medium_block(medium, block);
    uint64_t at = medium_next_data(medium, mb * BLOCK_SIZE);
    if (at == UINT64_MAX) return UINT64_MAX;
    uint64_t data = at / BLOCK_SIZE;
    return data > mb ? data - medium->vstart : block;
}

Status device_write_block(Medium* medium, uint32_t block, const unsigned char* buf) {
    uint64_t mb = medium_block(medium, block);
    medium->observer(true, mb);
    Result<size_t> n = size_t{0};
    do n = medium_pwrite(medium, buf, BLOCK_SIZE, mb * BLOCK_SIZE);
    while (interrupted(n));
    if (!n.ok()) return host_failure("error writing to device", n.status());
    if (*n != BLOCK_SIZE) return Status::damage("wrote incomplete block");
    return {};
}

}  // namespace quivane
