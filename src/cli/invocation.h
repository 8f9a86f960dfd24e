// One run of the program: the names its diagnostics begin with and the
// library session its volumes are mounted in. Each run owns one, set up by
// the entry point, and hands it to what prints the names or mounts.
#pragma once

#include "api/session.h"

namespace quivane {

struct Invocation {
    // argv[0] with its last component lower-cased and cut of its extension
    // (its directories as typed); every diagnostic begins with it. Started as `quivane <operation>
    // ...`, it is the operation name.
    const char* program_name = "quivane";
    // The part of program_name after its last '/' or '\\'.
    const char* operation_name = "quivane";
    // Null until the operation runs (not for a lone --help).
    SessionRef session{};
};

}  // namespace quivane
