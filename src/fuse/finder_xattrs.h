// The Finder's information and the resource fork as extended attributes:
// hfs.type and hfs.creator (four bytes each, as the Linux kernel's HFS
// driver names them), the 32 bytes of Finder information and the resource
// fork under the names macOS gives them (user.com.apple.FinderInfo and
// user.com.apple.ResourceFork; on macOS itself without "user."). A
// folder has Finder information alone. The resource fork's bytes are read
// and written through the fork (mounted_tree.cpp); the rest is carried by
// the entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/entry.h"
#include "util/result.h"

namespace quivane {

enum class FinderAttribute {
    type,
    creator,
    finder_info,
    resource_fork,
};

// The attribute of that name, or nothing for a name HFS has no room for.
std::optional<FinderAttribute> finder_attribute(std::string_view name);

// The names of the attributes the entry has, each followed by a NUL, as
// listxattr gives them: the resource fork's only where it holds bytes.
std::string attribute_names(const Entry& entry);

// The volume's own extended attributes (HFS+'s) show under the user
// namespace (as macOS names them, without "user." there): the volume's
// name of an attribute so named, or nothing for another name; and the
// name a volume's attribute shows under.
std::optional<std::string> volume_attribute_name(std::string_view name);
std::string shown_attribute_name(std::string_view volume_name);

// The value of an attribute the entry carries (not the resource fork): it,
// or ENODATA where the entry has none (a folder's type).
Result<std::string> entry_attribute(const Entry& entry, FinderAttribute attr);

// Puts value into the entry, to be set as its attributes: success, or the
// failure (ENODATA for an attribute a folder lacks, ERANGE for a value of
// the wrong length).
Status set_entry_attribute(Entry& entry, FinderAttribute attr, std::string_view value);

}  // namespace quivane
