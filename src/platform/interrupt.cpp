// The handler does nothing but store the flag, which is all a signal handler
// may safely do; everything else happens at the next safe point.
#include "platform/interrupt.h"

#include <signal.h>

#include <array>

namespace quivane {

namespace {

volatile sig_atomic_t interrupt_flag = 0;

void on_signal(int sig) {
    if (interrupt_flag == 0) interrupt_flag = sig;
}

}  // namespace

int install_interrupt_handlers() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // Restarted calls keep a half-done transfer from failing with EINTR; the
    // loops see the flag at their next check.
    action.sa_flags = SA_RESTART;
    for (int sig : std::array{SIGINT, SIGTERM, SIGHUP})
        if (sigaction(sig, &action, nullptr) != 0) return -1;
    return 0;
}

bool interrupted() {
    return interrupt_flag != 0;
}

void die_by_interrupt_signal() {
    const int sig = interrupt_flag;
    if (sig == 0) return;
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

}  // namespace quivane
