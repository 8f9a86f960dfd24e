// A file system as one table of operations: everything the C++ interface
// (api/volume.h and the handles beside it) asks of a mounted volume, of a
// fork opened on it and of a listing of one of its folders. A driver is one
// constant object of a class implementing FileSystem (HFS's: api/hfs_driver.h);
// what it mounts, opens and lists is its own state, which the interface
// holds as the opaque handles the driver hands out and passes back to it
// with each call. A mount finds the driver by the table of
// api/file_systems.h; a test adds a driver of its own to a session
// (MountSession::add_file_system).
//
// The operations that change a volume fail by default (EROFS, "<name>
// volumes are read-only"), so that a driver that only reads implements the
// reading ones alone. Paths and names reach a driver as the interface's
// callers give them (api/volume.h), NUL-terminated and holding no other NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "api/entry.h"
#include "api/file.h"
#include "api/session.h"
#include "api/volume.h"
#include "util/result.h"

namespace quivane {

// A driver's own state behind a mounted volume, an open fork and an open
// listing. Never defined: each driver casts its handles from its own types
// and back, and nothing else looks inside.
struct DriverVolume;
struct DriverFork;
struct DriverListing;

// What a mount asks of a file system.
struct MountRequest {
    // The session the volume is mounted in, with its settings (where
    // journals are kept, whether write-outs wait for the medium) and hooks.
    SessionRef session;
    const char* path = nullptr;  // the medium's host path
    int partition = 0;           // >= 1: that Apple_HFS partition, else the whole medium
    MountAccess access = MountAccess::read_only;
};

// What a file system made of the medium a mount offered it.
class MountAttempt {
   public:
    // The medium holds a volume of this file system: mounted, as vol.
    static MountAttempt mounted(DriverVolume* vol) { return MountAttempt(vol, {}, false); }
    // It holds one that cannot be mounted (damage, a lock, an image for
    // reading only): the failure, which the mount reports.
    static MountAttempt failed(Status failure) { return MountAttempt(nullptr, failure, false); }
    // It holds none: the next file system of the table is offered the
    // medium. why names what it holds instead, reported when no file system
    // takes it; success: no word.
    static MountAttempt declined(Status why = {}) { return MountAttempt(nullptr, why, true); }

    DriverVolume* volume() const { return vol_; }
    bool was_declined() const { return declined_; }
    const Status& failure() const { return failure_; }

   private:
    MountAttempt(DriverVolume* vol, Status failure, bool declined)
        : vol_(vol), failure_(failure), declined_(declined) {}

    DriverVolume* vol_;
    Status failure_;
    bool declined_;
};

class FileSystem {
   public:
    // Its name in messages: "HFS".
    virtual const char* name() const = 0;
    // Whether it can change the volumes it mounts. One that cannot is
    // offered every medium for reading only, and a mount that must write
    // then fails with its read-only failure.
    virtual bool can_write() const = 0;
    // The failure of a change on a file system that cannot make one: EROFS,
    // "<name> volumes are read-only".
    Status read_only() const;

    // Mounting and unmounting. A volume that unmounts closes what is still
    // open on it; it is gone even when unmounting fails.
    virtual MountAttempt mount(const MountRequest& request) const = 0;
    virtual Status unmount(DriverVolume* vol) const = 0;

    // The volume: what it is, why it may only be read (null when it may be
    // written or the driver says nothing), and whether host_path names its
    // medium (which a host writer must then not truncate).
    virtual Result<VolumeInfo> info(DriverVolume* vol) const = 0;
    virtual const char* readonly_reason(DriverVolume* vol) const;
    virtual bool is_medium(DriverVolume* vol, const char* host_path) const = 0;

    // The current folder, which paths without a volume name start from.
    virtual Status change_dir(DriverVolume* vol, const char* path) const = 0;
    virtual uint32_t cwd(DriverVolume* vol) const = 0;
    virtual Status set_cwd(DriverVolume* vol, uint32_t folder) const = 0;
    virtual Result<FolderThread> folder_thread(DriverVolume* vol, uint32_t folder) const = 0;

    // Entries, at a path or as name in the folder with id folder.
    virtual Result<Entry> stat(DriverVolume* vol, const char* path) const = 0;
    virtual Result<Entry> stat_in(DriverVolume* vol, uint32_t folder, const char* name) const = 0;

    // Listings: opened at a path or on a folder's id, read an entry at a
    // time (true with it, false at the end), closed.
    virtual Result<DriverListing*> list(DriverVolume* vol, const char* path) const = 0;
    virtual Result<DriverListing*> list_folder(DriverVolume* vol, uint32_t folder) const = 0;
    virtual Result<bool> next_entry(DriverListing* dir, Entry& entry) const = 0;
    virtual void close_listing(DriverListing* dir) const = 0;

    // Forks: a file opened (on its data fork at position 0), the fork
    // selected, read from the position on, the position moved, the file's
    // entry, the file closed (gone even when that fails).
    virtual Result<DriverFork*> open(DriverVolume* vol, const char* path) const = 0;
    virtual Result<DriverFork*> open_in(DriverVolume* vol, uint32_t folder,
                                        const char* name) const = 0;
    virtual Status select_fork(DriverFork* file, Fork fork) const = 0;
    virtual Fork fork_of(DriverFork* file) const = 0;
    virtual Result<size_t> read(DriverFork* file, std::span<std::byte> buffer) const = 0;
    virtual Result<uint64_t> seek(DriverFork* file, int64_t offset, SeekFrom from) const = 0;
    virtual Result<Entry> fork_entry(DriverFork* file) const = 0;
    // The open file's extended attributes: by default none.
    virtual Result<std::vector<ExtendedAttribute>> extended_attributes(DriverFork* file) const;
    virtual Status close_fork(DriverFork* file) const = 0;

    // What changes a volume, as api/volume.h and api/file.h describe each:
    // by default the read-only failure.
    virtual Status set_attributes(DriverVolume* vol, const char* path, const Entry& entry) const;
    virtual Status set_attributes_in(DriverVolume* vol, uint32_t folder, const char* name,
                                     const Entry& entry) const;
    virtual Status make_dir(DriverVolume* vol, const char* path) const;
    virtual Status make_dir_in(DriverVolume* vol, uint32_t folder, const char* name) const;
    virtual Status remove_dir(DriverVolume* vol, const char* path) const;
    virtual Status remove_dir_in(DriverVolume* vol, uint32_t folder, const char* name) const;
    virtual Status remove(DriverVolume* vol, const char* path) const;
    virtual Status remove_in(DriverVolume* vol, uint32_t folder, const char* name) const;
    virtual Status rename(DriverVolume* vol, const char* src, const char* dst) const;
    virtual Status rename_in(DriverVolume* vol, uint32_t src_folder, const char* src_name,
                             uint32_t dst_folder, const char* dst_name) const;
    virtual Status create(DriverVolume* vol, const char* path, FourCC type, FourCC creator) const;
    virtual Status create_in(DriverVolume* vol, uint32_t folder, const char* name, FourCC type,
                             FourCC creator) const;
    virtual Result<bool> replacement_fits(DriverVolume* vol, const char* path, uint64_t data_size,
                                          uint64_t resource_size) const;
    virtual Result<bool> replacement_fits_in(DriverVolume* vol, uint32_t folder, const char* name,
                                             uint64_t data_size, uint64_t resource_size) const;
    virtual Result<size_t> write(DriverFork* file, std::span<const std::byte> bytes) const;
    virtual Status truncate(DriverFork* file, uint64_t length) const;
    virtual Status set_fork_attributes(DriverFork* file, const Entry& entry) const;

    // Writing out and operations (api/operation.h): by default success, as
    // for an HFS volume mounted for reading only: a volume that cannot
    // change holds nothing to write out, keep or undo, and the changes an
    // operation tries fail each with the read-only failure.
    virtual Status flush(DriverVolume* vol) const;
    virtual Status begin_operation(DriverVolume* vol) const;
    virtual Status end_operation(DriverVolume* vol, bool keep) const;
    virtual Status checkpoint(DriverVolume* vol) const;

   protected:
    constexpr FileSystem() = default;
    // Drivers are constant objects, never deleted through this type.
    ~FileSystem() = default;
};

}  // namespace quivane
