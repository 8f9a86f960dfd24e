// Temporary home of the error state until the volume record lands.
#include "hfs/storage/volume.h"

const char* last_error_message = "no error";
