/*
 * Runs a program as a child process in a controlled environment, feeds its standard input,
 * collects both output streams and turns its end into a RunResult. run() settles the executable,
 * argv and environment before the fork; the child then arranges descriptors, directory, limits and
 * user before execve, while the parent passes its pipe ends to pump() and finally reaps the child.
 * Session adds a scratch HOME and working directory to the same run(), and ScratchDir owns the
 * directory beneath them until destruction.
 */
#include "harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quivane {

namespace qtest {

std::string build_dir() {
    const char* env = getenv("QUIVANE_BUILD_DIR");
    // A variable that is set but empty counts as unset, and the compile-time macro of the same
    // name takes over.
    return env && *env ? env : QUIVANE_BUILD_DIR;
}

std::string source_dir() {
    return QUIVANE_SOURCE_DIR;
}

std::string program_path(const std::string& name, bool as_nobody) {
    // A name with a slash, such as "/bin/cp", is used as it stands. PATH is not searched, so a
    // bare name resolves inside the build directory.
    if (name.find('/') != std::string::npos) return name;
    if (!as_nobody || geteuid() != 0) return build_dir() + "/" + name;
    // The build directory may be where the unprivileged user cannot reach
    // (a 0700 checkout of root's): a copy of the program, in a directory
    // anyone may enter, runs as the name it is started under.
    static ScratchDir shared;
    // Made once, on the first call that needs it, and reused for later names. The chmod of the
    // directory is needed because mkdtemp creates it with mode 0700.
    static const std::string copy = [] {
        chmod(shared.path().c_str(), 0755);
        std::string to = shared.file("quivane");
        std::filesystem::copy_file(build_dir() + "/quivane", to);
        chmod(to.c_str(), 0755);
        return to;
    }();
    return copy;
}

namespace {

// Later settings replace earlier ones, and removal comes last: an LC_ALL in opts.env overrides the
// "C" default, and an LC_ALL in opts.unset drops it even then.
std::vector<std::string> child_environment(const RunOptions& opts) {
    std::vector<std::pair<std::string, std::string>> vars;
    auto set = [&](const std::string& k, const std::string& v) {
        for (auto& kv : vars)
            if (kv.first == k) {
                kv.second = v;
                return;
            }
        vars.emplace_back(k, v);
    };
    for (const char* keep : {"PATH", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* v = getenv(keep)) set(keep, v);
    // Names cross unchanged in the C locale; a test that wants the host's
    // character set converted says so with LC_ALL or QUIVANE_CHARSET.
    set("LC_ALL", "C");
    set("HOME", opts.home);
    for (const auto& kv : opts.env) set(kv.first, kv.second);
    std::vector<std::string> out;
    for (const auto& kv : vars) {
        bool removed = false;
        for (const auto& u : opts.unset) removed |= (u == kv.first);
        if (!removed) out.push_back(kv.first + "=" + kv.second);
    }
    return out;
}

// Feeds input to fd_in and drains fd_out and fd_err until both close.
bool pump(int fd_in, int fd_out, int fd_err, const std::string& input, std::string& out,
          std::string& err, int timeout_seconds) {
    size_t sent = 0;
    // With nothing to send, closing at once lets the child read end of file instead of waiting for
    // input.
    if (input.empty()) {
        close(fd_in);
        fd_in = -1;
    }
    time_t deadline = time(nullptr) + timeout_seconds;
    char buf[65536];
    // The end of both outputs ends the loop, whether or not all input was taken. Both are drained
    // in turn, since a child blocked on a full stderr pipe would never finish its stdout.
    while (fd_out >= 0 || fd_err >= 0) {
        pollfd fds[3];
        int n = 0;
        // Positions in fds, rebuilt each round; -1 marks a stream already closed.
        int io = -1, oo = -1, eo = -1;
        if (fd_in >= 0) {
            io = n;
            fds[n++] = {fd_in, POLLOUT, 0};
        }
        if (fd_out >= 0) {
            oo = n;
            fds[n++] = {fd_out, POLLIN, 0};
        }
        if (fd_err >= 0) {
            eo = n;
            fds[n++] = {fd_err, POLLIN, 0};
        }
        // Waiting at most a second lets the deadline be checked even when the child stays silent.
        int r = poll(fds, n, 1000);
        if (r < 0 && errno != EINTR) return false;
        if (time(nullptr) > deadline) return false;
        if (r <= 0) continue;
        // Error events count too: if the child has closed its stdin, the write fails, the pipe is
        // closed here and the outputs are still drained.
        if (io >= 0 && fds[io].revents) {
            ssize_t w = write(fd_in, input.data() + sent, input.size() - sent);
            if (w > 0) sent += static_cast<size_t>(w);
            if (w < 0 || sent == input.size()) {
                close(fd_in);
                fd_in = -1;
            }
        }
        for (auto [idx, fd, dest] :
             {std::tuple{oo, &fd_out, &out}, std::tuple{eo, &fd_err, &err}}) {
            if (idx < 0 || !fds[idx].revents) continue;
            // A hangup also leads here; read hands over what is still buffered before it returns
            // 0, which closes the stream.
            ssize_t got = read(*fd, buf, sizeof buf);
            if (got > 0)
                dest->append(buf, static_cast<size_t>(got));
            else {
                close(*fd);
                *fd = -1;
            }
        }
    }
    if (fd_in >= 0) close(fd_in);
    return true;
}

}  // namespace

RunResult run(const std::string& name, const std::vector<std::string>& args,
              const RunOptions& opts) {
    RunResult res;
    std::string path = program_path(name, opts.as_nobody);
    std::vector<std::string> argv_s;
    // argv[0] is independent of the path executed, so one binary can be started under another
    // operation's name.
    argv_s.push_back(opts.argv0.empty() ? name : opts.argv0);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = child_environment(opts);

    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe failed");
    // A child may exit without reading its input; the write in pump() must then fail with EPIPE
    // rather than kill the test process.
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // A leftover copy of in[1] in the child would keep its own stdin from ever reaching end of
        // file.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        // This runs before the user changes, so root's rights still apply to the chdir. Failures
        // leave through _exit, because exit would run the static destructors, including the one
        // that deletes program_path's shared directory.
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
        if (opts.file_size_limit >= 0) {
            // Writes past the limit then fail with EFBIG instead of raising SIGXFSZ.
            signal(SIGXFSZ, SIG_IGN);
            rlimit lim{static_cast<rlim_t>(opts.file_size_limit),
                       static_cast<rlim_t>(opts.file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
        }
        // Root may write anything; tests of permissions run the child as nobody.
        if (opts.as_nobody && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        // The pointers refer to the strings in argv_s and env_s, which must stay unchanged until
        // execve; both arrays need a closing null.
        std::vector<char*> av, ev;
        for (auto& s : argv_s) av.push_back(s.data());
        av.push_back(nullptr);
        for (auto& s : env_s) ev.push_back(s.data());
        ev.push_back(nullptr);
        execve(path.c_str(), av.data(), ev.data());
        _exit(127);
    }
    // The parent must drop its copies of the write ends, or pump() would never see end of file on
    // the outputs.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    bool finished = pump(in[1], out[0], err[0], opts.input, res.out, res.err, opts.timeout_seconds);
    // The kill has to precede waitpid, which would otherwise wait for as long as the child cares
    // to run.
    if (!finished) kill(pid, SIGKILL);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // An exit code of 3 gives 3; death by SIGKILL gives 128 + 9 = 137.
    if (WIFEXITED(st))
        res.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        res.status = 128 + WTERMSIG(st);
    if (!finished) res.err += "[harness: killed after timeout]\n";
    return res;
}

ScratchDir::ScratchDir() {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quivane-test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer with its own terminator.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec, which is ignored, instead of
    // throwing from a destructor.
    std::filesystem::remove_all(path_, ec);
}

// home_ is built from dir_, so dir_ must stay declared before it in the class.
Session::Session() : home_(dir_.file("home")) {
    mkdir(home_.c_str(), 0700);
}

RunResult Session::run(const std::string& name, const std::vector<std::string>& args,
                       RunOptions opts) const {
    if (opts.home.empty()) opts.home = home_;
    if (opts.cwd.empty()) opts.cwd = dir_.path();
    // Qualified, because plain run would find this member function instead.
    return qtest::run(name, args, opts);
}

// A file that cannot be opened reads as "", just like an empty one.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace qtest

}  // namespace quivane
