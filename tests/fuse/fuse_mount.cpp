/*
 * Runs a FUSE daemon for the tests and lets them see its work from two sides: through the mount
 * with shell commands, and straight from the image through the library's read-only mount. The
 * FuseMount constructor forks the daemon and polls the kernel's mount table; unmount() takes the
 * mount away, then collects the process through wait(). pid_, mounted_ and status_ carry the state
 * between them: once the child is collected pid_ is -1 and status_ keeps its result, so both calls
 * can be repeated.
 */
#include "fuse/fuse_mount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace quivane {

namespace qtest {

namespace {

// Walks PATH by index: in "/usr/bin:/bin" the pieces end at 8 and 13, and at = 14 then ends the
// loop.
bool in_path(const std::string& program) {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        if (access((dirs.substr(at, end - at) + "/" + program).c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

// Folds a raw wait status into one number the way a shell does, so a process ended by SIGKILL (9)
// gives 137. The -1 of a failed pclose fits neither case and stays -1.
int exit_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

std::string fuse_skip_reason() {
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is missing or not usable here";
    if (!in_path("fusermount3")) return "fusermount3 is not installed (Debian package fuse3)";
    if (access((build_dir() + "/qfuse").c_str(), X_OK) != 0) return "qfuse is not built";
    return "";
}

ShellResult shell(const std::string& dir, const std::string& script) {
    // A single quote in script becomes '\'' (close the word, a literal quote, open it again), so
    // it's travels as 'it'\''s'. dir goes in as it is and must hold no single quote.
    std::string cmd = "cd '" + dir + "' && LC_ALL=C.UTF-8 QUIVANE_CHARSET=macroman sh -c '" + [&] {
        std::string quoted;
        for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted;
    }() + "' 2>&1";
    ShellResult r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    r.status = exit_status(pclose(p));
    return r;
}

bool is_mount_point(const std::string& point) {
    // From the kernel's table: a mount of another user's may not even be
    // entered (stat fails with EACCES), nor one whose daemon is gone.
    std::string mounts = read_file("/proc/self/mounts");
    // The space before and the type after pin the whole field, so /t/mnt does not match a mount at
    // /t/mnt2. point must be absolute, as the table lists it.
    return mounts.find(" " + point + " fuse") != std::string::npos;
}

FuseMount::FuseMount(const std::string& image, const std::string& point,
                     const std::vector<std::string>& options,
                     const std::vector<std::string>& prefix, const std::string& program)
    : point_(point), log_path_(point + ".log") {
    mkdir(point.c_str(), 0755);
    std::vector<std::string> args = prefix;
    args.push_back(program.empty() ? build_dir() + "/qfuse" : program);
    // In the foreground the daemon remains the forked process, so pid_ can be waited for; with a
    // prefix, pid_ is the prefix program's.
    args.push_back("-f");
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(image);
    args.push_back(point);
    pid_ = fork();
    if (pid_ == 0) {
        int fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        // Mac Roman by the locale, as a user's UTF-8 session chooses it.
        setenv("LC_ALL", "C.UTF-8", 1);
        unsetenv("QUIVANE_CHARSET");
        // Under a tracer (strace) a sanitizer build's leak check cannot run
        // and would fail the daemon's exit.
        if (!prefix.empty()) setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process, which exit
        // would run and flush a second time.
        _exit(127);
    }
    // Looks up to 1000 times, 5 ms apart, so for about five seconds. A daemon that ends before
    // mounting is collected here, and wait() then returns its status without another waitpid.
    for (int i = 0; i < 1000; i++) {
        if (is_mount_point(point_)) {
            mounted_ = true;
            return;
        }
        int raw;
        if (waitpid(pid_, &raw, WNOHANG) == pid_) {
            status_ = exit_status(raw);
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

FuseMount::~FuseMount() {
    if (pid_ > 0 || mounted_) static_cast<void>(unmount());
}

std::string FuseMount::log() const {
    return read_file(log_path_);
}

int FuseMount::wait() {
    if (pid_ > 0) {
        int raw;
        while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        }
        status_ = exit_status(raw);
        pid_ = -1;
    }
    return status_;
}

int FuseMount::unmount() {
    if (mounted_) {
        // The daemon may be gone (killed): the kernel's mount then goes
        // lazily.
        int raw;
        if (pid_ > 0 && waitpid(pid_, &raw, WNOHANG) == pid_) {
            status_ = exit_status(raw);
            pid_ = -1;
        }
        bool alive = pid_ > 0;
        std::string cmd =
            std::string("fusermount3 -u ") + (alive ? "" : "-z ") + "'" + point_ + "' 2>/dev/null";
        // fusermount3 refuses a busy mount, hence up to 200 tries 10 ms apart. The table is asked
        // first, so a mount already gone, as after SIGTERM, runs no command.
        for (int i = 0; i < 200 && is_mount_point(point_); i++) {
            if (system(cmd.c_str()) == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        mounted_ = false;
    }
    return wait();
}

}  // namespace qtest

}  // namespace quivane

#include "hfs/library.h"
#include "support/library_session.h"

namespace quivane {

namespace qtest {

namespace {

// Runs read on the volume mounted for reading only; false when it cannot
// be mounted.
template <typename Read>
bool with_volume(const std::string& image, Read read) {
    // The callers ignore the returned bool and preset the answer that stands when the mount fails.
    // They copy out what they need, as the volume is unmounted once read returns.
    Result<Volume*> vol = vl_mount(library_session(), image.c_str(), 0, MOUNT_READONLY);
    if (!vol.ok()) return false;
    read(*vol);
    static_cast<void>(vl_umount(*vol));
    return true;
}

}  // namespace

bool medium_has(const std::string& image, const std::string& path) {
    bool found = false;
    with_volume(image, [&](Volume* vol) {
        DirEntry ent;
        found = vl_stat(vol, path.c_str(), &ent).ok();
    });
    return found;
}

DirEntry medium_stat(const std::string& image, const std::string& path) {
    DirEntry ent{};
    with_volume(image, [&](Volume* vol) { static_cast<void>(vl_stat(vol, path.c_str(), &ent)); });
    return ent;
}

std::string medium_fork(const std::string& image, const std::string& path, int fork) {
    // The marker tells a failure from an empty fork, which gives "". It is cleared only once the
    // fork is selected, and put back if a later read fails, so partial data is never returned.
    std::string data = "<unreadable>";
    with_volume(image, [&](Volume* vol) {
        Result<File*> f = vl_open(vol, path.c_str());
        if (!f.ok()) return;
        if (vl_setfork(*f, fork).ok()) {
            data.clear();
            char buf[65536];
            for (;;) {
                Result<long> n = vl_read(*f, buf, sizeof buf);
                if (!n.ok()) {
                    data = "<unreadable>";
                    break;
                }
                if (*n == 0) break;
                data.append(buf, static_cast<size_t>(*n));
            }
        }
        static_cast<void>(vl_close(*f));
    });
    return data;
}

}  // namespace qtest

}  // namespace quivane
