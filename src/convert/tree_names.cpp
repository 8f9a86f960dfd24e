/*
 * Each mapping swaps the separator, converts the character set and checks the result, writing the
 * output name only on success and *problem only on failure.
 */
#include "convert/tree_names.h"

#include <algorithm>

#include "hfs/format/volume_format.h"
#include "platform/charset.h"

namespace quivane {

namespace {

// Works on its own copy and in one direction only: a `to` already in the name stays, so "a/b" and
// "a:b" would both give "a:b".
std::string swapped(std::string name, char from, char to) {
    std::replace(name.begin(), name.end(), from, to);
    return name;
}

}  // namespace

bool tree_host_name(const std::string& hfs, std::string* host, std::string* problem) {
    // A NUL would cut the host name short; "." and ".." would leave the directory.
    if (hfs.empty() || hfs == "." || hfs == ".." || hfs.find('\0') != std::string::npos) {
        *problem = "name cannot be a host file name";
        return false;
    }
    Converted c = host_name_from_hfs(swapped(hfs, '/', ':'));
    if (!c.ok()) {
        *problem = c.error;
        return false;
    }
    *host = c.text;
    return true;
}

bool tree_hfs_name(const std::string& host, std::string* hfs, std::string* problem) {
    Converted c = hfs_name_from_host(swapped(host, ':', '/'));
    if (!c.ok()) {
        *problem = c.error;
        return false;
    }
    if (c.text.empty()) {
        *problem = "empty name";
        return false;
    }
    // Measured after conversion, so the limit counts bytes of the HFS name, not of the host name:
    // 31 pass, 32 fail.
    if (c.text.size() > HFS_NAME_MAX) {
        *problem = "name longer than 31 characters";
        return false;
    }
    *hfs = c.text;
    return true;
}

}  // namespace quivane
