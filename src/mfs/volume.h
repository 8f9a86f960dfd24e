// A mounted MFS volume, read only: its medium (the host file and the image
// containers on it, hfs/io), its MDB and block map, its files, and the
// folders the Finder shows them in, as one tree: the root (ROOT_ID,
// named as the volume) holds the files of the volume's window, the desktop
// and the trash, and a folder for each Finder folder (MFS_FOLDER_BASE plus
// its number) the files or the Desktop file name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hfs/io/medium.h"
#include "hfs/io/medium_layer.h"
#include "mfs/directory.h"
#include "mfs/mdb.h"
#include "util/result.h"

namespace quivane {

constexpr uint32_t MFS_FOLDER_BASE = 0x10000;  // + the Finder's folder number

struct MfsNode {
    uint32_t id = 0;      // a folder's id; a file's file number
    uint32_t parent = 0;  // the id of the folder holding it
    std::string name;
    bool folder = false;
    size_t file = 0;               // files: index into MfsVolume::files()
    std::vector<size_t> children;  // folders: node indexes, in name order
};

class MfsVolume {
   public:
    // Opens the medium at path (the layer hook stacked over its host file
    // as the session asks) and reads the MFS volume on it: the volume; null
    // when the medium holds no MFS volume; or the failure (the medium's, or
    // damage).
    static Result<std::unique_ptr<MfsVolume>> open(const char* path, const LayerHook* hook);
    ~MfsVolume();
    MfsVolume(const MfsVolume&) = delete;
    MfsVolume& operator=(const MfsVolume&) = delete;

    const MfsMdb& mdb() const { return mdb_; }
    const std::vector<MfsFile>& files() const { return files_; }
    const std::vector<MfsNode>& nodes() const { return nodes_; }
    // Why the medium may only be read, as its image container says, or null.
    const char* medium_readonly_reason() const { return medium_.readonly_reason; }
    // Whether host_path names the medium (the same host file or device).
    bool is_medium(const char* host_path) const;

    // The node of the folder with that id (the root's parent is none), or null.
    const MfsNode* folder(uint32_t id) const;
    // The entry named name (one component; its first 31 characters, in any
    // case) in the folder, or null.
    const MfsNode* child(const MfsNode& folder, std::string_view name) const;

    // The entry at path, as the C++ interface reads paths (api/volume.h)
    // from the folder cwd: it, or the failure (ENOENT, ENOTDIR through a
    // file, ENAMETOOLONG for a component of more than 31 characters).
    Result<const MfsNode*> resolve(uint32_t cwd, std::string_view path) const;

    // The allocation blocks of a file's fork: them, or damage.
    Result<std::vector<uint16_t>> fork_blocks(const MfsFile& file, bool resource) const;
    // Up to size bytes of a fork of length bytes in blocks from offset: the
    // bytes read (0 at its end), or the medium's failure.
    Result<size_t> read(const std::vector<uint16_t>& blocks, uint32_t length, uint64_t offset,
                        unsigned char* buf, size_t size);

   private:
    MfsVolume();
    Status load();
    Status read_bytes(uint64_t offset, unsigned char* buf, size_t size);
    void build_tree(const std::map<int16_t, std::string>& names);
    std::map<int16_t, std::string> desktop_names();

    Medium medium_{};
    MfsMdb mdb_;
    std::vector<uint16_t> map_;
    std::vector<MfsFile> files_;
    std::vector<MfsNode> nodes_;  // the root first
};

}  // namespace quivane
