// Making the image files that formatting writes a volume into: a raw file of
// a given size, a new DiskCopy 4.2 floppy image, an Apple partition map.
#include <cerrno>

#include "hfs/catalog/session.h"
#include "hfs/io/device.h"
#include "hfs/io/diskcopy.h"
#include "hfs/io/partition_map.h"
#include "hfs/io/udif.h"
#include "hfs/library.h"
#include "hfs/volume/volume.h"
#include "platform/host.h"
#include "platform/host_medium.h"
#include "util/error.h"

namespace quivane {

namespace {

// Opens (creating when missing) the image file at path for writing: the
// descriptor, or -1 with the error state set.
int open_image(const char* path) {
    int fd = host_open(path, HOST_READ | HOST_WRITE | HOST_CREATE);
    if (fd < 0) return fail_with("error opening device for writing", errno);
    return fd;
}

// Closes fd keeping the first failure: result, or -1 when the close failed.
int close_image(int fd, int result) {
    int err = errno;
    if (host_close(fd) != 0 && result == 0) return fail_with("error closing device", errno);
    errno = err;
    return result;
}

// Whether the file already holds a DiskCopy 4.2 or UDIF image.
bool in_image_format(int fd, uint64_t size) {
    unsigned char head[DC42_HEADER_SIZE];
    long n = host_pread_part(fd, head, sizeof head, 0);
    return (n > 0 && diskcopy_recognised(head, static_cast<size_t>(n))) ||
           udif_recognised(fd, size);
}

int size_open_image(int fd, uint64_t blocks) {
    HostStat st;
    if (host_fstat(fd, &st) != 0) return fail_with("error opening device for writing", errno);
    if (!st.is_regular) return fail_with("a size can only be given for an image file", EINVAL);
    auto size = static_cast<uint64_t>(st.size);
    if (in_image_format(fd, size)) {
        return fail_with("the file is a DiskCopy 4.2 or UDIF image; a size applies to raw images",
                         EINVAL);
    }
    if (size > blocks * 512)
        return fail_with("the image is larger than the size given; it is never shrunk", EINVAL);
    if (size < blocks * 512 && host_truncate(fd, static_cast<int64_t>(blocks * 512)) != 0) {
        return fail_with("error extending the image file", errno);
    }
    return 0;
}

}  // namespace

Status vl_size_image(const char* path, uint64_t blocks) {
    if (blocks == 0 || blocks > UINT32_MAX)
        return Status::failure("image size must be 1 to 2^32 - 1 blocks", EINVAL);
    int fd = open_image(path);
    if (fd < 0) return state_failure();
    if (close_image(fd, size_open_image(fd, blocks)) < 0) return state_failure();
    return {};
}

Status vl_make_diskcopy(const char* path, uint64_t blocks, const char* name) {
    if (!diskcopy_standard_size(blocks * 512))
        return Status::failure("a DiskCopy 4.2 image holds an 800K or 1440K disk", EINVAL);
    int fd = open_image(path);
    if (fd < 0) return state_failure();
    if (close_image(fd, fail_status(diskcopy_create(fd, blocks * 512, name))) < 0)
        return state_failure();
    return {};
}

Status vl_make_partition_map(Session* session, const char* path, int count) {
    Result<int> opened = device_open(path, HOST_READ | HOST_WRITE, &session->lock_wait);
    if (!opened.ok())
        return Status::failure("error opening device for writing", opened.status().error());
    int fd = *opened;
    int64_t end = host_seek(fd, 0, HOST_SEEK_END);
    int result = in_image_format(fd, end > 0 ? static_cast<uint64_t>(end) : 0)
                     ? fail_with("a partition map goes onto a raw image or device", EINVAL)
                     : fail_status(write_partition_map(fd, count));
    if (close_image(fd, result) < 0) return state_failure();
    return {};
}

}  // namespace quivane
