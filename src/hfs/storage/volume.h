// The Volume record and the library's error convention.
#pragma once

// Fixed text describing the last library failure, or null when errno alone
// describes it. Starts as "no error"; never freed or formatted.
extern const char* last_error_message;
