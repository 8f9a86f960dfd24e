// HFS path globbing: the commands expand their HFS operands against the
// mounted volume, component by component along the ':' separators, with the
// wildcards *, ? and [...], brace alternation {a,b} and backslash escapes.
// Names compare as HFS compares them (through mac_order_table); invisible
// entries are never matched; a pattern that matches nothing is passed on.
#pragma once

struct Volume;
struct StringList;

// The expanded paths of all patterns, in the order found, as one heap block
// (pointer table and strings) that the caller frees with free; their number
// goes to *out_count. Null on failure (no memory, an unclosed '{', a wildcard
// below a directory that cannot be opened); nothing is printed and the
// library's error state is not the caller's to report.
char** glob_paths(Volume* vol, int count, char* const* patterns, int* out_count);

// Appends to list every path that pattern yields below prefix (empty, or
// ending in ':'): 0, or -1 on failure.
int glob_expand(Volume* vol, StringList* list, const char* prefix, const char* pattern);

// Whether one name matches one component pattern.
bool glob_match(const char* name, const char* pattern);
