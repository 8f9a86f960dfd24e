/*
 * Recognises no image: attaching and reading fail, and freeing does nothing.
 */
#include "hfs/storage/udif.h"

bool udif_recognised(int, uint64_t) { return false; }
int udif_attach(Volume*, uint64_t) { return -1; }
long udif_read(UdifImage*, int, void*, size_t, uint64_t) { return -1; }
void udif_free(UdifImage*) {}
