/*
 * Converts single names in both directions, swapping '/' and ':' while the name is in HFS bytes:
 * after conversion on the way in, before it on the way out.
 */
#include "fuse/host_names.h"

#include <algorithm>
#include <cerrno>

#include "api/entry.h"

namespace quivane {

Result<std::string> hfs_name_of(std::string_view host, const Charset& cs) {
    if (host.empty()) return Status::failure("empty name", EINVAL);
    Converted c = hfs_name_from_host(host, cs);
    if (!c.ok()) return Status::made_failure(c.error, EINVAL);
    // Measured after conversion, so the limit counts the volume's bytes, not the host's.
    if (c.text.size() > EntryName::max_size) return Status::failure(nullptr, ENAMETOOLONG);
    std::replace(c.text.begin(), c.text.end(), ':', '/');
    return c.text;
}

Result<std::string> host_name_of(std::string_view hfs, const Charset& cs) {
    // The explicit length keeps the NUL in the search set.
    if (hfs.empty() || hfs.find_first_of(std::string_view(":\0", 2)) != std::string_view::npos)
        return Status::failure("name not shown on the host", EILSEQ);
    std::string swapped(hfs);
    std::replace(swapped.begin(), swapped.end(), '/', ':');
    Converted c = host_name_from_hfs(swapped, cs);
    if (!c.ok()) return Status::made_failure(c.error, EILSEQ);
    // The host reserves both for folder links.
    if (c.text == "." || c.text == "..")
        return Status::failure("name not shown on the host", EILSEQ);
    return c.text;
}

}  // namespace quivane
