/*
 * Keeps running totals of finished files and bytes and rewrites them in place on one terminal
 * line. shown_ records whether that line is on screen, so clear() and the destructor erase only
 * what was drawn.
 */
#include "cli/copy_progress.h"

#include <cstdio>

namespace quivane {

namespace {

// Redraws closer together than this only cost time.
constexpr auto REDRAW = std::chrono::milliseconds(200);

std::string megabytes(double bytes) {
    char text[32];
    // Decimal megabytes: 3,400,000 bytes give "3.4 MB".
    snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    return text;
}

}  // namespace

std::string format_progress(uint64_t files, uint64_t bytes, double seconds) {
    std::string line = std::to_string(files) + (files == 1 ? " file, " : " files, ");
    line += megabytes(static_cast<double>(bytes));
    // Without elapsed time the rate is left out, which avoids dividing by zero.
    if (seconds > 0) line += ", " + megabytes(static_cast<double>(bytes) / seconds) + "/s";
    return line;
}

CopyProgress::CopyProgress(bool active)
    : active_(active), start_(std::chrono::steady_clock::now()), drawn_(start_) {}

CopyProgress::~CopyProgress() {
    clear();
}

void CopyProgress::file_done(uint64_t bytes) {
    files_++;
    bytes_ += bytes;
    if (!active_) return;
    auto now = std::chrono::steady_clock::now();
    // The first file, or the first after clear(), draws at once; a skipped one still counts in the
    // next redraw.
    if (shown_ && now - drawn_ < REDRAW) return;
    drawn_ = now;
    double seconds = std::chrono::duration<double>(now - start_).count();
    fprintf(stderr, "\r%s\033[K", format_progress(files_, bytes_, seconds).c_str());
    fflush(stderr);
    shown_ = true;
}

void CopyProgress::clear() {
    if (!shown_) return;
    fputs("\r\033[K", stderr);
    fflush(stderr);
    shown_ = false;
}

}  // namespace quivane
