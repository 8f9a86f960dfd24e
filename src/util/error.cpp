// The library's error state.
#include "util/error.h"

#include <cerrno>

const char* last_error_message = "no error";

int fail_eio(const char* msg) { return fail_with(msg, EIO); }

int fail_with(const char* msg, int err)
{
    last_error_message = msg;
    errno = err;
    return -1;
}
