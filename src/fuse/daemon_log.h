// Where the daemon tells what it meets: standard error in the foreground,
// the system log once it has left the terminal.
#pragma once

#include <string>

namespace quivane {

class DaemonLog {
   public:
    explicit DaemonLog(std::string medium) : medium_(std::move(medium)) {}
    // From now on lines go to the system log.
    void to_syslog();
    // One line, "qfuse: MEDIUM: text".
    void line(const std::string& text) const;

   private:
    std::string medium_;
    bool syslog_ = false;
};

}  // namespace quivane
