// Temporary stand-ins until these operations land.
#include <cstdio>

#include "commands/commands.h"

// Reports on stderr under the name in argv[0] and returns 1 whatever the operands, so calling
// these neither mounts, unmounts nor formats anything.
int cmd_qformat(int, char** argv) { fprintf(stderr, "%s: not yet available\n", argv[0]); return 1; }
int cmd_qmount(int, char** argv) { fprintf(stderr, "%s: not yet available\n", argv[0]); return 1; }
int cmd_qumount(int, char** argv) { fprintf(stderr, "%s: not yet available\n", argv[0]); return 1; }
int cmd_qvol(int, char** argv) { fprintf(stderr, "%s: not yet available\n", argv[0]); return 1; }
