// Checking a volume, and repairing it: the check reads the medium through
// the volume's block layers alone, never mounting it, so that a volume too
// damaged to mount can still be checked; the repair writes through the
// journal, so that a run killed at any write leaves the volume as it was
// or repaired.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace quivane {

struct Session;

struct CheckRequest {
    bool repair = false;   // -y: repair what can be repaired
    bool verbose = false;  // -v: say what is checked as it goes
    // The medium is a private copy of this run's (salvage.cpp): it is
    // repaired without a journal, as nothing else can see it.
    bool private_copy = false;
};

enum class CheckVerdict {
    clean,          // nothing found
    repaired,       // problems found, all repaired
    problems_left,  // problems found that are still there
};

// One line per problem found, per repair made (and with verbose, per step),
// then the summary; and the verdict.
struct CheckReport {
    std::vector<std::string> lines;
    CheckVerdict verdict = CheckVerdict::clean;
};

// Checks, and with request.repair repairs, the volume on the medium at path
// (partition: its partition-th Apple_HFS partition on a partitioned
// medium): the report, or the failure when the check could not run (the
// medium cannot be opened, holds no HFS volume, or a repair could not be
// written).
Result<CheckReport> check_volume_medium(const Session& session, const char* path, int partition,
                                        const CheckRequest& request);

// A repaired copy of the volume on the medium at path, made in memory: the
// medium is only read. The descriptor of the copy, a raw volume image (the
// caller's to close), with *report the repair's report; or the failure
// (that of the check when it could not run).
Result<int> salvage_volume_copy(const Session& session, const char* path, int partition,
                                CheckReport* report);

}  // namespace quivane
