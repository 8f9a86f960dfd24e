// The check of a volume, over the volume checker behind the interface.
#include "api/check.h"

#include <cerrno>
#include <string>
#include <utility>

#include "hfs/check/check.h"
#include "platform/host.h"

namespace quivane {

namespace {

// Runs the volume checker for callers of the interface: a check of the medium itself, or a repair
// made on a copy that a SalvagedVolume then owns. Both refuse an empty session before
// dereferencing it, and both pass their report through to_report. A verdict that is neither clean
// nor repaired comes out as problems_left, so one added below would not pass for success.
VolumeCheckReport to_report(CheckReport done) {
    VolumeCheckReport report;
    report.lines = std::move(done.lines);
    report.verdict = done.verdict == CheckVerdict::clean      ? VolumeCheckVerdict::clean
                     : done.verdict == CheckVerdict::repaired ? VolumeCheckVerdict::repaired
                                                              : VolumeCheckVerdict::problems_left;
    return report;
}

}  // namespace

Result<VolumeCheckReport> check_volume(SessionRef session, const char* path, int partition,
                                       const VolumeCheckRequest& request) {
    if (!session) return Status::failure("no session", EINVAL);
    CheckRequest lower;
    lower.repair = request.repair;
    lower.verbose = request.verbose;
    Result<CheckReport> done = check_volume_medium(*session.raw(), path, partition, lower);
    if (!done.ok()) return done.status();
    return to_report(std::move(*done));
}

// Leaves -1 in other, so that only one of the two closes the descriptor.
SalvagedVolume::SalvagedVolume(SalvagedVolume&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      report_(std::move(other.report_)) {}

SalvagedVolume& SalvagedVolume::operator=(SalvagedVolume&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
        if (fd_ >= 0) host_close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        report_ = std::move(other.report_);
    }
    return *this;
}

SalvagedVolume::~SalvagedVolume() {
    if (fd_ >= 0) host_close(fd_);
}

Result<SalvagedVolume> salvage_volume(SessionRef session, const char* path, int partition) {
    if (!session) return Status::failure("no session", EINVAL);
    CheckReport done;
    Result<int> fd = salvage_volume_copy(*session.raw(), path, partition, &done);
    if (!fd.ok()) return fd.status();
    SalvagedVolume salvaged;
    // The descriptor gets its owner first: should building the path or the report throw, the
    // destructor still closes it.
    salvaged.fd_ = *fd;
    // Descriptor 7 gives "/proc/self/fd/7", which is resolved in the process that opens it and
    // reaches the copy only while fd_ stays open.
    salvaged.path_ = "/proc/self/fd/" + std::to_string(*fd);
    salvaged.report_ = to_report(std::move(done));
    return salvaged;
}

}  // namespace quivane
