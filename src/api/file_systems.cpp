// The table of file systems a mount recognises, and the offer of a medium
// to each in turn.
#include "api/file_systems.h"

#include <cerrno>
#include <initializer_list>

#include "api/hfs_driver.h"
#include "api/hfsplus_driver.h"
#include "api/mfs_driver.h"

namespace quivane {

namespace {

// fs's attempt at the medium: as asked, or for reading only when fs cannot
// write, a mount that must write then refused once fs has taken it.
MountAttempt attempt(const FileSystem& fs, const MountRequest& request) {
    if (fs.can_write()) return fs.mount(request);
    MountRequest reading = request;
    reading.access = MountAccess::read_only;
    MountAttempt made = fs.mount(reading);
    if (!made.volume() || request.access != MountAccess::read_write) return made;
    static_cast<void>(fs.unmount(made.volume()));
    return MountAttempt::failed(fs.read_only());
}

}  // namespace

Result<DriverMount> mount_medium(const MountRequest& request,
                                 std::span<const FileSystem* const> added) {
    // HFS first: most media hold it, and its mount is its probe. A medium it
    // declines it names (hfs/volume/foreign.cpp), and the file systems after
    // it are offered the medium, each probing for its own signature: MFS
    // (0xD2D7 at byte 1024), read only; HFS+ (0x482B, HFSX 0x4858 at byte
    // 1024, or wrapped in an HFS volume), read only.
    const FileSystem* const table[] = {&hfs_file_system(), &mfs_file_system(),
                                       &hfsplus_file_system()};
    Status why;  // the first word of a file system that declined the medium
    for (std::span<const FileSystem* const> group :
         {added, std::span<const FileSystem* const>(table)}) {
        for (const FileSystem* fs : group) {
            MountAttempt made = attempt(*fs, request);
            if (made.volume()) return DriverMount{fs, made.volume()};
            if (!made.was_declined()) return made.failure();
            if (why.ok()) why = made.failure();
        }
    }
    if (why.ok()) return Status::failure("no file system knows the medium", EINVAL);
    return why;
}

}  // namespace quivane
