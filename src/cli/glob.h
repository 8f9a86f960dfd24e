// HFS path globbing: the commands expand their HFS operands against the
// mounted volume, component by component along the ':' separators, with the
// wildcards *, ? and [...], brace alternation {a,b} and backslash escapes.
// Names compare as HFS compares them (through mac_order_table); invisible
// entries are never matched; a pattern that matches nothing is passed on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/volume.h"

namespace quivane {

// Paths in the order added, kept in one buffer with four bytes of index
// each: an operand such as ':Many:*' may stand for hundreds of thousands of
// paths, and a string object each would cost more than the paths' text.
class PathList {
   public:
    size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    // Path i as a C string, valid until the list is changed.
    const char* operator[](size_t i) const { return text_.data() + (i ? ends_[i - 1] + 1 : 0); }
    // Adds a path (no NUL inside): whether it fit below 4 GiB of text.
    bool push_back(std::string_view path);
    void clear() {
        text_.clear();
        ends_.clear();
    }

   private:
    std::string text_;            // each path followed by a NUL
    std::vector<uint32_t> ends_;  // where each path's NUL lies in text_
};

// The expanded paths of all patterns, in the order found; nothing on failure
// (no memory, an unclosed '{', a wildcard below a directory that cannot be
// opened, an operand asking for too much). Nothing is printed; the caller
// reports a globbing error.
std::optional<PathList> glob_paths(VolumeRef vol, int count, char* const* patterns);

// Whether one name matches one component pattern.
bool glob_match(const char* name, const char* pattern);

}  // namespace quivane
