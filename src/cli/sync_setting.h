// Whether a run's write-outs wait until the host has put them on the
// medium, as QUIVANE_SYNC chooses.
#pragma once

#include "util/result.h"

namespace quivane {

inline constexpr const char* SYNC_VARIABLE = "QUIVANE_SYNC";

// True (wait) when QUIVANE_SYNC is unset, empty or "yes", false when it is
// "no"; any other value is the failure that names it.
Result<bool> synced_write_out_in_force();

}  // namespace quivane
