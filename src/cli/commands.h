// The fourteen operation handlers. Each takes the process's argc and argv
// (argv[0] is the program name) and returns the exit status, 0 or 1.
#pragma once

int cmd_qattrib(int argc, char** argv);
int cmd_qcd(int argc, char** argv);
int cmd_qcopy(int argc, char** argv);
int cmd_qdel(int argc, char** argv);
int cmd_qformat(int argc, char** argv);
int cmd_qls(int argc, char** argv);  // also qdir
int cmd_qmkdir(int argc, char** argv);
int cmd_qmount(int argc, char** argv);
int cmd_qpwd(int argc, char** argv);
int cmd_qrename(int argc, char** argv);
int cmd_qrmdir(int argc, char** argv);
int cmd_qumount(int argc, char** argv);
int cmd_qvol(int argc, char** argv);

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
