// The check of a volume, over the volume checker behind the interface.
#include "api/check.h"

#include <cerrno>
#include <utility>

#include "hfs/check/check.h"

namespace quivane {

Result<VolumeCheckReport> check_volume(SessionRef session, const char* path, int partition,
                                       const VolumeCheckRequest& request) {
    if (!session) return Status::failure("no session", EINVAL);
    CheckRequest lower;
    lower.repair = request.repair;
    lower.verbose = request.verbose;
    Result<CheckReport> done = check_volume_medium(*session.raw(), path, partition, lower);
    if (!done.ok()) return done.status();
    VolumeCheckReport report;
    report.lines = std::move(done->lines);
    report.verdict = done->verdict == CheckVerdict::clean      ? VolumeCheckVerdict::clean
                     : done->verdict == CheckVerdict::repaired ? VolumeCheckVerdict::repaired
                                                               : VolumeCheckVerdict::problems_left;
    return report;
}

}  // namespace quivane
