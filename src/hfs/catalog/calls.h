// The calls on a mounted volume's catalog: the current directory, listings,
// entries' attributes, creating, removing and renaming entries, and files;
// and the record of an entry they report through. They are part of the
// library's public face (hfs/library.h), which adds the sessions, mounting
// and formatting.
#pragma once

#include <cstdint>
#include <ctime>
#include <string_view>

#include "util/result.h"

namespace quivane {

struct Volume;
struct File;
struct Dir;

enum : int {
    ENTRY_DIRECTORY = 1,
    ENTRY_LOCKED = 2,
};

struct DirEntry {
    // The name as the catalog stores it: namelen bytes, zeros after them.
    // Another writer may have stored a NUL byte inside a name: read as a C
    // string, such a name is cut short, and no path can name the entry.
    char name[32];
    uint8_t namelen;
    int flags;
    uint32_t cnid;
    uint32_t parid;
    time_t crdate;
    time_t mddate;
    time_t bkdate;
    uint16_t fdflags;
    struct {
        int16_t v;
        int16_t h;
    } fdlocation;
    // The directory part and the file part share storage, as anonymous
    // structs (a GNU extension, marked so for -Wpedantic builds above).
    __extension__ union {
        struct {
            uint16_t valence;
            struct {
                int16_t top;
                int16_t left;
                int16_t bottom;
                int16_t right;
            } rect;
        };
        struct {
            uint32_t dsize;
            uint32_t rsize;
            char type[5];
            char creator[5];
        };
    };
    // The whole Finder information as the catalog stores it, big-endian:
    // FInfo then FXInfo for a file, DInfo then DXInfo for a directory. It
    // carries what the fields above do not (folder, view, scroll, put-away
    // and the rest); vl_setattr writes it first and the fields above over it.
    unsigned char finder_info[32];
};

// The whole name of an entry, a NUL among its bytes.
inline std::string_view entry_name(const DirEntry& ent) {
    return {ent.name, ent.namelen};
}

// Whether a path can name the entry: its name holds no NUL byte.
inline bool entry_name_in_paths(const DirEntry& ent) {
    return entry_name(ent).find('\0') == std::string_view::npos;
}

// Directories and catalog entries.
Status vl_changedir(Volume* vol, const char* path);
uint32_t vl_getcwd(Volume* vol);
Status vl_setcwd(Volume* vol, uint32_t id);
Status vl_dirinfo(Volume* vol, uint32_t* id, char* name);
Result<Dir*> vl_opendir(Volume* vol, const char* path);
// true with the next entry in ent, false at the end of the listing.
Result<bool> vl_readdir(Dir* dir, DirEntry* ent);
int vl_closedir(Dir* dir);
Status vl_stat(Volume* vol, const char* path, DirEntry* ent);
Status vl_setattr(Volume* vol, const char* path, const DirEntry* ent);
Status vl_mkdir(Volume* vol, const char* path);
Status vl_rmdir(Volume* vol, const char* path);
Status vl_delete(Volume* vol, const char* path);
Status vl_rename(Volume* vol, const char* srcpath, const char* dstpath);

// The same operations on the entry name (one component, 1 to 31 bytes, a
// colon being part of it) of the directory with id dir, so that a caller
// walking a tree reaches entries without making their directory current.
// No directory of that id: ENOENT (ENOTDIR for a file with a thread record).
Result<Dir*> vl_opendir_id(Volume* vol, uint32_t dir);
Status vl_stat_in(Volume* vol, uint32_t dir, const char* name, DirEntry* ent);
Status vl_setattr_in(Volume* vol, uint32_t dir, const char* name, const DirEntry* ent);
Status vl_mkdir_in(Volume* vol, uint32_t dir, const char* name);
Status vl_delete_in(Volume* vol, uint32_t dir, const char* name);
Status vl_rmdir_in(Volume* vol, uint32_t dir, const char* name);
// Renames the entry src_name of directory src_dir dst_name in directory
// dst_dir, that name exactly (never into a directory it names). An entry of
// that name already there fails with EEXIST, unless it is the entry itself
// and the new name changes the case of its letters alone.
Status vl_rename_in(Volume* vol, uint32_t src_dir, const char* src_name, uint32_t dst_dir,
                    const char* dst_name);
Status vl_create_in(Volume* vol, uint32_t dir, const char* name, const char* type,
                    const char* creator);
Result<File*> vl_open_in(Volume* vol, uint32_t dir, const char* name);

// Files.
Status vl_create(Volume* vol, const char* path, const char* type, const char* creator);
// Whether a new file of dsize data and rsize resource bytes fits in the free
// blocks together with those of the file at path (or the entry name of the
// directory with id dir), which it is to replace, counting the clumps the
// catalog and extents trees would grow by first: true or false, or the
// failure (the lookup's, EISDIR for a directory, the lock of a locked file).
// Inside one operation the replacement takes the old file's blocks once the
// free ones are used up (vl_begin_operation).
Result<bool> vl_replacement_fits(Volume* vol, const char* path, uint64_t dsize, uint64_t rsize);
Result<bool> vl_replacement_fits_in(Volume* vol, uint32_t dir, const char* name, uint64_t dsize,
                                    uint64_t rsize);
Result<File*> vl_open(Volume* vol, const char* path);
Status vl_setfork(File* file, int fork);
int vl_getfork(File* file);
// The number of bytes read (0 at the end of the fork) or written.
Result<long> vl_read(File* file, void* buf, unsigned long count);
Result<long> vl_write(File* file, const void* buf, unsigned long count);
Status vl_truncate(File* file, unsigned long length);
// The new position.
Result<long> vl_lseek(File* file, long offset, int origin);
// The file is closed even when writing back its record fails.
Status vl_close(File* file);
int vl_fstat(File* file, DirEntry* ent);
Status vl_fsetattr(File* file, const DirEntry* ent);

}  // namespace quivane
