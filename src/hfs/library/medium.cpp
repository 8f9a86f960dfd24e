// Whether a host file is the medium of a mounted volume, so that callers
// writing host files never truncate or overwrite a volume in use.
#include <memory>

#include "hfs/library.h"
#include "hfs/volume/session.h"
#include "hfs/volume/volume.h"
#include "platform/host_medium.h"

namespace quivane {

int vl_is_medium(const Volume* mounted, const char* path) {
    HostFileId target;
    if (host_file_id(path, &target) != 0) return 0;
    for (const std::unique_ptr<Volume>& vol : mounted->session->volumes) {
        HostFileId medium;
        if (host_fd_file_id(vol->fd, &medium) == 0 && host_same_medium(target, medium)) return 1;
    }
    return 0;
}

}  // namespace quivane
