// A real mount of a volume through qfuse for the tests: the daemon started
// in the foreground on an image, waited for until the kernel shows the
// mount, unmounted with fusermount3 and waited for again. Where the host
// cannot mount (no /dev/fuse, no fusermount3) the tests skip and say why.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/harness.h"

namespace quivane {

namespace qtest {

// Why a mount cannot be made here; empty when it can.
std::string fuse_skip_reason();

// The outcome of a shell command: its exit status and what it wrote to
// standard output and error together.
struct ShellResult {
    int status = -1;
    std::string out;
};

// Runs script with /bin/sh in dir, in a UTF-8 locale.
ShellResult shell(const std::string& dir, const std::string& script);

class FuseMount {
   public:
    // Mounts image at point (made if missing), with extra options before the
    // operands; prefix runs the daemon under another program (strace), and
    // program is the daemon's (the built qfuse when empty). mounted() says
    // whether it came up.
    FuseMount(const std::string& image, const std::string& point,
              const std::vector<std::string>& options = {},
              const std::vector<std::string>& prefix = {}, const std::string& program = "");
    ~FuseMount();
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& point() const { return point_; }
    pid_t pid() const { return pid_; }
    // What the daemon wrote to standard error.
    std::string log() const;

    // Unmounts (fusermount3 -u; lazily where the daemon is gone) and waits
    // for the daemon: its exit status, or 128 + the signal that ended it.
    int unmount();
    // Waits for the daemon to end by itself: its exit status, as unmount's.
    int wait();

   private:
    std::string point_;
    std::string log_path_;
    pid_t pid_ = -1;
    bool mounted_ = false;
    int status_ = -1;
};

// Whether the kernel shows a mount at point.
bool is_mount_point(const std::string& point);

}  // namespace qtest

}  // namespace quivane

namespace quivane {

struct DirEntry;

namespace qtest {

// The volume as its medium holds it now, read through a mount for reading
// only (which takes no lock, so it works beside the daemon): the entry at
// an HFS path (":A:B"), whether it is there, and a fork's bytes.
bool medium_has(const std::string& image, const std::string& path);
DirEntry medium_stat(const std::string& image, const std::string& path);
std::string medium_fork(const std::string& image, const std::string& path, int fork);

}  // namespace qtest

}  // namespace quivane
