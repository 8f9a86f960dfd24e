// The library's error state.
#include "util/error.h"

#include <cerrno>

namespace quivane {

// Failures pass through fail_with, which stores message and errno as one pair; state_failure
// rebuilds a Status from that pair, so it has to run before another call can change errno.
const char* last_error_message = "no error";

int fail_eio(const char* msg) {
    return fail_with(msg, EIO);
}

int fail_with(const char* msg, int err) {
    last_error_message = msg;
    errno = err;
    return -1;
}

int fail_status(const Status& s) {
    if (s.ok()) return 0;
    return fail_with(s.message(), s.error());
}

Status state_failure() {
    return Status::failure(last_error_message, errno);
}

int lookup_outcome(const Result<bool>& found) {
    if (!found.ok()) return fail_status(found.status());
    if (*found) return 1;
    fail_with(nullptr, ENOENT);
    return 0;
}

}  // namespace quivane
