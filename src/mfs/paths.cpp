// Paths on an MFS volume, read as on an HFS one: "Disk:Folder:File" from
// the root named Disk, ":Folder" or "Folder" from the current folder, each
// further colon going up one. Above the root lies only the root itself.
#include <cerrno>

#include "mfs/volume.h"
#include "util/codec.h"

namespace quivane {

namespace {

constexpr size_t COMPONENT_MAX = 31;

Status not_found() {
    return Status::failure(nullptr, ENOENT);
}

}  // namespace

Result<const MfsNode*> MfsVolume::resolve(uint32_t cwd, std::string_view path) const {
    if (path.empty()) return Status::failure("empty path", ENOENT);
    const MfsNode* dir = nullptr;  // null: above the root
    size_t at = 0;
    if (path[0] == ':' || path.find(':') == std::string_view::npos) {
        dir = folder(cwd);
        if (!dir) return not_found();
        if (path[0] == ':') ++at;
    }
    for (;;) {
        for (; at < path.size() && path[at] == ':'; ++at) {
            if (!dir) return not_found();
            dir = dir->id == ROOT_ID ? nullptr : folder(dir->parent);
        }
        if (at == path.size()) {
            if (!dir) return not_found();
            return dir;
        }
        size_t end = path.find(':', at);
        if (end == std::string_view::npos) end = path.size();
        std::string_view component = path.substr(at, end - at);
        if (component.size() > COMPONENT_MAX) return Status::failure(nullptr, ENAMETOOLONG);
        at = end < path.size() ? end + 1 : end;
        const MfsNode* found = dir ? child(*dir, component) : nullptr;
        if (!dir && mac_name_compare(component, mdb_.drVN) == 0) found = &nodes_[0];
        if (!found) return not_found();
        if (at == path.size()) return found;
        if (!found->folder) return Status::failure("invalid pathname", ENOTDIR);
        dir = found;
    }
}

}  // namespace quivane
