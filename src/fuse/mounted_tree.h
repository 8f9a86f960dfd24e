// The volume as the kernel asks for it: entries by inode number and name,
// their attributes as struct stat, forks read and written at an offset,
// listings, and every change made as one operation of the volume
// (api/operation.h), kept whole or undone whole. Nothing here knows FUSE:
// fuse_requests.cpp turns its results into replies.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/quivane.h"
#include "fuse/inode_table.h"
#include "platform/charset.h"
#include "util/result.h"

namespace quivane {

// How entries show, and what new files are.
struct TreeSettings {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t file_umask = 022;
    mode_t dir_umask = 022;
    FourCC type = FourCC("????");
    FourCC creator = FourCC("????");
    Charset charset;
};

// An entry the kernel is told of: its number and attributes.
struct Found {
    uint64_t ino = 0;
    struct stat attr {};
};

// A folder's entries as they were when it was opened, for a listing read
// in pieces: a change made meanwhile (rm -r) does not move the offsets.
struct FolderSnapshot {
    struct Item {
        std::string name;  // host name
        Entry entry;
    };
    std::vector<Item> items;
};

// What setattr asks to change.
struct AttrChange {
    bool size = false, mode = false, uid = false, gid = false, mtime = false;
    uint64_t new_size = 0;
    mode_t new_mode = 0;
    uid_t new_uid = 0;
    gid_t new_gid = 0;
    time_t new_mtime = 0;
};

class MountedTree {
   public:
    // read_only: every change fails with EROFS (a volume or medium that
    // may only be read, or -o ro).
    MountedTree(VolumeRef vol, TreeSettings settings, bool read_only);

    bool read_only() const { return read_only_; }
    // Whether changes wait in memory for a write-out, and since when.
    bool dirty() const { return dirty_; }
    std::chrono::steady_clock::time_point first_change() const { return first_change_; }
    std::chrono::steady_clock::time_point last_change() const { return last_change_; }

    Result<struct stat> getattr(uint64_t ino);
    Result<Found> lookup(uint64_t parent, std::string_view name);
    void forget(uint64_t ino, uint64_t count);
    // Each entry of the snapshot the kernel is told of by readdirplus.
    void told(const Entry& entry);
    Result<FolderSnapshot> snapshot(uint64_t ino);
    struct stat stat_of(const Entry& entry) const;

    Result<size_t> read(uint64_t ino, Fork fork, uint64_t offset, std::span<std::byte> buffer);
    Result<size_t> write(uint64_t ino, uint64_t offset, std::span<const std::byte> bytes);

    Result<Found> create(uint64_t parent, std::string_view name);
    Result<Found> mkdir(uint64_t parent, std::string_view name);
    Status unlink(uint64_t parent, std::string_view name);
    Status rmdir(uint64_t parent, std::string_view name);
    // noreplace: an entry at the new name fails with EEXIST.
    Status rename(uint64_t parent, std::string_view name, uint64_t new_parent,
                  std::string_view new_name, bool noreplace);
    Result<struct stat> setattr(uint64_t ino, const AttrChange& change);

    Result<std::string> getxattr(uint64_t ino, std::string_view name);
    Result<std::string> listxattr(uint64_t ino);
    // The volume's own extended attributes of the file (none for a folder).
    Result<std::vector<ExtendedAttribute>> volume_attributes(uint64_t ino);
    // create: fails with EEXIST where it is there; replace: ENODATA where not.
    Status setxattr(uint64_t ino, std::string_view name, std::string_view value, bool create,
                    bool replace);
    Status removexattr(uint64_t ino, std::string_view name);

    Result<struct statvfs> statfs();
    // Writes out what the volume holds in memory (the journal commits):
    // success, or the failure, which stays to be told at the next fsync.
    Status write_out();

   private:
    // The entry with that number, as the catalog holds it now.
    Result<Entry> entry_of(uint64_t ino);
    // Its folder's ID and name; ESTALE for one gone.
    Result<Filing> filing_of(uint64_t ino);
    Result<std::string> hfs_name(std::string_view host) const;
    // The file's fork opened at offset: extended with zeros up to it where
    // it is shorter (HFS has no holes).
    Result<OpenFork> open_fork(const Filing& at, Fork fork);
    Found found(const Entry& entry);
    // Runs change as one operation: kept when it succeeds, else undone.
    template <typename Change>
    Status in_operation(Change change);
    Status set_resource_fork(uint64_t ino, std::string_view value);

    VolumeRef vol_;
    TreeSettings settings_;
    bool read_only_;
    uint32_t block_size_ = 512;
    InodeTable inodes_;
    bool dirty_ = false;
    Status failed_write_out_;
    std::chrono::steady_clock::time_point first_change_, last_change_;
};

// Extends the fork at its end with zeros up to length: success, or the
// failure.
Status extend_fork(OpenFork& fork, uint64_t length);

}  // namespace quivane
