// Process-wide names set by the entry point and the operation table.
#pragma once

namespace quivane {

// argv[0] lower-cased with its extension removed; every diagnostic begins
// with it. Started as `quivane <operation> ...`, it is the operation name.
extern const char* program_name;
// The part of program_name after its last '/' or '\\'.
extern const char* operation_name;

class MountState;

using OperationHandler = int (*)(MountState& state, int argc, char** argv);

struct Operation {
    const char* name;
    OperationHandler handler;
};

// The fourteen operations in table order, closed by a row whose name is null.
extern const Operation operation_table[];

// The handler of the operation with exactly this name, or null.
OperationHandler find_operation(const char* name);

// The whole entry point: informational switches, name resolution, the mount
// state around the handler. Returns the exit status.
int run_program(int argc, char** argv);

// Flushes standard output at the end of the run: status, or 1 after a
// message on stderr when anything written to it was lost (a full disk, a
// closed descriptor), so that such a run does not count as a success.
int finish_standard_output(int status);

}  // namespace quivane
