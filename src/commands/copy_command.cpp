// Temporary stand-ins until these operations land.
#include <cstdio>

#include "commands/commands.h"

int cmd_qcopy(int, char** argv) { fprintf(stderr, "%s: not yet available\n", argv[0]); return 1; }
