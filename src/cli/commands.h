// The operation handlers, cmd_<name> for each operation of its own in
// src/cli/operations.txt. Each takes the run's names and mount state and
// the process's argc and argv (argv[0] is the program name) and returns the
// exit status, 0 or 1 (qcheck's follow the checkers' convention).
#pragma once

#include "cli/invocation.h"
#include "cli/mount_state.h"

namespace quivane {

int cmd_qattrib(const Invocation& inv, MountState& state, int argc, char** argv);
int cmd_qcheck(const Invocation& inv, MountState& state, int argc, char** argv);
int cmd_qcd(const Invocation& inv, MountState& state, int argc, char** argv);
int cmd_qcopy(const Invocation& inv, MountState& state, int argc, char** argv);
int cmd_qdel(const Invocation& inv, MountState& state, int argc, char** argv);
int cmd_qformat(const Invocation& inv, MountState& state, int argc, char** argv);
int cmd_qimage(const Invocation& inv, MountState& state, int argc, char** argv);
int cmd_qls(const Invocation& inv, MountState& state, int argc, char** argv);  // also qdir
int cmd_qmkdir(const Invocation& inv, MountState& state, int argc, char** argv);
int cmd_qmount(const Invocation& inv, MountState& state, int argc, char** argv);
int cmd_qpwd(const Invocation& inv, MountState& state, int argc, char** argv);
int cmd_qrename(const Invocation& inv, MountState& state, int argc, char** argv);
int cmd_qrmdir(const Invocation& inv, MountState& state, int argc, char** argv);
int cmd_qumount(const Invocation& inv, MountState& state, int argc, char** argv);
int cmd_qvol(const Invocation& inv, MountState& state, int argc, char** argv);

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
bool print_operation_help(const Invocation& inv, int argc, char** argv, const OperationHelp& help);

}  // namespace quivane
