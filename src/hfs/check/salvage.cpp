// Salvage without writing: the volume is copied block by block into a file
// held in memory, and the copy is repaired as qcheck -y would repair the
// medium, so that a reader reaches what the repair recovers (files the tree
// no longer links among them) while the medium is only read.
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "hfs/check/check.h"
#include "hfs/check/volume_check.h"
#include "hfs/io/device.h"
#include "platform/host.h"

namespace quivane {

namespace {

constexpr uint32_t COPY_BLOCKS = 2048;  // 1 MiB a transfer

// Copies the volume's blocks to fd, as far as the medium holds them; runs
// of zeros are left as holes: success, or the failure.
Status copy_volume(Volume* vol, int fd) {
    std::vector<unsigned char> buf(size_t{COPY_BLOCKS} * 512);
    uint64_t copied = 0;
    for (uint32_t at = 0; at < vol->vlen;) {
        uint32_t n = std::min(COPY_BLOCKS, vol->vlen - at);
        if (!device_read_blocks(vol, at, n, buf.data()).ok()) {
            // A truncated image: the rest is read one block at a time, up
            // to where it ends.
            if (n == 1) break;
            n = 1;
            if (!device_read_blocks(vol, at, 1, buf.data()).ok()) break;
        }
        size_t bytes = size_t{n} * 512;
        bool zeros = std::all_of(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(bytes),
                                 [](unsigned char c) { return c == 0; });
        if (!zeros && host_pwrite(fd, buf.data(), bytes, static_cast<int64_t>(at) * 512) < 0)
            return Status::failure("error writing the copy in memory", errno);
        at += n;
        copied = at;
    }
    if (host_truncate(fd, static_cast<int64_t>(copied * 512)) != 0)
        return Status::failure("error writing the copy in memory", errno);
    return {};
}

}  // namespace

Result<int> salvage_volume_copy(const Session& session, const char* path, int partition,
                                CheckReport* report) {
    CheckLog log(false);
    VolumeCheck placing;
    placing.log = &log;
    Result<std::unique_ptr<Volume>> opened =
        open_checked_volume(session, path, partition, &placing);
    if (!opened.ok()) return opened.status();
    int fd = host_memory_file("salvaged volume");
    if (fd < 0) {
        static_cast<void>(close_checked_volume(std::move(*opened), false));
        return Status::failure("cannot make a copy in memory", errno);
    }
    Status copied = copy_volume(opened->get(), fd);
    static_cast<void>(close_checked_volume(std::move(*opened), false));
    if (copied.ok()) {
        std::string copy = "/proc/self/fd/" + std::to_string(fd);
        CheckRequest request;
        request.repair = true;
        request.private_copy = true;
        Result<CheckReport> repaired = check_volume_medium(session, copy.c_str(), 0, request);
        if (repaired.ok()) {
            *report = std::move(*repaired);
            return fd;
        }
        copied = repaired.status();
    }
    host_close(fd);
    return copied;
}

}  // namespace quivane
