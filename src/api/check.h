// Checking a volume, and repairing it, without mounting it: a volume too
// damaged to mount can still be checked. The repair writes through the
// medium's journal, so that a run killed at any write leaves the volume as
// it was or repaired.
#pragma once

#include <string>
#include <vector>

#include "api/session.h"
#include "util/result.h"

namespace quivane {

struct VolumeCheckRequest {
    bool repair = false;   // repair what can be repaired
    bool verbose = false;  // say each step of the check too
};

enum class VolumeCheckVerdict {
    clean,          // nothing found
    repaired,       // problems found, and the volume is clean again
    problems_left,  // problems found that are still there
};

struct VolumeCheckReport {
    // One line per problem, naming the structure, the node or block and
    // the record; one per repair ("repaired: ..."); the summary last.
    std::vector<std::string> lines;
    VolumeCheckVerdict verdict = VolumeCheckVerdict::clean;
};

// Checks, and when asked repairs, the volume on the medium at path (on a
// partitioned medium, its partition-th Apple_HFS partition), which no
// mount of the session may hold for writing: the report, or the failure
// when the check could not run (the medium cannot be opened or holds no
// HFS volume; a repair's write failed). A wait for another run's lock and
// a journal set aside are told as the session asked.
Result<VolumeCheckReport> check_volume(SessionRef session, const char* path, int partition,
                                       const VolumeCheckRequest& request);

// A repaired copy of a damaged volume, held in memory while this lives: the
// medium it was made from is only read. Mount path() (an unpartitioned
// image) to read what the repair recovered. Movable, not copyable.
class SalvagedVolume {
   public:
    SalvagedVolume() = default;
    SalvagedVolume(SalvagedVolume&& other) noexcept;
    SalvagedVolume& operator=(SalvagedVolume&& other) noexcept;
    SalvagedVolume(const SalvagedVolume&) = delete;
    SalvagedVolume& operator=(const SalvagedVolume&) = delete;
    ~SalvagedVolume();

    const char* path() const { return path_.c_str(); }
    // The repair's report, as check_volume gives it.
    const VolumeCheckReport& report() const { return report_; }

   private:
    friend Result<SalvagedVolume> salvage_volume(SessionRef, const char*, int);
    int fd_ = -1;
    std::string path_;
    VolumeCheckReport report_;
};

// Copies the volume on the medium at path into memory and repairs the
// copy as check_volume would repair the medium: the copy, or the failure
// (that of the check when it could not run).
Result<SalvagedVolume> salvage_volume(SessionRef session, const char* path, int partition);

}  // namespace quivane
