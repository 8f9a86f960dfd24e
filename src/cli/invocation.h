// How the program was started: the names its diagnostics begin with. Each
// run owns one, set by the entry point, and hands it to what prints them.
#pragma once

namespace quivane {

struct Invocation {
    // argv[0] lower-cased with its extension removed; every diagnostic
    // begins with it. Started as `quivane <operation> ...`, it is the
    // operation name.
    const char* program_name = "quivane";
    // The part of program_name after its last '/' or '\\'.
    const char* operation_name = "quivane";
};

}  // namespace quivane
