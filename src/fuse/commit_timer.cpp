#include "fuse/commit_timer.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

namespace quivane {

namespace {

// The signals that end the daemon, held back while a request is served:
// they arrive only inside the wait, which they end.
sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void write_out(Daemon& d) {
    if (Status s = d.tree.write_out(); !s.ok())
        d.log.line("write-out failed: " + s.located_message());
}

}  // namespace

std::chrono::steady_clock::time_point write_out_due(const MountedTree& tree) {
    return std::min(tree.last_change() + WRITE_OUT_AFTER_LAST,
                    tree.first_change() + WRITE_OUT_AFTER_FIRST);
}

Status serve(fuse_session* se, Daemon& d) {
    sigset_t ending = ending_signals(), waiting;
    sigprocmask(SIG_BLOCK, &ending, &waiting);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&waiting, s);
    fuse_buf buf{};
    pollfd pfd{fuse_session_fd(se), POLLIN, 0};
    while (!fuse_session_exited(se)) {
        timespec wait{};
        timespec* timeout = nullptr;
        if (d.tree.dirty()) {
            auto left = write_out_due(d.tree) - std::chrono::steady_clock::now();
            auto ns = std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
            wait.tv_sec = static_cast<time_t>(ns / 1000000000);
            wait.tv_nsec = static_cast<long>(ns % 1000000000);
            timeout = &wait;
        }
        int ready = ppoll(&pfd, 1, timeout, &waiting);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            write_out(d);
            continue;
        }
        int got = fuse_session_receive_buf(se, &buf);
        if (got == -EINTR || got == -EAGAIN) continue;
        if (got <= 0) break;  // unmounted (ENODEV), or the device failed
        fuse_session_process_buf(se, &buf);
    }
    free(buf.mem);
    Status last = d.tree.write_out();
    sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    return last;
}

}  // namespace quivane
