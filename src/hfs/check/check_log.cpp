// The check's lines and its summary. A volume with a damaged catalog may
// show a problem in every record; beyond a few thousand lines the rest are
// counted, so that the report stays readable and its memory bounded.
#include "hfs/check/check_log.h"

#include <string_view>
#include <utility>

namespace quivane {

namespace {

constexpr size_t LINES_KEPT = 2000;
constexpr std::string_view REPAIRED = "repaired: ";

}  // namespace

std::string counted(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

void CheckLog::add(std::string line) {
    if (lines_.size() >= LINES_KEPT) {
        ++dropped_;
        return;
    }
    lines_.push_back(std::move(line));
}

void CheckLog::problem(std::string line) {
    ++problems_;
    add(std::move(line));
}

void CheckLog::repaired(std::string line) {
    ++repairs_;
    add(std::string(REPAIRED) + std::move(line));
}

void CheckLog::step(std::string line) {
    if (verbose_) add(std::move(line));
}

std::vector<std::string> CheckLog::problem_lines() const {
    std::vector<std::string> out;
    for (const std::string& line : lines_)
        if (line.rfind(REPAIRED, 0) != 0) out.push_back(line);
    return out;
}

std::vector<std::string> CheckLog::repair_lines() const {
    std::vector<std::string> out;
    for (const std::string& line : lines_)
        if (line.rfind(REPAIRED, 0) == 0) out.push_back(line.substr(REPAIRED.size()));
    return out;
}

std::vector<std::string> CheckLog::finish(const std::string& checked, bool repairing) {
    std::vector<std::string> out = std::move(lines_);
    if (dropped_) out.push_back("... and " + counted(dropped_, "line", "lines") + " more");
    std::string summary = "checked " + checked + ": ";
    if (problems_ == 0) {
        summary += "no problems found";
    } else {
        summary += counted(problems_, "problem", "problems") + " found";
        if (repairing) summary += ", " + counted(repairs_, "repair", "repairs") + " made";
    }
    out.push_back(summary);
    return out;
}

}  // namespace quivane
