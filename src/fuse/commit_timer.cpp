#include "fuse/commit_timer.h"

#include <sys/time.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

namespace quivane {

namespace {

// How often the daemon wakes while changes wait (to see whether they are
// due), and while none do (so that an ending signal that came just before
// the wait for a request is not left until the next request).
constexpr long TICK_DIRTY_US = 100000;
constexpr long TICK_CLEAN_US = 1000000;

// The signals that end the daemon, and the timer's, held back while a
// request is served: they arrive only inside the wait for the next one,
// which they end (a blocking read of the device: waiting in poll instead
// made each request take three times as long).
sigset_t held_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) sigaddset(&set, s);
    return set;
}

// SIGALRM is there to end the wait.
void on_tick(int) {}

void set_tick(long us) {
    itimerval t{};
    t.it_interval.tv_usec = us % 1000000;
    t.it_interval.tv_sec = us / 1000000;
    t.it_value = t.it_interval;
    setitimer(ITIMER_REAL, &t, nullptr);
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
    struct sigaction tick {};
    tick.sa_handler = on_tick;
    sigemptyset(&tick.sa_mask);
    struct sigaction before_tick {};
    sigaction(SIGALRM, &tick, &before_tick);
    sigset_t held = held_signals(), waiting;
    sigprocmask(SIG_BLOCK, &held, &waiting);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) sigdelset(&waiting, s);
    fuse_buf buf{};
    long tick_us = 0;
    while (!fuse_session_exited(se)) {
        if (d.tree.dirty() && std::chrono::steady_clock::now() >= write_out_due(d.tree))
            write_out(d);
        long wanted = d.tree.dirty() ? TICK_DIRTY_US : TICK_CLEAN_US;
        if (wanted != tick_us) set_tick(tick_us = wanted);
        sigprocmask(SIG_SETMASK, &waiting, nullptr);
        int got = fuse_session_receive_buf(se, &buf);
        sigprocmask(SIG_BLOCK, &held, nullptr);
        if (got == -EINTR || got == -EAGAIN) continue;
        if (got <= 0) break;  // unmounted (ENODEV), or the device failed
        fuse_session_process_buf(se, &buf);
    }
    set_tick(0);
    free(buf.mem);
    Status last = d.tree.write_out();
    sigprocmask(SIG_UNBLOCK, &held, nullptr);
    sigaction(SIGALRM, &before_tick, nullptr);
    return last;
}

}  // namespace quivane
