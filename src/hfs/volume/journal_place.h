// Where a medium's journal lies. Beside a medium that is a file in a
// directory this run may write, as "<medium>-journal"; for any other medium
// (a device node, whose directory may be held in memory, or a file in a
// directory the user may not write) in the session's journal directory,
// named by the medium's identity.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace quivane {

// Why a medium cannot be written where its journal has no place.
inline constexpr const char* NO_JOURNAL_PLACE =
    "cannot keep a journal beside the medium, nor in the journal directory";

// "<medium>-journal": the journal beside a medium.
std::string journal_path(const std::string& medium);

// The places where a journal a killed run left of the medium may lie, in
// the order they are looked at: beside it, then in dir (unless dir is "").
std::vector<std::string> journal_places(const char* medium, const std::string& dir);

// Where a run that writes the medium keeps its journal, making dir when it
// must: the path, or "cannot keep a journal beside the medium" (no dir)
// or NO_JOURNAL_PLACE, with the host's error number.
Result<std::string> journal_place(const char* medium, const std::string& dir);

// Gives the journal at path a name that says it was set aside
// ("<path>.unused", or "<path>.unused-2" and on when that is taken): the
// new name, or the failure with the host's error number.
Result<std::string> set_journal_aside(const std::string& path);

}  // namespace quivane
