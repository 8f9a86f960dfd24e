// Making the image files that formatting writes a volume into: a raw file of
// a given size, a new DiskCopy 4.2 floppy image, an Apple partition map.
#include <cerrno>
#include <utility>
#include <vector>

#include "hfs/format/volume_format.h"
#include "hfs/io/backing.h"
#include "hfs/io/device.h"
#include "hfs/io/diskcopy.h"
#include "hfs/io/partition_map.h"
#include "hfs/library.h"
#include "hfs/volume/session.h"
#include "hfs/volume/volume.h"
#include "platform/host.h"

namespace quivane {

namespace {

// Opens (creating when missing) the image file at path for writing: the
// descriptor, or the failure.
Result<int> open_image(const char* path) {
    // No truncation is asked for, so an existing file keeps its bytes and size_open_image can
    // still measure and inspect them.
    int fd = host_open(path, HOST_READ | HOST_WRITE | HOST_CREATE);
    if (fd < 0) return Status::failure("error opening device for writing", errno);
    return fd;
}

// Closes fd keeping the first failure: result, or the close's failure.
Status close_image(int fd, const Status& result) {
    // The close comes first in the condition so that it runs even when result already holds a
    // failure; that earlier failure is then the one returned.
    if (host_close(fd) != 0 && result.ok()) return Status::failure("error closing device", errno);
    return result;
}

// Grows the raw image on fd to the given number of blocks, or refuses and leaves its length alone.
// The descriptor stays open on every return; vl_size_image closes it through close_image.
Status size_open_image(int fd, uint64_t blocks) {
    HostStat st;
    if (host_fstat(fd, &st) != 0) return Status::failure("error opening device for writing", errno);
    if (!st.is_regular)
        return Status::failure("a size can only be given for an image file", EINVAL);
    auto size = static_cast<uint64_t>(st.size);
    // Must precede the length tests: growing a container would add zeros after its own structures,
    // and its file length is not the disk's size.
    if (backing_recognised(fd)) {
        return Status::failure(
            "the file is an image in a container or wrapper (DiskCopy 4.2, UDIF, DART, MacBinary, "
            "BinHex, AppleSingle); a size applies to raw images",
            EINVAL);
    }
    if (size > blocks * BLOCK_SIZE)
        return Status::failure("the image is larger than the size given; it is never shrunk",
                               EINVAL);
    // For 1600 blocks the target is 819200 bytes: a new, empty file grows to that, and one already
    // that long passes both tests untouched.
    if (size < blocks * BLOCK_SIZE &&
        host_truncate(fd, static_cast<int64_t>(blocks * BLOCK_SIZE)) != 0) {
        return Status::failure("error extending the image file", errno);
    }
    return {};
}

}  // namespace

Status vl_size_image(const char* path, uint64_t blocks) {
    // Checked before the open, so a bad count creates no file. The upper bound also keeps blocks *
    // BLOCK_SIZE below 2^41, which fits the signed length given to host_truncate.
    if (blocks == 0 || blocks > UINT32_MAX)
        return Status::failure("image size must be 1 to 2^32 - 1 blocks", EINVAL);
    Result<int> fd = open_image(path);
    if (!fd.ok()) return fd.status();
    return close_image(*fd, size_open_image(*fd, blocks));
}

Status vl_make_diskcopy(const char* path, uint64_t blocks, const char* name) {
    // 1600 blocks make 800K and 2880 make 1440K. Refusing other sizes here leaves an existing file
    // at path unopened.
    if (!diskcopy_standard_size(blocks * BLOCK_SIZE))
        return Status::failure("a DiskCopy 4.2 image holds an 800K or 1440K disk", EINVAL);
    Result<int> fd = open_image(path);
    if (!fd.ok()) return fd.status();
    return close_image(*fd, diskcopy_create(*fd, blocks * BLOCK_SIZE, name));
}

Status vl_make_partition_map(Session* session, const char* path, int count,
                             const char* drivers_from) {
    PartitionLayout drivers{};
    std::vector<unsigned char> driver_bytes;
    // The donor image is read before the target is opened, so a failure here leaves the target
    // untouched.
    if (drivers_from) {
        Result<PartitionLayout> read = read_image_layout(drivers_from, &driver_bytes);
        if (!read.ok()) return read.status();
        drivers = std::move(*read);
    }
    // Unlike open_image, this does not ask for creation: the medium must already exist. Passing
    // lock_wait lets the session's callback report a wait for another run's lock.
    Result<int> opened = device_open(path, HOST_READ | HOST_WRITE, &session->lock_wait);
    if (!opened.ok())
        return Status::failure("error opening device for writing", opened.status().error());
    int fd = *opened;
    // The map is written only if no image format is recognised, since it would overwrite a
    // container's own bytes. Layout and driver bytes are passed together or both as null.
    Status result = backing_recognised(fd)
                        ? Status::failure("a partition map goes onto a raw image or device", EINVAL)
                        : write_partition_map(fd, count, drivers_from ? &drivers : nullptr,
                                              drivers_from ? &driver_bytes : nullptr);
    return close_image(fd, result);
}

}  // namespace quivane
