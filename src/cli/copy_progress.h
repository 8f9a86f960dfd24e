// Progress of a long copy on a terminal: one line on standard error with
// the files and bytes done and the rate, redrawn at most a few times a
// second, and nothing at all when standard error is not a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quivane {

// "12 files, 3.4 MB, 1.2 MB/s" for these figures.
std::string format_progress(uint64_t files, uint64_t bytes, double seconds);

class CopyProgress {
   public:
    // active: draw at all (the callers pass whether stderr is a terminal).
    explicit CopyProgress(bool active);
    ~CopyProgress();
    CopyProgress(const CopyProgress&) = delete;
    CopyProgress& operator=(const CopyProgress&) = delete;

    // One more file of bytes done.
    void file_done(uint64_t bytes);
    // Clears the line, so that a message can be printed in its place.
    void clear();

   private:
    bool active_;
    bool shown_ = false;
    uint64_t files_ = 0;
    uint64_t bytes_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point drawn_;
};

}  // namespace quivane
