// The host calls the volume library makes on its media (image files and
// devices) and the journal beside them, besides the plain descriptor calls
// of host.h: transfers that may be short, data seeks, write locks of the
// open file description, data syncs and file identity.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quivane {

// One transfer at offset, which may move fewer bytes than asked (the caller
// goes on or reports it); retried when interrupted: the bytes moved, 0 at
// the end, or -1 with errno.
long host_pread_part(int fd, void* buf, size_t count, int64_t offset);
long host_pwrite_part(int fd, const void* buf, size_t count, int64_t offset);

// The first offset at or after offset that holds data: the offset, or -1
// with errno (ENXIO when only a hole follows).
int64_t host_seek_data(int fd, int64_t offset);

// Takes the write lock of fd's open file description on length bytes from
// start: 0, or -1 with errno (EACCES or EAGAIN while another holds it; any
// other error: the host keeps no locks there).
int host_lock_range(int fd, int64_t start, int64_t length);
// Whether another open file description holds a lock on any byte of fd's file.
bool host_locked_elsewhere(int fd);

// Makes the data written through fd durable: 0, or -1 with errno (EINVAL
// where the file cannot be synced).
int host_datasync(int fd);

// Creates path for writing, readable by its owner alone (a journal holds
// the volume's blocks). Nothing that is already there is opened: not a file,
// nor a symbolic link's target: a descriptor, or -1 with errno (EEXIST).
int host_create_private(const char* path);
// Whether this run may create and remove files in directory dir: 0, or -1 with errno.
int host_can_create_in(const char* dir);

// What lies at a path, the path's last component itself (a symbolic link
// is not followed).
enum class HostEntryKind { regular, directory, symlink, fifo, device, other };
struct HostEntry {
    HostEntryKind kind;
    uint32_t owner;  // user id
    int64_t size;
};
// The entry at path: 0, or -1 with errno (ENOENT: nothing there).
int host_entry(const char* path, HostEntry* entry);
// The entry that path names, a symbolic link followed: 0, or -1 with errno.
int host_stat_entry(const char* path, HostEntry* entry);
// The entry open at fd: 0, or -1 with errno.
int host_fd_entry(int fd, HostEntry* entry);
// Opens a regular file at path for reading without following a symbolic
// link or waiting on a FIFO or device: a descriptor, or -1 with errno
// (ELOOP for a link, EINVAL for anything but a regular file).
int host_open_regular(const char* path);
// This run's effective user id.
uint32_t host_user();
// Gives the file at from the name to without replacing anything there: 0,
// or -1 with errno (EEXIST when to is taken).
int host_rename_new(const char* from, const char* to);
// Gives the file at from the name to, replacing what to names (not what a
// symbolic link there points to): 0, or -1 with errno.
int host_rename(const char* from, const char* to);
// Makes the directory path, private to its owner, unless one of this user
// is there already; never follows a symbolic link there: 0, or -1 with
// errno (ENOTDIR or EPERM for something else at path).
int host_make_private_dir(const char* path);

// What tells one host file from another.
struct HostFileId {
    uint64_t device;  // of the file system holding it
    uint64_t inode;
    bool block_device;
    uint64_t rdev;  // a block device: which one
};

int host_file_id(const char* path, HostFileId* id);  // 0, or -1 with errno
int host_fd_file_id(int fd, HostFileId* id);         // 0, or -1 with errno
// The same file: for block devices the same device, else the same inode.
bool host_same_medium(const HostFileId& a, const HostFileId& b);

}  // namespace quivane
