// End-to-end harness: runs the built program under any of its names in a
// scratch directory with its own HOME, and captures what it did.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quivane {

namespace qtest {

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;  // standard output
    std::string err;  // standard error
};

struct RunOptions {
    std::string home;   // HOME for the child; empty: the scratch HOME of the caller
    std::string cwd;    // working directory; empty: unchanged
    std::string input;  // standard input
    std::string argv0;  // argv[0]; empty: the operation name itself
    std::vector<std::pair<std::string, std::string>> env;  // extra or replaced variables
    std::vector<std::string> unset;                        // variables removed
    int timeout_seconds = 120;                             // the child is killed after this
    long file_size_limit = -1;  // >= 0: largest file the child may write (writes beyond fail)
    bool as_nobody = false;     // when run by root: the child becomes user and group 65534
};

// Directory of the build tree holding quivane and its sixteen links.
std::string build_dir();
std::string source_dir();

// The program to execute for name (an operation, "quivane", or a path):
// build_dir()/name, or for a run that root makes as nobody a copy of the
// program that nobody can reach, which dispatches on argv[0] all the same.
std::string program_path(const std::string& name, bool as_nobody = false);

// Runs build_dir()/name with args. The child sees a clean environment: PATH,
// HOME=opts.home, COLUMNS unset, TZ kept, LC_ALL=C, plus opts.env.
RunResult run(const std::string& name, const std::vector<std::string>& args,
              const RunOptions& opts = {});

// A fresh directory removed with everything in it at destruction.
class ScratchDir {
   public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

   private:
    std::string path_;
};

// A scratch directory with a HOME inside it, and run() bound to that HOME.
class Session {
   public:
    Session();
    const std::string& home() const { return home_; }
    std::string file(const std::string& name) const { return dir_.file(name); }
    const std::string& dir() const { return dir_.path(); }
    RunResult run(const std::string& name, const std::vector<std::string>& args,
                  RunOptions opts = {}) const;

   private:
    ScratchDir dir_;
    std::string home_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);

}  // namespace qtest

}  // namespace quivane
