// Temporary stand-ins until these operations land.
#include <cstdio>

#include "commands/commands.h"

// Each command prints one line to stderr, headed by the name in argv[0], and returns 1, so a
// caller sees a failure. Operands are ignored and no volume is touched; argv[0] must be a valid
// string.
int cmd_qattrib(int, char** argv) { fprintf(stderr, "%s: not yet available\n", argv[0]); return 1; }
int cmd_qcd(int, char** argv) { fprintf(stderr, "%s: not yet available\n", argv[0]); return 1; }
int cmd_qdel(int, char** argv) { fprintf(stderr, "%s: not yet available\n", argv[0]); return 1; }
int cmd_qmkdir(int, char** argv) { fprintf(stderr, "%s: not yet available\n", argv[0]); return 1; }
int cmd_qpwd(int, char** argv) { fprintf(stderr, "%s: not yet available\n", argv[0]); return 1; }
int cmd_qrename(int, char** argv) { fprintf(stderr, "%s: not yet available\n", argv[0]); return 1; }
int cmd_qrmdir(int, char** argv) { fprintf(stderr, "%s: not yet available\n", argv[0]); return 1; }
