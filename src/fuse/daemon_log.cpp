/*
 * Writes messages, tagged with the medium, to standard error, or to syslog after to_syslog.
 */
#include "fuse/daemon_log.h"

#include <syslog.h>

#include <cstdio>

namespace quivane {

void DaemonLog::to_syslog() {
    openlog("qfuse", LOG_PID, LOG_DAEMON);
    syslog_ = true;
}

void DaemonLog::line(const std::string& text) const {
    if (syslog_) {
        // Text is an argument, not the format, so a '%' in it stays literal.
        syslog(LOG_ERR, "%s: %s", medium_.c_str(), text.c_str());
    } else {
        fprintf(stderr, "qfuse: %s: %s\n", medium_.c_str(), text.c_str());
    }
}

}  // namespace quivane
