// The public interface of the HFS volume library: every vl_ operation and the
// records it reports through, the catalog's own calls (hfs/catalog/calls.h)
// among them. Callers see Session, Volume, File and Dir only as handles,
// owned through the unique_ptr types at the end; an operation that can fail
// returns its outcome (util/result.h).
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "hfs/catalog/calls.h"
#include "util/result.h"

namespace quivane {

struct Session;
struct Volume;
struct File;
struct Dir;

enum : int {
    VOLUME_LOCKED = 2,
};

struct VolumeEntry {
    char name[28];
    int flags;
    uint64_t totbytes;  // 64 bits: a volume of 65535 large blocks exceeds 4 GiB
    uint64_t freebytes;
    uint32_t alblocksz;
    uint32_t clumpsz;
    uint32_t numfiles;
    uint32_t numdirs;
    time_t crdate;
    time_t mddate;
    time_t bkdate;
    int pnum;  // the Apple_HFS partition it is on; 0: a medium without a partition map
};

// How vl_mount opens the medium.
enum MountMode : int {
    MOUNT_READONLY = 0,          // for reading only
    MOUNT_READWRITE = 1,         // for writing, or not at all
    MOUNT_READWRITE_WANTED = 2,  // for writing where it can be, else for reading
};

// Sessions: the volumes one run has mounted and the notifications it asked
// for. Every mount is made in a session; mounts of one medium in it share
// the volume (or its descriptor and lock), as one run's mounts do.
// A fresh session, or null (ENOMEM).
Session* vl_begin_session();
// Unmounts every volume still mounted in the session, their failures
// unreported, and ends it; null does nothing.
void vl_end_session(Session* session);

// Mounting and the session's mounted-volume list.
// The volume, or the failure (damage says where it is).
Result<Volume*> vl_mount(Session* session, const char* path, int partition, MountMode mode);
Status vl_flush(Volume* vol);
// Flushes every volume of the session, each even after another failed:
// success, or the first failure.
Status vl_flushall(Session* session);
Status vl_umount(Volume* vol);
// Operations: the changes made between vl_begin_operation and
// vl_end_operation are kept (keep 1) or undone in memory (keep 0, the
// operation failed), so that a failed operation leaves the volume as it was
// and nothing of it ever reaches the medium. An operation that runs out of
// free blocks takes back those it freed itself (a file it deleted), which
// reach the medium through the journal with the rest of it; the changed
// blocks it puts there are held in memory until the write-out.
Status vl_begin_operation(Volume* vol);
Status vl_end_operation(Volume* vol, int keep);
// Keeps what the open operation has changed so far and writes it out; the
// operation goes on from there (what follows can still be undone).
Status vl_commit_operation(Volume* vol);
// Unmounts every volume of the session, each even after another failed:
// success, or the first failure.
Status vl_umountall(Session* session);
// The session's mounted volume of that name, or null. Every other call names
// the volume it works on: there is no current volume.
Volume* vl_getvol(Session* session, const char* name);
Status vl_vstat(Volume* vol, VolumeEntry* ent);
// Why the volume's image may only be read (a UDIF image, a DiskCopy 4.2
// image whose header does not match its data), or null.
const char* vl_readonly_reason(const Volume* vol);
// What the volume's image container had to tell when it was mounted (a
// stale DiskCopy 4.2 checksum), or null.
const char* vl_medium_note(const Volume* vol);
// 1 when path names the medium of a volume mounted in vol's session (an
// existing host file or device), else 0; writers of host files check it
// before truncating.
int vl_is_medium(const Volume* vol, const char* path);

// Has notify(context, path) called once whenever opening a medium for
// writing in the session starts to wait for another run's lock on it; null
// notify: silent.
void vl_on_lock_wait(Session* session, void (*notify)(void* context, const char* path),
                     void* context);
// Has notify(context, path, blocks) called when a volume of the session
// about to allocate found blocks of files marked free in the bitmap and
// marked them in use.
void vl_on_bitmap_repair(Session* session,
                         void (*notify)(void* context, const char* path, uint32_t blocks),
                         void* context);

// Has notify(context, path, aside, why) called when a journal that a killed
// run left of the medium at path could not be used (why says what it was:
// made for the volume before another program changed it, of an earlier
// version, or no journal at all) and was renamed aside; the volume is then
// as the medium holds it.
void vl_on_journal_set_aside(Session* session,
                             void (*notify)(void* context, const char* path, const char* aside,
                                            const char* why),
                             void* context);
// Where the journals of media that cannot keep one beside them (a device
// node, a file in a directory this run may not write) are kept: an
// absolute path, made private to its owner when missing; "" (the default):
// such media are mounted for reading only.
void vl_set_journal_dir(Session* session, const char* dir);
// Has find(context) give that directory, asked once, at the session's
// first mount or format; a vl_set_journal_dir after it wins.
void vl_on_journal_dir(Session* session, std::string (*find)(void* context), void* context);

// Whether write-outs of volumes the session mounts or formats from now on
// wait until the host has written their blocks to the medium (the default).
// Without that wait a run killed at any point still leaves a whole volume,
// but a power loss soon after it may tear it.
void vl_set_synced_write_out(Session* session, bool synced);
// Whether an HFS wrapper holding an HFS+ volume is mounted as the HFS
// volume it is, for reading only (its embedded volume is not written
// through it), rather than refused for the HFS+ driver (the default).
void vl_set_open_wrappers(Session* session, bool open);

// Formatting: partition >= 1 selects an Apple_HFS partition, else the
// whole medium; a wait for another run's lock is told as the session asked.
Status vl_format(Session* session, const char* path, int partition, const char* name);

// Image files to format.
// Creates a raw image file of `blocks` 512-byte blocks, or extends a
// shorter one with zeros; a longer file or one in an image format is refused.
Status vl_size_image(const char* path, uint64_t blocks);
// Writes a new DiskCopy 4.2 image of an 800K or 1440K floppy (all zeros,
// named name) at path, replacing what the file held.
Status vl_make_diskcopy(const char* path, uint64_t blocks, const char* name);
// Writes a driver descriptor and an Apple partition map onto the raw medium
// at path: the map's own partition, the driver area, then count Apple_HFS
// partitions of equal size (at least 800K each) filling the rest. The
// partitions are not formatted. The driver area holds the driver partitions
// and driver descriptor entries of the device image at drivers_from, where
// given, else free space for drivers to be installed later.
Status vl_make_partition_map(Session* session, const char* path, int count,
                             const char* drivers_from = nullptr);

// Owners of a session, a mounted volume, an open file and an open
// directory: each ends, unmounts or closes it on every way out of its
// scope, dropping what that call reports. Where the outcome matters (a
// flush that fails at unmount), release() the owner and make the call.
struct SessionEnd {
    void operator()(Session* session) const { vl_end_session(session); }
};
struct VolumeUnmount {
    void operator()(Volume* vol) const { static_cast<void>(vl_umount(vol)); }
};
struct FileClose {
    void operator()(File* file) const { static_cast<void>(vl_close(file)); }
};
struct DirClose {
    void operator()(Dir* dir) const { static_cast<void>(vl_closedir(dir)); }
};
using SessionHandle = std::unique_ptr<Session, SessionEnd>;
using VolumeHandle = std::unique_ptr<Volume, VolumeUnmount>;
using FileHandle = std::unique_ptr<File, FileClose>;
using DirHandle = std::unique_ptr<Dir, DirClose>;

}  // namespace quivane
