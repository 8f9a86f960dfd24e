// The operation table and the entry point.
#pragma once

#include "cli/invocation.h"

namespace quivane {

class MountState;

using OperationHandler = int (*)(const Invocation& inv, MountState& state, int argc, char** argv);

struct Operation {
    const char* name;
    OperationHandler handler;
    const char* says;  // what it does, in one line
};

// The operations in the order of their list (src/cli/operations.txt), closed
// by a row whose name is null.
extern const Operation operation_table[];

// The handler of the operation with exactly this name, or null.
OperationHandler find_operation(const char* name);

// The whole entry point: informational switches, name resolution, the mount
// state around the handler, and standard output flushed at the end. Returns
// the exit status; 1 after a message on stderr when anything written to
// standard output was lost (a full disk, a closed descriptor), so that such
// a run does not count as a success.
int run_program(int argc, char** argv);

}  // namespace quivane
