// The library's error convention.
//
// Every library operation reports failure by returning -1 (or null) after
// setting last_error_message (a constant text, or null when errno alone
// describes the failure) and errno. Success leaves both as they were.
#pragma once

#include "util/result.h"

namespace quivane {

// Fixed text describing the last library failure, or null when errno alone
// describes it. Starts as "no error"; never freed or formatted.
extern const char* last_error_message;

// Damage found on the medium: sets msg and EIO, returns -1.
int fail_eio(const char* msg);
// Any other failure with a message of its own: sets msg and err, returns -1.
int fail_with(const char* msg, int err);

// The meeting point of the two conventions while the layers above still
// read the error state: a returned failure handed on through it (0 for
// success, else -1 with message and errno set from s), and the failure the
// error state describes, for code returning values that calls code setting
// it.
int fail_status(const Status& s);
Status state_failure();
// A lookup's outcome in the error state's terms: 1 found, 0 not found (null
// message, ENOENT), -1 failure.
int lookup_outcome(const Result<bool>& found);

}  // namespace quivane
