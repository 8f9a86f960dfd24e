// The fourteen operation handlers. Each takes the run's mount state and
// the process's argc and argv (argv[0] is the program name) and returns the
// exit status, 0 or 1.
#pragma once

#include "cli/mount_state.h"

namespace quivane {

int cmd_qattrib(MountState& state, int argc, char** argv);
int cmd_qcd(MountState& state, int argc, char** argv);
int cmd_qcopy(MountState& state, int argc, char** argv);
int cmd_qdel(MountState& state, int argc, char** argv);
int cmd_qformat(MountState& state, int argc, char** argv);
int cmd_qls(MountState& state, int argc, char** argv);  // also qdir
int cmd_qmkdir(MountState& state, int argc, char** argv);
int cmd_qmount(MountState& state, int argc, char** argv);
int cmd_qpwd(MountState& state, int argc, char** argv);
int cmd_qrename(MountState& state, int argc, char** argv);
int cmd_qrmdir(MountState& state, int argc, char** argv);
int cmd_qumount(MountState& state, int argc, char** argv);
int cmd_qvol(MountState& state, int argc, char** argv);

// One line of an operation's --help: the option as typed (with its value's
// name) and what it does.
struct OptionHelp {
    const char* option;
    const char* meaning;
};

// What --help tells about an operation; options ends with a row whose
// option is null (or options is null: the operation takes none).
struct OperationHelp {
    const char* arguments;
    const char* description;
    const OptionHelp* options;
};

// When the arguments are exactly the single --help: prints "Usage: <program>
// <arguments>", the one-line description and one line per option on stdout
// and returns true (the handler then returns 0); otherwise false.
bool print_operation_help(int argc, char** argv, const OperationHelp& help);

}  // namespace quivane
