// Folder names from the Desktop file's 'FOBJ' resources (resource_fork.h).
// Only each resource's ID and name are read: the layout of its data is the
// Finder's own and no folder's place in another is taken from it, so every
// folder is shown in the volume's root.
#include "mfs/desktop.h"

#include <vector>

#include "codec/resource_fork.h"

namespace quivane {

std::map<int16_t, std::string> mfs_desktop_folders(std::span<const unsigned char> fork) {
    std::map<int16_t, std::string> names;
    Result<std::vector<Resource>> list = resource_list(fork);
    if (!list.ok()) return names;
    for (const Resource& r : *list) {
        if (r.type != resource_type("FOBJ") || r.id <= 0 || !r.named || r.name.empty()) continue;
        // A colon would make the name two path components; the Finder of
        // the time refused one in names as well.
        if (r.name.find(':') != std::string::npos || r.name.size() > 31) continue;
        names.emplace(r.id, r.name);
    }
    return names;
}

std::string mfs_plain_folder_name(int16_t number) {
    return "Folder " + std::to_string(number);
}

}  // namespace quivane
