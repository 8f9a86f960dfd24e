// The kernel's inode numbers as catalog IDs, and where each entry the
// kernel knows of is filed. The number of an entry is its catalog node ID,
// stable across mounts, except the root folder's (ID 2), which the kernel
// knows as 1. HFS finds a file by its folder and name alone (file threads
// are optional), so the table keeps them for every entry the kernel has
// been told of, until the kernel forgets it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quivane {

inline constexpr uint64_t ROOT_INODE = 1;  // FUSE_ROOT_ID
inline constexpr uint32_t ROOT_FOLDER_ID = 2;

inline uint32_t catalog_id_of(uint64_t ino) {
    return ino == ROOT_INODE ? ROOT_FOLDER_ID : static_cast<uint32_t>(ino);
}

inline uint64_t inode_of(uint32_t id) {
    return id == ROOT_FOLDER_ID ? ROOT_INODE : id;
}

// Where an entry is filed: its folder's ID and its name's HFS bytes.
struct Filing {
    uint32_t parent = 0;  // 0: removed, or renamed over
    std::string name;
};

class InodeTable {
   public:
    // Notes that the kernel was told of entry id, filed as name in parent:
    // its count of lookups goes up by one.
    void told(uint32_t id, uint32_t parent, std::string_view name);
    // The kernel forgets count lookups of the entry.
    void forget(uint32_t id, uint64_t count);
    // Where the entry is filed, or null for one the kernel was never told of.
    const Filing* find(uint32_t id) const;
    // The entry is filed anew (renamed, moved), or is gone (parent 0).
    void refile(uint32_t id, uint32_t parent, std::string_view name);
    size_t size() const { return nodes_.size(); }

   private:
    struct Node {
        Filing filing;
        uint64_t lookups = 0;
    };
    std::unordered_map<uint32_t, Node> nodes_;
};

}  // namespace quivane
