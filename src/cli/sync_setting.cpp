/*
 * Reads the write-out choice from the environment; run_operation stops on a failure here before it
 * loads the mount state.
 */
#include "cli/sync_setting.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace quivane {

Result<bool> synced_write_out_in_force() {
    const char* chosen = getenv(SYNC_VARIABLE);
    // Letter case is ignored but the whole word must match: "YES" gives true, "y" fails.
    if (!chosen || !*chosen || strcasecmp(chosen, "yes") == 0) return true;
    if (strcasecmp(chosen, "no") == 0) return false;
    return Status::made_failure(
        std::string(SYNC_VARIABLE) + ": `" + chosen + "' is neither yes nor no", EINVAL);
}

}  // namespace quivane
