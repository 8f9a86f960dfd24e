// Temporary entry point until the operation table lands.
#include <cstdio>

#include "version.h"

int main() {
    printf("quivane %s\n", QUIVANE_VERSION);
    return 0;
}
