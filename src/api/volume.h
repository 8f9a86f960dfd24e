// A mounted volume: what it is (VolumeInfo), its current folder, its
// entries by path or by folder id and name, its files and its operations.
// VolumeRef works on a volume someone else holds; MountedVolume holds one.
// Each call goes to the file system that mounted the volume
// (api/file_system.h): HFS's, or another's, which may only read.
//
// Paths are as the lower interface reads them: "Disk:Folder:File" from the
// root of the volume named Disk (another mounted volume may be named),
// ":Folder:File" or "File" from the current folder, "::" going up one.
// Names and paths are in the volume's bytes (Mac Roman): the host's
// characters are converted above this interface. A folder's entry is named
// by one component (1 to 31 bytes, a colon being part of it), so that a
// walk through a tree reaches entries without making folders current. No
// path or name may hold a NUL byte: such a one fails with EINVAL, since the
// lower interface would read it cut short, as another name.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "api/entry.h"
#include "api/file.h"
#include "api/listing.h"
#include "api/operation.h"
#include "util/result.h"

namespace quivane {

struct Volume;  // the lower interface's (hfs/library.h)
struct DriverVolume;
class FileSystem;
class SessionRef;

struct VolumeInfo {
    std::string name;     // the volume's name as its master directory block keeps it
    bool locked = false;  // mounted for reading only
    uint64_t total_bytes = 0;
    uint64_t free_bytes = 0;
    uint32_t block_size = 0;  // allocation block size in bytes
    uint32_t clump_size = 0;
    uint32_t files = 0;  // on the whole volume
    uint32_t folders = 0;
    time_t created = 0;
    time_t modified = 0;
    time_t backed_up = 0;
    int partition = 0;  // the Apple_HFS partition it is on; 0: a medium without a partition map
    // What the medium's image container had to tell when it was mounted (a
    // stale DiskCopy 4.2 checksum, which the next change puts right), or
    // empty.
    std::string medium_note;
    // The volume keeps its names as Unicode (HFS Plus): the names of its
    // entries, paths on it and its name are UTF-8, composed (NFC), and
    // cross to a UTF-8 host as they are rather than through the host's
    // Macintosh script.
    bool names_utf8 = false;
};

// Where a folder is filed, from its thread record.
struct FolderThread {
    uint32_t parent = 0;  // 1 for a root
    // The folder's name up to its first NUL byte, if it holds one: the lower
    // call gives the name without its length.
    std::string name;
};

// A mounted volume, borrowed: copying it copies the reference. On a null
// one every call that can fail fails (EINVAL, "no volume is current").
class VolumeRef {
   public:
    VolumeRef() = default;
    // Borrows a handle of the lower interface (vl_mount's), for callers that
    // hold one: the tests and fuzz targets, which drive the library through
    // vl_ calls and the commands' helpers through this interface.
    VolumeRef(Volume* vol);

    explicit operator bool() const { return vol_ != nullptr; }

    // The file system that mounted it (can_write() says whether it can
    // change it); null for a null volume.
    const FileSystem* file_system() const { return fs_; }

    Result<VolumeInfo> info() const;
    // Why the volume's image may only be read (a UDIF image, a DiskCopy 4.2
    // image whose header does not match its data), or null.
    const char* readonly_reason() const;
    // Whether the host path names the medium of a volume mounted in this
    // one's session (an existing host file or device): writers of host
    // files check it before truncating.
    bool is_medium(const char* host_path) const;
    // Writes out what the volume holds in memory: success, or the failure.
    Status flush() const;

    // Begins an operation (api/operation.h): it, or the failure.
    Result<VolumeOperation> begin_operation() const;

    // The current folder.
    Status change_dir(std::string_view path) const;
    // Its id; 0 for a null volume.
    uint32_t cwd() const;
    Status set_cwd(uint32_t folder) const;
    // The parent and name of the folder with that id: them, or the failure
    // (ENOENT without a thread record).
    Result<FolderThread> folder_thread(uint32_t folder) const;

    // Listings: of the folder at path ("" lists the roots of the session's
    // volumes), or of the folder with that id.
    Result<DirListing> list(std::string_view path) const;
    Result<DirListing> list(uint32_t folder) const;

    // Entries, at a path or as name in the folder with id folder (no such
    // folder: ENOENT, ENOTDIR for a file with a thread record).
    Result<Entry> stat(std::string_view path) const;
    Result<Entry> stat(uint32_t folder, std::string_view name) const;
    // Takes entry's changeable attributes (dates, Finder fields and
    // information, a file's locked bit, type and creator); the name, ids,
    // valence and sizes stay.
    Status set_attributes(std::string_view path, const Entry& entry) const;
    Status set_attributes(uint32_t folder, std::string_view name, const Entry& entry) const;
    Status make_dir(std::string_view path) const;
    Status make_dir(uint32_t folder, std::string_view name) const;
    // Removes an empty folder.
    Status remove_dir(std::string_view path) const;
    Status remove_dir(uint32_t folder, std::string_view name) const;
    // Deletes a file.
    Status remove(std::string_view path) const;
    Status remove(uint32_t folder, std::string_view name) const;
    // Renames the entry, or moves it into the folder dst names.
    Status rename(std::string_view src, std::string_view dst) const;
    // Renames the entry src_name of folder src_folder dst_name in folder
    // dst_folder, that name exactly, never into a folder it names: an entry
    // of that name there already fails with EEXIST, unless it is the entry
    // itself and the case of its letters alone changes. Replacing one is
    // the caller's removal of it first, in the same operation.
    Status rename(uint32_t src_folder, std::string_view src_name, uint32_t dst_folder,
                  std::string_view dst_name) const;

    // Files.
    Status create(std::string_view path, FourCC type, FourCC creator) const;
    Status create(uint32_t folder, std::string_view name, FourCC type, FourCC creator) const;
    // Whether a new file of these fork lengths fits in the free blocks
    // together with those of the file it is to replace, counting the clumps
    // the catalog and extents trees would grow by first: true or false, or
    // the failure (the lookup's, EISDIR for a folder, that of a locked
    // file). Inside one operation the replacement takes the old file's
    // blocks once the free ones are used up.
    Result<bool> replacement_fits(std::string_view path, uint64_t data_size,
                                  uint64_t resource_size) const;
    Result<bool> replacement_fits(uint32_t folder, std::string_view name, uint64_t data_size,
                                  uint64_t resource_size) const;
    Result<OpenFork> open(std::string_view path) const;
    Result<OpenFork> open(uint32_t folder, std::string_view name) const;

    // The lower interface's handle, still held by its owner: for the tests,
    // which look below this interface; null for a volume of another file
    // system than HFS.
    Volume* raw() const;

   protected:
    VolumeRef(const FileSystem* fs, DriverVolume* vol) : fs_(fs), vol_(vol) {}

    const FileSystem* fs_ = nullptr;
    DriverVolume* vol_ = nullptr;
};

// A volume this owns: destroyed, it is unmounted and what unmounting
// reports is dropped; unmount() where the outcome counts (a write-out that
// fails at the end). Movable; a moved-from or unmounted one is null.
class MountedVolume : public VolumeRef {
   public:
    MountedVolume() = default;
    MountedVolume(MountedVolume&& other) noexcept : VolumeRef(other.fs_, other.vol_) {
        other.fs_ = nullptr;
        other.vol_ = nullptr;
    }
    MountedVolume& operator=(MountedVolume&& other) noexcept;
    MountedVolume(const MountedVolume&) = delete;
    MountedVolume& operator=(const MountedVolume&) = delete;
    ~MountedVolume();

    // Undoes an operation still open, closes what is open on it and writes
    // everything out (the last of the session's mounts of the medium lets
    // it go): success, or the first failure.
    Status unmount() &&;

    // Hands the lower handle over to a caller who unmounts it with
    // vl_umount (transitional, as raw()). A volume of another file system
    // has none to hand over: null, and it stays held here.
    Volume* release();

   private:
    friend class SessionRef;
    MountedVolume(const FileSystem* fs, DriverVolume* vol) : VolumeRef(fs, vol) {}
};

}  // namespace quivane
