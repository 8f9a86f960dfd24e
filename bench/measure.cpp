// Times commands for the benchmark: runs each of them in turn, ROUNDS
// times, alternating, and prints for each the median wall time in
// microseconds and the largest peak resident set in KiB, one line each.
//
//   bench_measure ROUNDS [--direct] PREPARE COMMAND [PREPARE COMMAND ...]
//
// Each PREPARE (untimed; "" for none) and COMMAND is a shell command line
// run with /bin/sh -c; with --direct a COMMAND is split at spaces and run
// without a shell, for start-up times. Output goes to /dev/null unless a
// command redirects it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Sample {
    double micros;
    long rss_kib;
    int status;
};

Sample run(const std::string& command, bool direct) {
    std::vector<std::string> words;
    if (direct) {
        std::istringstream in(command);
        for (std::string w; in >> w;) words.push_back(w);
    } else {
        words = {"/bin/sh", "-c", command};
    }
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    timespec a{}, b{};
    clock_gettime(CLOCK_MONOTONIC, &a);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return {0, 0, 127};
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    clock_gettime(CLOCK_MONOTONIC, &b);
    posix_spawn_file_actions_destroy(&actions);
    double micros = double(b.tv_sec - a.tv_sec) * 1e6 + double(b.tv_nsec - a.tv_nsec) / 1e3;
    return {micros, usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s ROUNDS [--direct] PREPARE COMMAND ...\n", argv[0]);
        return 2;
    }
    int rounds = std::atoi(argv[1]);
    int first = 2;
    bool direct = std::string(argv[2]) == "--direct";
    if (direct) ++first;
    if ((argc - first) % 2 != 0 || rounds < 1) {
        std::fprintf(stderr, "%s: PREPARE and COMMAND come in pairs\n", argv[0]);
        return 2;
    }
    size_t n = size_t(argc - first) / 2;
    std::vector<std::vector<double>> times(n);
    std::vector<long> rss(n, 0);
    for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < n; ++i) {
            std::string prepare = argv[first + 2 * i], command = argv[first + 2 * i + 1];
            if (!prepare.empty() && run(prepare, false).status != 0) {
                std::fprintf(stderr, "%s: preparation failed: %s\n", argv[0], prepare.c_str());
                return 1;
            }
            Sample s = run(command, direct);
            if (s.status != 0) {
                std::fprintf(stderr, "%s: command failed (%d): %s\n", argv[0], s.status,
                             command.c_str());
                return 1;
            }
            times[i].push_back(s.micros);
            rss[i] = std::max(rss[i], s.rss_kib);
        }
    }
    for (size_t i = 0; i < n; ++i) {
        std::sort(times[i].begin(), times[i].end());
        std::printf("%.1f %ld\n", times[i][times[i].size() / 2], rss[i]);
    }
    return 0;
}
