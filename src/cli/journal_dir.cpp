#include "cli/journal_dir.h"

#include <cstdlib>

#include "cli/mount_state.h"

namespace quivane {

std::string journal_dir_in_force() {
    // A relative value is to be ignored, as the base directory convention says.
    const char* state = getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') return std::string(state) + "/quivane/journals";
    std::string home = home_directory();
    if (home.empty() || home[0] != '/') return "";
    return home + "/.local/state/quivane/journals";
}

}  // namespace quivane
