// The command line of qfuse: `qfuse [-f] [-d] [-o options] medium
// [partition] mountpoint`, options also after the operands, as the mount
// helper (mount -t fuse.qfuse) passes them. The options of the volume are
// taken here; the others (allow_other, auto_unmount, ...) go on to the
// kernel's mount through libfuse.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "api/entry.h"
#include "util/result.h"

namespace quivane {

struct MountOptions {
    std::string medium;
    int partition = 0;  // >= 1: that Apple_HFS partition (an operand, or part=)
    std::string mountpoint;
    uid_t uid = 0;  // the owner every entry shows; the mounting user by default
    gid_t gid = 0;
    mode_t file_umask = 022;  // the bits files and folders do not show
    mode_t dir_umask = 022;
    FourCC type = FourCC("????");  // of files created on the mount
    FourCC creator = FourCC("????");
    bool read_only = false;
    bool synced = true;  // write-outs wait for the medium (nosync, QUIVANE_SYNC=no: not)
    bool foreground = false;
    bool debug = false;
    bool help = false;
    bool version = false;
    // What goes on to libfuse: argv[0] first, then -o options.
    std::vector<std::string> fuse_args;
};

// The options of the command line (without argv[0]), the umask of the
// process and the ids of the user being the defaults: them, or the failure
// naming the word that is wrong (EINVAL).
Result<MountOptions> parse_mount_options(const std::vector<std::string>& args, mode_t umask,
                                         uid_t uid, gid_t gid);

// The usage text of --help.
const char* mount_usage();

}  // namespace quivane
