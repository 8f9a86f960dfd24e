// HFS path globbing: the commands expand their HFS operands against the
// mounted volume, component by component along the ':' separators, with the
// wildcards *, ? and [...], brace alternation {a,b} and backslash escapes.
// Names compare as HFS compares them (through mac_order_table); invisible
// entries are never matched; a pattern that matches nothing is passed on.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/volume.h"

namespace quivane {

// The expanded paths of all patterns, in the order found; nothing on failure
// (no memory, an unclosed '{', a wildcard below a directory that cannot be
// opened, an operand asking for too much). Nothing is printed; the caller
// reports a globbing error.
std::optional<std::vector<std::string>> glob_paths(VolumeRef vol, int count, char* const* patterns);

// Whether one name matches one component pattern.
bool glob_match(const char* name, const char* pattern);

}  // namespace quivane
