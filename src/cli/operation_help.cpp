// --help of every operation: the usage line, what it does, and its options
// one per line, aligned.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cli/commands.h"

namespace quivane {

bool print_operation_help(const Invocation& inv, int argc, char** argv, const OperationHelp& help) {
    if (argc != 2 || strcmp(argv[1], "--help") != 0) return false;
    printf("Usage: %s%s%s\n%s\n", inv.program_name, *help.arguments ? " " : "", help.arguments,
           help.description);
    if (!help.options || !help.options[0].option) return true;
    int width = 0;
    for (const OptionHelp* o = help.options; o->option; o++)
        width = std::max(width, static_cast<int>(strlen(o->option)));
    printf("\nOptions:\n");
    for (const OptionHelp* o = help.options; o->option; o++)
        printf("  %-*s  %s\n", width, o->option, o->meaning);
    return true;
}

}  // namespace quivane
