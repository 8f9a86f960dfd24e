// Names in tree copies. They cross exactly, as macOS shows HFS names: only
// '/' in an HFS name and ':' in a host name stand for each other, besides
// the host's character set (platform/charset.h). This is the one place a
// tree copy maps a name.
#pragma once

#include <string>

namespace quivane {

// The host name for an HFS name: true, or false with *problem set when the
// name cannot be a host file name ("." and "..", a byte without a character).
bool tree_host_name(const std::string& hfs, std::string* host, std::string* problem);

// The HFS name for a host name: true, or false with *problem set when it
// cannot be an HFS name (longer than 31 bytes, a character the volume's
// script lacks).
bool tree_hfs_name(const std::string& host, std::string* hfs, std::string* problem);

}  // namespace quivane
