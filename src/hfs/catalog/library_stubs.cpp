// Temporary stand-ins for the vl_ operations until the catalog layer lands;
// each fails with ENOSYS. Remove a function here when its real one exists.
#include <cerrno>

#include "hfs/library.h"

namespace {
// Sets both the message and errno before returning -1, so int operations can pass its result
// straight on, while the others call it for those two effects alone.
int fail() { last_error_message = "not implemented"; errno = ENOSYS; return -1; }
}

// An int -1 does not convert to a pointer, so it is dropped and null reports the failure.
Volume* vl_mount(const char*, int, int) { fail(); return nullptr; }
int vl_flush(Volume*) { return fail(); }
// Leaves errno and last_error_message alone, so an earlier failure's message survives this call.
void vl_flushall() {}
int vl_umount(Volume*) { return fail(); }
void vl_umountall() {}
Volume* vl_getvol(const char*) { fail(); return nullptr; }
void vl_setvol(Volume*) {}
int vl_vstat(Volume*, VolumeEntry*) { return fail(); }
int vl_format(const char*, int, const char*) { return fail(); }
int vl_changedir(Volume*, const char*) { return fail(); }
// The return type is unsigned, where -1 would read as 4294967295, so failure gives 0 with errno
// set.
uint32_t vl_getcwd(Volume*) { fail(); return 0; }
int vl_setcwd(Volume*, uint32_t) { return fail(); }
int vl_dirinfo(Volume*, uint32_t*, char*) { return fail(); }
Dir* vl_opendir(Volume*, const char*) { fail(); return nullptr; }
int vl_readdir(Dir*, DirEntry*) { return fail(); }
// Returns 0 and leaves errno unchanged; vl_opendir here yields only null, so no directory needs
// releasing.
int vl_closedir(Dir*) { return 0; }
int vl_stat(Volume*, const char*, DirEntry*) { return fail(); }
int vl_setattr(Volume*, const char*, const DirEntry*) { return fail(); }
int vl_mkdir(Volume*, const char*) { return fail(); }
int vl_rmdir(Volume*, const char*) { return fail(); }
int vl_delete(Volume*, const char*) { return fail(); }
int vl_rename(Volume*, const char*, const char*) { return fail(); }
int vl_create(Volume*, const char*, const char*, const char*) { return fail(); }
File* vl_open(Volume*, const char*) { fail(); return nullptr; }
int vl_setfork(File*, int) { return fail(); }
int vl_getfork(File*) { return 0; }
// The int -1 widens to long -1, and the buffer stays unwritten.
long vl_read(File*, void*, unsigned long) { return fail(); }
long vl_write(File*, const void*, unsigned long) { return fail(); }
int vl_truncate(File*, unsigned long) { return fail(); }
long vl_lseek(File*, long, int) { return fail(); }
int vl_close(File*) { return fail(); }
int vl_fstat(File*, DirEntry*) { return fail(); }
int vl_fsetattr(File*, const DirEntry*) { return fail(); }
