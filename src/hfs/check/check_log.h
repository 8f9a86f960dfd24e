// What a check finds and repairs, as lines in words: each problem names the
// structure, the node or block and the record.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quivane {

class CheckLog {
   public:
    explicit CheckLog(bool verbose) : verbose_(verbose) {}

    // A problem found ("catalog tree, node 17: records out of order (2 and 3)").
    void problem(std::string line);
    // A repair made.
    void repaired(std::string line);
    // A step of the check, shown with -v only.
    void step(std::string line);

    size_t problems() const { return problems_; }
    size_t repairs() const { return repairs_; }
    // The lines of problems kept so far, and of repairs (without their
    // "repaired: ").
    std::vector<std::string> problem_lines() const;
    std::vector<std::string> repair_lines() const;
    // The lines so far, then the summary of what was checked.
    std::vector<std::string> finish(const std::string& checked, bool repairing);

   private:
    void add(std::string line);

    bool verbose_;
    size_t problems_ = 0;
    size_t repairs_ = 0;
    size_t dropped_ = 0;  // lines beyond the cap, counted only
    std::vector<std::string> lines_;
};

// A line's number in words: "1 file", "3 files".
std::string counted(size_t n, const char* one, const char* many);

}  // namespace quivane
