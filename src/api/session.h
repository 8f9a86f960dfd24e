// A session: the volumes one run has mounted and what it asked to be told.
// Every mount and format is made in one; mounts of one medium in a session
// share the volume (or its descriptor and lock). SessionRef works in a
// session someone else holds; MountSession holds one, with its hooks.
// Host paths are C strings, as the host takes them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/volume.h"
#include "util/result.h"

namespace quivane {

struct Session;    // the lower interface's (hfs/library.h)
class FileSystem;  // api/file_system.h

// How a mount opens the medium.
enum class MountAccess : uint8_t {
    read_only,
    read_write,         // for writing, or not at all
    read_write_wanted,  // for writing where it can be, else for reading
};

// A session, borrowed: copying it copies the reference.
class SessionRef {
   public:
    SessionRef() = default;
    // Borrows a handle of the lower interface (vl_begin_session's), as the
    // tests hold one.
    SessionRef(Session* session) : session_(session) {}

    explicit operator bool() const { return session_ != nullptr; }

    // Mounts the volume on the medium at path (on a partitioned medium,
    // its partition-th Apple_HFS partition) with the first file system
    // that knows it (api/file_systems.h): the volume, or the failure
    // (damage says where it is).
    Result<MountedVolume> mount(const char* path, int partition, MountAccess access) const;
    // The session's mounted volume of that name, or a null one.
    VolumeRef volume_named(std::string_view name) const;
    // Flushes, or unmounts, every volume of the session, each even after
    // another failed: success, or the first failure.
    Status flush_all() const;
    Status unmount_all() const;

    // Writes a new, empty volume named name onto the medium (partition >= 1:
    // that Apple_HFS partition, else the whole medium): success, or the
    // failure. A wait for another run's lock is told as the session asked.
    Status format(const char* path, int partition, std::string_view name) const;
    // Writes a driver descriptor and an Apple partition map onto the raw
    // medium at path: the map's own partition, the driver area, then count
    // Apple_HFS partitions of equal size (at least 800K each) filling the
    // rest, not formatted. The driver area holds copies of the driver
    // partitions and driver descriptor entries of the device image at
    // drivers_from (where given: one the user may use so), at the blocks
    // they hold there, else free space where a Mac's disk utility can
    // install a driver later. Success, or the failure.
    Status make_partition_map(const char* path, int count,
                              const char* drivers_from = nullptr) const;

    // Where the journals of media that cannot keep one beside them (a
    // device node, a file in a directory this run may not write) are kept:
    // an absolute path, made private to its owner when missing; "" (the
    // default): such media are mounted for reading only.
    void set_journal_dir(const char* dir) const;
    // Whether write-outs of volumes mounted or formatted from now on wait
    // until the host has written their blocks to the medium (the default).
    // Without that wait a run killed at any point still leaves a whole
    // volume, but a power loss soon after may tear it.
    void set_synced_write_out(bool synced) const;
    // Whether an HFS wrapper holding an HFS+ volume is mounted as the HFS
    // volume it is, for reading only, rather than the HFS+ volume inside
    // (the default).
    void set_open_wrappers(bool open) const;

    // The lower interface's handle (transitional, as VolumeRef::raw).
    Session* raw() const { return session_; }

   protected:
    Session* session_ = nullptr;
    // The file systems added to the session (MountSession::add_file_system),
    // offered a medium first; null for a session borrowed from the lower
    // interface.
    const std::vector<const FileSystem*>* added_ = nullptr;
};

// A session this owns, with the hooks it was asked to call. Destroyed (or
// ended), it unmounts every volume still mounted in it, their failures
// unreported: unmount them first where the outcome counts. Movable; the
// hooks move with it.
class MountSession : public SessionRef {
   public:
    // A fresh session, or the failure (ENOMEM).
    static Result<MountSession> begin();

    MountSession();
    MountSession(MountSession&& other) noexcept;
    MountSession& operator=(MountSession&& other) noexcept;
    MountSession(const MountSession&) = delete;
    MountSession& operator=(const MountSession&) = delete;
    ~MountSession();

    // Ends the session now, as the destructor does.
    void end();

    // The hooks, each called on the thread making the call that notices,
    // with the medium's host path; an empty function: silent.
    //
    // Called once whenever opening a medium for writing starts to wait for
    // another run's lock on it.
    void on_lock_wait(std::function<void(const char* path)> notify);
    // Called when a volume about to allocate found blocks of files marked
    // free in the bitmap and marked them in use.
    void on_bitmap_repair(std::function<void(const char* path, uint32_t blocks)> notify);
    // Called when a journal that a killed run left of the medium could not
    // be used (why says what it was: made for the volume before another
    // program changed it, of an earlier version, or no journal at all) and
    // was renamed aside as aside; the volume is then as the medium holds it.
    void on_journal_set_aside(
        std::function<void(const char* path, const char* aside, const char* why)> notify);
    // Has find give the journal directory (as set_journal_dir sets it) at
    // the session's first mount or format, and not before: a run that
    // mounts nothing never works it out. A set_journal_dir after it wins.
    void journal_dir_from(std::function<std::string()> find);

    // Has the session's mounts offer each medium to fs before the built-in
    // file systems (those added earlier first): the seam through which a
    // test mounts a file system of its own. fs must outlive the volumes it
    // mounts. Nothing happens on a null session. What works on the whole
    // session (volume_named, flush_all, unmount_all, its end) reaches the
    // HFS library's volumes alone: one that another file system mounted is
    // its MountedVolume's, and goes with it.
    void add_file_system(const FileSystem& fs);

   private:
    struct Hooks;
    explicit MountSession(Session* session);

    // Held apart from the session, so that the lower interface's context
    // pointer stays valid as the session moves.
    std::unique_ptr<Hooks> hooks_;
    // What added_ points at, held apart for the same reason and made as the
    // session begins: copies of the session made before a file system is
    // added see it too.
    std::unique_ptr<std::vector<const FileSystem*>> file_systems_;
};

// Image files to format.
//
// Creates a raw image file of `blocks` 512-byte blocks, or extends a shorter
// one with zeros; a longer file or one in an image format is refused.
// Success, or the failure.
Status size_image(const char* path, uint64_t blocks);
// Writes a new DiskCopy 4.2 image of an 800K or 1440K floppy (all zeros,
// named name) at path, replacing what the file held: success, or the
// failure.
Status make_diskcopy(const char* path, uint64_t blocks, std::string_view name);

}  // namespace quivane
