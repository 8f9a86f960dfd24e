/*
 * Runs programs as child processes, plain or under strace, and reads or alters HFS images as raw
 * bytes. A child from start has to be collected by finish, which reaps it and reads its output
 * files back; signals and /proc lookups belong between the two. run_traced forks and waits by
 * itself, and count_calls builds on it by parsing strace's log. For images, read_layout turns the
 * volume header into byte offsets, which node_at, record_offset and find_record use to reach
 * catalog records.
 */
#include "robust_support.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "hfs/library.h"
#include "support/library_session.h"
#include "support/outcome.h"

namespace quivane {

namespace robust {

namespace {

// The child gets this list instead of our whole environment: listed variables that are set pass
// through, and HOME is the session's own.
std::vector<std::string> child_environment(const qtest::Session& s) {
    std::vector<std::string> env;
    for (const char* keep : {"PATH", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LANG", "LC_ALL"})
        if (const char* v = getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    env.push_back("HOME=" + s.home());
    return env;
}

}  // namespace

Child start(const qtest::Session& s, const std::string& name, const std::vector<std::string>& args,
            const StartOptions& opts) {
    // Process id plus counter keep the output files of several children apart, also between test
    // processes: the second child of process 4242 writes child-4242-2.out.
    static unsigned serial = 0;
    Child c;
    std::string tag = std::to_string(getpid()) + "-" + std::to_string(++serial);
    c.out_path = s.file("child-" + tag + ".out");
    c.err_path = s.file("child-" + tag + ".err");
    std::string path = qtest::program_path(name, opts.as_nobody);
    std::vector<std::string> argv_s{name};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = child_environment(s);
    // These arrays point into argv_s and env_s, so neither may change once they are filled. Both
    // end in a null pointer, as execve requires.
    std::vector<char*> av, ev;
    for (auto& a : argv_s) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env_s) ev.push_back(e.data());
    ev.push_back(nullptr);
    bool drop = opts.as_nobody && geteuid() == 0;
    c.pid = fork();
    if (c.pid < 0) throw std::runtime_error("fork failed");
    if (c.pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = opts.out_fd >= 0 ? opts.out_fd
                                   : open(c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int err = opts.err_fd >= 0 ? opts.err_fd
                                   : open(c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        // Status 126 means the setup failed and 127 that the program could not be executed. _exit
        // keeps the forked copy from flushing stdio buffers or running exit handlers inherited
        // from the parent.
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (chdir(s.dir().c_str()) != 0) _exit(126);
        // The user id goes last, since without root the groups could no longer be changed. The
        // output files and the directory were opened and entered above with root's rights.
        if (drop && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        execve(path.c_str(), av.data(), ev.data());
        _exit(127);
    }
    return c;
}

SmallPipe::SmallPipe() {
    int fds[2];
    // Both ends close on exec, while the copies dup2 makes on descriptors 1 and 2 stay open. The
    // program thus holds no stray end that would delay end of file or hide a closed reader.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_fd = fds[0];
    write_fd = fds[1];
    fcntl(write_fd, F_SETPIPE_SZ, 4096);
}

SmallPipe::~SmallPipe() {
    close_writer();
    if (read_fd >= 0) close(read_fd);
}

void SmallPipe::close_writer() {
    if (write_fd >= 0) close(write_fd);
    // Marking it closed makes a second call harmless: drain and the destructor both call this, and
    // the number may by then belong to another file.
    write_fd = -1;
}

std::string SmallPipe::drain() {
    // While our own write end is open, read would block instead of reporting end of file.
    close_writer();
    std::string data;
    char buf[65536];
    ssize_t n;
    while ((n = read(read_fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    return data;
}

void send(const Child& child, int sig) {
    kill(child.pid, sig);
}

void send_stopped(const Child& child, int sig) {
    kill(child.pid, SIGSTOP);
    kill(child.pid, sig);
    kill(child.pid, SIGCONT);
}

bool wait_until_open(const Child& child, const std::string& path, int timeout_ms) {
    std::error_code ec;
    // The links in /proc show resolved paths, so a path through a symbolic link has to be resolved
    // before comparing.
    std::filesystem::path want = std::filesystem::canonical(path, ec);
    std::string fds = "/proc/" + std::to_string(child.pid) + "/fd";
    // Ten rounds of 100 microseconds make a millisecond, so 20000 ms gives 200000 rounds. The time
    // spent scanning comes on top.
    for (int waited = 0; waited < timeout_ms * 10; waited++) {
        for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
            std::error_code lec;
            if (std::filesystem::read_symlink(fd.path(), lec) == want) return true;
        }
        siginfo_t info{};
        // WNOWAIT leaves an ended child uncollected, so that finish can still get its status.
        // si_pid stays 0 while the child runs.
        if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == child.pid)
            return false;  // ended (still to be collected)
        usleep(100);
    }
    return false;
}

long written_bytes(const Child& child) {
    std::string io = qtest::read_file("/proc/" + std::to_string(child.pid) + "/io");
    size_t at = io.find("wchar:");
    return at == std::string::npos ? -1 : std::atol(io.c_str() + at + 6);
}

std::string hfs_read(const std::string& image, const std::string& path, int fork) {
    Volume* vol =
        qtest::or_null(vl_mount(qtest::library_session(), image.c_str(), 0, MOUNT_READONLY));
    if (!vol) throw std::runtime_error("cannot mount " + image);
    File* f = qtest::or_null(vl_open(vol, path.c_str()));
    if (!f || !vl_setfork(f, fork).ok()) {
        static_cast<void>(vl_umount(vol));
        throw std::runtime_error("cannot open " + path);
    }
    std::string data;
    char buf[65536];
    long n;
    while ((n = qtest::count(vl_read(f, buf, sizeof buf))) > 0)
        data.append(buf, static_cast<size_t>(n));
    static_cast<void>(vl_close(f));
    static_cast<void>(vl_umount(vol));
    // A failed read leaves n negative; it is reported only here, after the file and volume are
    // closed.
    if (n < 0) throw std::runtime_error("cannot read " + path);
    return data;
}

qtest::RunResult finish(Child& child, int timeout_seconds) {
    qtest::RunResult r;
    int st = 0;
    timespec begin;
    clock_gettime(CLOCK_MONOTONIC, &begin);
    bool killed = false;
    for (;;) {
        // Polling instead of blocking lets the loop notice the timeout. After the kill it goes on
        // until the child is reaped.
        pid_t got = waitpid(child.pid, &st, WNOHANG);
        if (got == child.pid) break;
        if (got < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Whole seconds are compared, so a limit of 60 strikes somewhere between 60 and 61
        // seconds.
        if (!killed && now.tv_sec - begin.tv_sec > timeout_seconds) {
            kill(child.pid, SIGKILL);
            killed = true;
        }
        usleep(2000);
    }
    if (WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        r.status = 128 + WTERMSIG(st);
    r.out = qtest::read_file(child.out_path);
    r.err = qtest::read_file(child.err_path);
    if (killed) r.err += "[killed after timeout]\n";
    child.pid = -1;
    return r;
}

uint32_t be16(const std::string& img, size_t at) {
    // Unsigned bytes avoid sign extension: 0x42 0x44 gives 0x4244. Nothing checks the range, so
    // the caller must know that both bytes lie in the image.
    auto b = reinterpret_cast<const unsigned char*>(img.data()) + at;
    return uint32_t{b[0]} << 8 | b[1];
}

uint32_t be32(const std::string& img, size_t at) {
    return be16(img, at) << 16 | be16(img, at + 2);
}

void put8(std::string& img, size_t at, uint32_t v) {
    // The mask lets put16 and put32 pass shifted values as they are: put32 of 0x12345678 stores 12
    // 34 56 78.
    img[at] = static_cast<char>(v & 0xFF);
}

void put16(std::string& img, size_t at, uint32_t v) {
    put8(img, at, v >> 8);
    put8(img, at + 1, v);
}

void put32(std::string& img, size_t at, uint32_t v) {
    put16(img, at, v >> 16);
    put16(img, at + 2, v);
}

Layout read_layout(const std::string& img, uint32_t first_block) {
    Layout l;
    l.volume = size_t{first_block} * 512;
    l.mdb = l.volume + 1024;
    if (img.size() < l.mdb + 512 || be16(img, l.mdb) != 0x4244)
        throw std::runtime_error("no HFS volume at block " + std::to_string(first_block));
    l.alblksz = be32(img, l.mdb + 20);
    l.alblst = l.volume + size_t{be16(img, l.mdb + 28)} * 512;
    for (int i = 0; i < 3; i++) {  // drCTExtRec
        // Each extent is a start and a length in allocation blocks. With 1024-byte blocks and
        // block 0 at 8192, start 5 and length 10 give offset 13312 and 20 nodes. An extent of
        // length 0 gets no nodes, and node_at passes over it.
        l.runs[i].at = l.alblst + size_t{be16(img, l.mdb + 150 + 4 * i)} * l.alblksz;
        l.runs[i].nodes = be16(img, l.mdb + 152 + 4 * i) * (l.alblksz / 512);
    }
    l.catalog = l.runs[0].at;
    // The header record follows the 14-byte node descriptor, and the node count is 22 bytes into
    // it.
    l.nnodes = be32(img, l.catalog + 14 + 22);
    return l;
}

size_t node_at(const Layout& l, uint32_t n) {
    for (const Layout::Run& r : l.runs) {
        // With runs of 20 and 10 nodes, node 25 is past the first and becomes node 5 of the
        // second.
        if (n < r.nodes) return r.at + size_t{n} * 512;
        n -= r.nodes;
    }
    throw std::runtime_error("catalog node beyond the catalog extents");
}

uint32_t record_offset(const std::string& img, const Layout& l, uint32_t n, int i) {
    // Record offsets are stored backwards from the node's end: record 0 at byte 510, record 1 at
    // 508.
    return be16(img, node_at(l, n) + 512 - 2 * (i + 1));
}

LeafRecord find_record(const std::string& img, const Layout& l, uint32_t parid,
                       const std::string& name) {
    // Node 0 is the header. Going through the nodes in number order needs no index nodes, so
    // damage to those does not matter here.
    for (uint32_t n = 1; n < l.nnodes; n++) {
        size_t node = node_at(l, n);
        if (static_cast<unsigned char>(img[node + 8]) != 0xFF) continue;  // leaves only
        int nrecs = static_cast<int>(be16(img, node + 10));
        // The cap of 64 bounds the scan when a node's record count is damaged.
        for (int i = 0; i < nrecs && i < 64; i++) {
            size_t key = node + record_offset(img, l, n, i);
            unsigned keylen = static_cast<unsigned char>(img[key]);
            unsigned namelen = static_cast<unsigned char>(img[key + 6]);
            // A key holds at least 6 bytes after its length byte: one reserved, four of parent id
            // and the name length. HFS names have at most 31 characters.
            if (keylen < 6 || namelen > 31) continue;
            // Names must match byte for byte, case included. The data starts at the next even
            // offset after the key: key lengths 10 and 11 both put it 12 bytes on.
            if (be32(img, key + 2) == parid && img.compare(key + 7, namelen, name) == 0 &&
                namelen == name.size())
                return {n, i, key, key + ((1 + keylen + 1) & ~1u)};
        }
    }
    return {};
}

uint32_t root_entry_id(const std::string& img, const Layout& l, const std::string& name) {
    // 2 is the catalog id of the root directory, hence the parent id of its entries.
    LeafRecord r = find_record(img, l, 2, name);
    if (r.index < 0) throw std::runtime_error("no root entry " + name);
    // Directory records carry dirDirID at 6, file records filFlNum at 20.
    return img[r.data] == 1 ? be32(img, r.data + 6) : be32(img, r.data + 20);
}

bool one_line(const std::string& err) {
    if (err.find("Sanitizer") != std::string::npos ||
        err.find("runtime error") != std::string::npos)
        return false;
    // The first newline must also be the last character. The test for empty is needed because
    // size() - 1 would wrap to npos, which is also what find returns.
    return !err.empty() && err.find('\n') == err.size() - 1;
}

std::string describe(const std::string& name, const std::vector<std::string>& args,
                     const qtest::RunResult& r) {
    std::string line = name;
    for (const auto& a : args) line += " " + a;
    return line + "\n  status " + std::to_string(r.status) + "\n  stdout: " + r.out.substr(0, 400) +
           "\n  stderr: " + r.err.substr(0, 2000);
}

std::string pattern_bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    // Adding 1 gives seed 0 a nonzero start; a xorshift state of 0 would yield nothing but zeros.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

bool have_strace() {
    return system("strace -V >/dev/null 2>&1") == 0;
}

int run_traced(const qtest::Session& s, const std::vector<std::string>& strace_opts,
               const std::string& name, const std::vector<std::string>& args,
               const std::vector<std::string>& extra_env) {
    std::vector<std::string> argv{"strace", "-qq"};
    argv.insert(argv.end(), strace_opts.begin(), strace_opts.end());
    argv.push_back(qtest::build_dir() + "/" + name);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"HOME=" + s.home()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    for (const char* keep : {"PATH", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        std::string prefix = std::string(keep) + "=";
        bool given = false;
        // A variable given in extra_env suppresses ours, so the child never sees two values for
        // one of these names.
        for (const std::string& e : extra_env) given = given || e.rfind(prefix, 0) == 0;
        if (const char* v = getenv(keep); v && !given) env.push_back(prefix + v);
    }
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        int out = open((s.dir() + "/traced.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, 0);
        // Both streams share one open file and its offset, so neither overwrites the other's text.
        dup2(out, 1);
        dup2(out, 2);
        if (chdir(s.dir().c_str()) != 0) _exit(126);
        execvpe("strace", av.data(), ev.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int count_calls(const qtest::Session& s, const std::string& syscall, const std::string& name,
                const std::vector<std::string>& args, const std::vector<std::string>& env,
                const std::vector<std::string>& filter) {
    std::string log = s.file("strace.log");
    std::vector<std::string> opts{"-o", log, "-e", "trace=" + syscall};
    opts.insert(opts.end(), filter.begin(), filter.end());
    run_traced(s, opts, name, args, env);
    std::string text = qtest::read_file(log);
    int n = 0;
    // A match counts only at the start of a log line, which leaves out the same text inside a
    // longer call name or a printed buffer.
    for (size_t at = 0; (at = text.find(syscall + "(", at)) != std::string::npos;
         at += syscall.size())
        if (at == 0 || text[at - 1] == '\n') n++;
    return n;
}

bool whole_journal(const std::string& bytes) {
    if (bytes.size() < 1536 || bytes.compare(0, 8, "QVJRNL02") != 0) return false;
    uint64_t runs = be32(bytes, 8), blocks = be32(bytes, 12), direct = be32(bytes, 32);
    // The table is rounded up to whole 512-byte blocks. With 3 runs, 2 direct and 10 blocks, 76
    // bytes become 512 and the whole must be 1536 + 512 + 5120 = 7168. The 64-bit sums cannot
    // wrap, whatever the fields hold.
    uint64_t table = (runs * 12 + direct * 20 + 511) / 512 * 512;
    return bytes.size() == 1536 + table + blocks * 512;
}

}  // namespace robust

}  // namespace quivane
