/*
 * Keeps a filing and a lookup count per catalog ID; refiling leaves the count alone, so a removed
 * entry stays findable until forgotten.
 */
#include "fuse/inode_table.h"

namespace quivane {

void InodeTable::told(uint32_t id, uint32_t parent, std::string_view name) {
    Node& node = nodes_[id];
    node.filing.parent = parent;
    node.filing.name.assign(name);
    node.lookups++;
}

void InodeTable::forget(uint32_t id, uint64_t count) {
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return;
    // Of three lookups, forgetting two leaves one; forgetting three or more erases the node, and
    // the unsigned count cannot wrap.
    if (it->second.lookups > count) {
        it->second.lookups -= count;
    } else {
        nodes_.erase(it);
    }
}

const Filing* InodeTable::find(uint32_t id) const {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second.filing;
}

void InodeTable::refile(uint32_t id, uint32_t parent, std::string_view name) {
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return;
    it->second.filing.parent = parent;
    it->second.filing.name.assign(name);
}

}  // namespace quivane
