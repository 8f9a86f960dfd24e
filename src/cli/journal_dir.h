// Where a run keeps the journals of media that cannot have one beside them.
#pragma once

#include <string>

namespace quivane {

// $XDG_STATE_HOME/quivane/journals where that variable holds an absolute
// path, else ~/.local/state/quivane/journals; "" without a home directory.
std::string journal_dir_in_force();

}  // namespace quivane
