// Mounting an MFS volume: the medium opened for reading through its
// containers, the MDB, map and directory read and checked, the Finder's
// folders gathered from fdFldr and named from the Desktop file.
#include "mfs/volume.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "hfs/io/backing.h"
#include "hfs/io/device.h"
#include "mfs/desktop.h"
#include "platform/host.h"
#include "platform/host_medium.h"
#include "util/codec.h"

namespace quivane {

namespace {

// The Desktop file is read for folder names only when no larger than this.
constexpr uint32_t DESKTOP_MAX = 4u << 20;
// As long as the longest component resolve lets through; paths.cpp keeps the same 31 as
// COMPONENT_MAX, and the two must agree.
constexpr size_t NAME_SHOWN = 31;

// Cuts the stored name but not the component, so a file whose name has 40 characters answers to
// its first 31.
bool same_name(std::string_view component, std::string_view name) {
    return mac_name_compare(component, name.substr(0, std::min(name.size(), NAME_SHOWN))) == 0;
}

}  // namespace

MfsVolume::MfsVolume() {
    // Marks the medium as not opened, so that the destructor closes no descriptor when device_open
    // fails.
    medium_.fd = -1;
    medium_.flags = VOL_READONLY;
}

MfsVolume::~MfsVolume() {
    backing_free(&medium_);
    if (medium_.fd >= 0) device_close(medium_.fd);
}

Result<std::unique_ptr<MfsVolume>> MfsVolume::open(const char* path, const LayerHook* hook) {
    // The volume owns the medium from here on, so each early return below releases what was opened
    // so far.
    std::unique_ptr<MfsVolume> vol(new MfsVolume());
    Result<int> fd = device_open(path, HOST_READ, nullptr);
    if (!fd.ok()) return Status::failure("error opening device", fd.status().error());
    vol->medium_.fd = *fd;
    vol->medium_.path = path;
    // Must come before the first read_bytes, which goes through the layers rather than the
    // descriptor.
    if (Status s = backing_attach(&vol->medium_, hook); !s.ok()) return s;
    unsigned char block[MFS_BLOCK];
    // A failed read counts as no MFS volume, as a wrong signature does: the caller gets a null
    // pointer, not an error. From here on, failures are reported as such.
    if (!vol->read_bytes(MFS_MDB_OFFSET, block, sizeof block).ok() || !mfs_signature(block))
        return std::unique_ptr<MfsVolume>();
    Result<MfsMdb> mdb = mfs_decode_mdb(block, medium_size(&vol->medium_));
    if (!mdb.ok()) return mdb.status();
    vol->mdb_ = std::move(*mdb);
    if (Status s = vol->load(); !s.ok()) return s;
    return vol;
}

Status MfsVolume::read_bytes(uint64_t offset, unsigned char* buf, size_t size) {
    if (Status s = layer_transfer(*medium_.layers, false, buf, size, offset); !s.ok()) {
        // An EIO from the layers is told as damage to the image; other errors keep their own code.
        if (s.error() == EIO)
            return Status::damage("is truncated: the image ends inside its volume");
        return Status::failure("error reading from device", s.error());
    }
    return {};
}

// The order matters: the map and files_ must be in place before desktop_names, which looks up a
// file and follows its block chain, and the tree needs the names.
Status MfsVolume::load() {
    // Reads the volume information again because mfs_decode_map expects it ahead of the map. With
    // 391 allocation blocks the span is 64 + 587 = 651 bytes, more than the one block open has
    // read.
    std::vector<unsigned char> bytes(mfs_map_span(mdb_));
    if (Status s = read_bytes(MFS_MDB_OFFSET, bytes.data(), bytes.size()); !s.ok()) return s;
    map_ = mfs_decode_map(mdb_, bytes.data());
    // mfs_decode_directory indexes drBlLen blocks without looking at the vector's size, so the
    // buffer must have exactly that length.
    bytes.assign(size_t{mdb_.drBlLen} * MFS_BLOCK, 0);
    if (Status s = read_bytes(uint64_t{mdb_.drDirSt} * MFS_BLOCK, bytes.data(), bytes.size());
        !s.ok())
        return s;
    Result<std::vector<MfsFile>> files = mfs_decode_directory(mdb_, bytes);
    if (!files.ok()) return files.status();
    files_ = std::move(*files);
    build_tree(desktop_names());
    return {};
}

// Folder names are a nicety: a Desktop file that is absent, too large or unreadable gives an empty
// map, and the volume still mounts with plain folder names.
std::map<int16_t, std::string> MfsVolume::desktop_names() {
    for (const MfsFile& f : files_) {
        if (mac_name_compare(f.flNam, "Desktop") != 0) continue;
        // Tested before the allocation below, since the length comes from the disk.
        if (f.flRLgLen == 0 || f.flRLgLen > DESKTOP_MAX) return {};
        Result<std::vector<uint16_t>> blocks = fork_blocks(f, true);
        if (!blocks.ok()) return {};
        std::vector<unsigned char> fork(f.flRLgLen);
        Result<size_t> n = read(*blocks, f.flRLgLen, 0, fork.data(), fork.size());
        if (!n.ok() || *n != fork.size()) return {};
        return mfs_desktop_folders(fork);
    }
    return {};
}

// Lays out nodes_ as the root, then the folders, then the files. resolve takes nodes_[0] for the
// root, and folder() stops at the first file.
void MfsVolume::build_tree(const std::map<int16_t, std::string>& names) {
    std::set<int16_t> numbers;
    for (const MfsFile& f : files_)
        if (f.folder() > 0) numbers.insert(f.folder());
    // Adds the folders that the Desktop file names but no file lies in; the set drops duplicates.
    for (const auto& [number, name] : names) numbers.insert(number);
    nodes_.clear();
    nodes_.push_back({ROOT_ID, ROOT_PARENT_ID, mdb_.drVN, true, 0, {}});
    for (int16_t number : numbers) {
        auto named = names.find(number);
        std::string name = named != names.end() ? named->second : mfs_plain_folder_name(number);
        nodes_.push_back({MFS_FOLDER_BASE + static_cast<uint32_t>(number),
                          ROOT_ID,
                          std::move(name),
                          true,
                          0,
                          {}});
        // Children are kept as indexes because a push_back may move the nodes and would leave
        // pointers dangling.
        nodes_[0].children.push_back(nodes_.size() - 1);
    }
    for (size_t i = 0; i < files_.size(); ++i) {
        int16_t number = files_[i].folder();
        // Folder 5 becomes id 0x10005; zero and negative numbers, such as the desktop's -2, put
        // the file in the root.
        uint32_t parent = number > 0 ? MFS_FOLDER_BASE + static_cast<uint32_t>(number) : ROOT_ID;
        nodes_.push_back({files_[i].flFlNum, parent, files_[i].flNam, false, i, {}});
        // A file number may equal a folder's id, so the folder flag is tested too.
        for (MfsNode& n : nodes_)
            if (n.folder && n.id == parent) n.children.push_back(nodes_.size() - 1);
    }
    for (MfsNode& n : nodes_) {
        // Sorts the indexes, not the nodes, so the layout above stands. Names that compare equal
        // keep the order in which they were added.
        std::stable_sort(n.children.begin(), n.children.end(), [this](size_t a, size_t b) {
            return mac_name_compare(nodes_[a].name, nodes_[b].name) < 0;
        });
    }
}

bool MfsVolume::is_medium(const char* host_path) const {
    HostFileId target, medium;
    // If either identity cannot be had, the answer is false.
    return host_file_id(host_path, &target) == 0 && host_fd_file_id(medium_.fd, &medium) == 0 &&
           host_same_medium(target, medium);
}

const MfsNode* MfsVolume::folder(uint32_t id) const {
    for (const MfsNode& n : nodes_) {
        if (!n.folder) break;  // the folders come first
        if (n.id == id) return &n;
    }
    return nullptr;
}

const MfsNode* MfsVolume::child(const MfsNode& folder, std::string_view name) const {
    // Where several names share their first 31 characters, the first in name order is found.
    for (size_t i : folder.children)
        if (same_name(name, nodes_[i].name)) return &nodes_[i];
    return nullptr;
}

Result<std::vector<uint16_t>> MfsVolume::fork_blocks(const MfsFile& file, bool resource) const {
    return resource ? mfs_fork_blocks(mdb_, map_, file.flRStBlk, file.flRLgLen)
                    : mfs_fork_blocks(mdb_, map_, file.flStBlk, file.flLgLen);
}

// The blocks must cover length bytes, as those from fork_blocks do; the index into them is not
// checked here.
Result<size_t> MfsVolume::read(const std::vector<uint16_t>& blocks, uint32_t length,
                               uint64_t offset, unsigned char* buf, size_t size) {
    if (offset >= length) return size_t{0};
    size = static_cast<size_t>(std::min<uint64_t>(size, length - offset));
    size_t done = 0;
    while (done < size) {
        uint64_t at = offset + done;
        size_t index = static_cast<size_t>(at / mdb_.drAlBlkSiz);
        uint64_t within = at % mdb_.drAlBlkSiz;
        // Blocks that follow one another on the volume go in one transfer.
        size_t last = index;
        // With 1024-byte blocks {5, 6, 7, 9}, offset 500 and size 3000, the run takes in 5 to 7
        // and gives 3072 - 500 = 2572 bytes; the next round reads the other 428 from block 9. The
        // second condition ends the run once it covers what is left.
        while (last + 1 < blocks.size() && blocks[last + 1] == blocks[last] + 1 &&
               (last + 1 - index) * uint64_t{mdb_.drAlBlkSiz} < size - done + within)
            ++last;
        uint64_t run = (last - index + 1) * uint64_t{mdb_.drAlBlkSiz} - within;
        size_t n = static_cast<size_t>(std::min<uint64_t>(run, size - done));
        if (Status s = read_bytes(mfs_block_offset(mdb_, blocks[index]) + within, buf + done, n);
            !s.ok())
            return s;
        done += n;
    }
    return done;
}

}  // namespace quivane
