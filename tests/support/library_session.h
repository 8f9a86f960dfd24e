// The library session the test process mounts and formats in, as one run of
// the program does: begun on first use, ended (what is still mounted
// unmounted) when the process exits.
#pragma once

#include "hfs/library.h"

namespace quivane {

namespace qtest {

// (quivane::Session: qtest::Session runs the program in a scratch home.)
quivane::Session* library_session();

}  // namespace qtest

}  // namespace quivane
