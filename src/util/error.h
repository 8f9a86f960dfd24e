// The library's error convention.
//
// Every library operation reports failure by returning -1 (or null) after
// setting last_error_message (a constant text, or null when errno alone
// describes the failure) and errno. Success leaves both as they were.
#pragma once

// Fixed text describing the last library failure, or null when errno alone
// describes it. Starts as "no error"; never freed or formatted.
extern const char* last_error_message;

// Damage found on the medium: sets msg and EIO, returns -1.
int fail_eio(const char* msg);
// Any other failure with a message of its own: sets msg and err, returns -1.
int fail_with(const char* msg, int err);
