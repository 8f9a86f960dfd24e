// The medium's bytes in the host file, through the image format found when
// the medium was opened.
#include "hfs/io/backing.h"

#include <algorithm>
#include <cerrno>

#include "hfs/io/diskcopy.h"
#include "hfs/io/medium.h"
#include "hfs/io/udif.h"
#include "platform/host.h"
#include "platform/host_medium.h"

namespace quivane {

namespace {

// The file's length, or 0 when it has none (a device the host cannot size).
uint64_t file_size(int fd) {
    int64_t end = host_seek(fd, 0, HOST_SEEK_END);
    return end > 0 ? static_cast<uint64_t>(end) : 0;
}

// A host transfer's count as a value: the bytes moved, or the host's error.
Result<size_t> moved(long n) {
    if (n < 0) return Status::failure(nullptr, errno);
    return static_cast<size_t>(n);
}

}  // namespace

Status backing_attach(Medium* medium) {
    uint64_t size = file_size(medium->fd);
    unsigned char head[DC42_HEADER_SIZE];
    long n = host_pread_part(medium->fd, head, sizeof head, 0);
    // A failed or empty read skips only this test: the UDIF test still runs on the file. A short
    // file passes just the n bytes that were filled in.
    if (n > 0 && diskcopy_recognised(head, static_cast<size_t>(n)))
        return diskcopy_attach(medium, size);
    if (udif_recognised(medium->fd, size)) return udif_attach(medium, size);
    // With neither format found, medium->backing is not set here, and the transfers below then use
    // file offsets unchanged.
    return {};
}

Status backing_detach(Medium* medium) {
    Status result;
    if (medium->backing && medium->backing->kind == BackingKind::diskcopy &&
        medium->backing->written) {
        // A failed seal is kept as the result but does not stop the release: the backing is freed
        // either way.
        result = diskcopy_seal(medium);
    }
    backing_free(medium);
    return result;
}

Status backing_seal(Medium* medium) {
    Backing* b = medium->backing;
    if (!b || b->kind != BackingKind::diskcopy || !b->written) return {};
    if (Status s = diskcopy_seal(medium); !s.ok()) return s;
    // Cleared only after the seal succeeded, so after a failure the next seal or the detach tries
    // again.
    b->written = false;
    return {};
}

void backing_free(Medium* medium) {
    if (!medium->backing) return;
    udif_free(medium->backing->udif);
    delete medium->backing;
    medium->backing = nullptr;
}

Result<size_t> medium_pread(Medium* medium, void* buf, size_t size, uint64_t offset) {
    const Backing* b = medium->backing;
    if (!b) return moved(host_pread_part(medium->fd, buf, size, static_cast<int64_t>(offset)));
    if (offset >= b->size) return size_t{0};
    // The check above keeps this subtraction from wrapping. With a medium of 1000 bytes, 512 bytes
    // asked at offset 900 become 100, so host bytes past the medium's end are not handed out.
    size = static_cast<size_t>(std::min<uint64_t>(size, b->size - offset));
    if (b->kind == BackingKind::udif) return udif_read(b->udif, medium->fd, buf, size, offset);
    return moved(host_pread_part(medium->fd, buf, size, static_cast<int64_t>(b->offset + offset)));
}

Result<size_t> medium_pwrite(Medium* medium, const void* buf, size_t size, uint64_t offset) {
    Backing* b = medium->backing;
    if (!b) return moved(host_pwrite_part(medium->fd, buf, size, static_cast<int64_t>(offset)));
    if (b->kind == BackingKind::udif) return Status::failure(nullptr, EROFS);
    if (offset >= b->size) return size_t{0};
    size = static_cast<size_t>(std::min<uint64_t>(size, b->size - offset));
    // Set before the transfer, so that a write that fails or moves only part of the bytes still
    // leads to a new seal.
    b->written = true;
    return moved(host_pwrite_part(medium->fd, buf, size, static_cast<int64_t>(b->offset + offset)));
}

uint64_t medium_size(const Medium* medium) {
    return medium->backing ? medium->backing->size : file_size(medium->fd);
}

Status file_transfer(int fd, bool write, unsigned char* buf, size_t size, uint64_t offset) {
    while (size > 0) {
        auto at = static_cast<int64_t>(offset);
        long n = write ? host_pwrite_part(fd, buf, size, at) : host_pread_part(fd, buf, size, at);
        if (n < 0) return Status::failure(nullptr, errno);
        // Nothing moved while bytes are still wanted: without this exit the loop would repeat the
        // same transfer forever. A size of 0 never gets here and succeeds.
        if (n == 0) return Status::failure(nullptr, EIO);
        buf += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return {};
}

}  // namespace quivane
