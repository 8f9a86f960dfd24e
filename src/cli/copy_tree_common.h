// What the two directions of a tree copy share: reporting one entry and
// joining host paths. The HFS side addresses folders by their ids.
#pragma once

#include <cerrno>
#include <string>

#include "cli/command_helpers.h"
#include "cli/copy_progress.h"

namespace quivane {

namespace tree {

// Folders nested deeper than this are not entered: a deeper host tree, or a
// folder loop in a damaged catalog, fails there with a message.
constexpr int MAX_DEPTH = 100;

// One line about subject, a host path (shown as typed) or an HFS path
// (shown in the host's characters), about a failure: its message alone, or
// the system's text for its error number when it has no message.
inline void report(const Invocation& inv, CopyProgress& progress, bool host_side,
                   const std::string& subject, const Status& failure) {
    progress.clear();
    host_side ? report_host_path_failure(inv, subject.c_str(), failure.message_alone())
              : report_path_failure(inv, subject.c_str(), failure.message_alone());
}

// The same with a message of the copy's own.
inline void report(const Invocation& inv, CopyProgress& progress, bool host_side,
                   const std::string& subject, const char* message) {
    report(inv, progress, host_side, subject, Status::failure(message, 0));
}

// One line about the host path subject with the system's text for err.
inline void report_errno(const Invocation& inv, CopyProgress& progress, const std::string& subject,
                         int err) {
    progress.clear();
    report_host_path_failure(inv, subject.c_str(), Status::failure(nullptr, err));
}

inline std::string join(const std::string& dir, const std::string& name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace tree

}  // namespace quivane
