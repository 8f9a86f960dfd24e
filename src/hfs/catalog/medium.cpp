// Whether a host file is the medium of a mounted volume, so that callers
// writing host files never truncate or overwrite a volume in use.
#include <sys/stat.h>

#include "hfs/catalog/mount.h"
#include "hfs/library.h"
#include "hfs/volume/volume.h"

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    if (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode)) return a.st_rdev == b.st_rdev;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int vl_is_medium(const char* path) {
    struct stat target;
    if (stat(path, &target) != 0) return 0;
    for (Volume* vol = mounted_volumes; vol; vol = vol->next) {
        struct stat medium;
        if (fstat(vol->fd, &medium) == 0 && same_file(target, medium)) return 1;
    }
    return 0;
}
