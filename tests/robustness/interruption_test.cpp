// Interruption: SIGINT, SIGTERM and SIGHUP during a long command stop it at
// the next safe point with one line, the volume released cleanly and the
// state file kept, and the run then ends by that signal; SIGKILL at sampled
// moments of long commands leaves a volume that the next read-write mount
// repairs, with every file the command did not target intact.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "robust_support.h"
#include "support/apple_checker.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/library_session.h"
#include "support/outcome.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

struct SignalCase {
    const char* name;
    int sig;
};

const SignalCase kSignals[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};

std::string signal_name(const ::testing::TestParamInfo<SignalCase>& p) {
    return p.param.name;
}

// Opens a FIFO for writing once its reader has it open: the descriptor, or
// -1 when no reader came within the time.
int open_writer(const std::string& fifo) {
    for (int i = 0; i < 20000; i++) {
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        usleep(1000);
    }
    return -1;
}

void write_all(int fd, const std::string& data) {
    for (size_t done = 0; done < data.size();) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) return;  // the reader stopped
        done += static_cast<size_t>(n);
    }
}

// Reads up to limit bytes (all of it with limit 0) until end of file.
size_t read_some(int fd, size_t limit) {
    size_t total = 0;
    char buf[65536];
    while (limit == 0 || total < limit) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
    return total;
}

// A fresh volume of blocks, current in the session, with one file that no
// interrupted command may touch.
std::string volume_with_keeper(const qtest::Session& s, uint32_t blocks) {
    std::string image = qtest::format_volume(s, "Int", "disk.img", blocks);
    qtest::hfs_make_file(image, ":Keep", robust::pattern_bytes(5000, 7));
    return image;
}

void expect_released_cleanly(const qtest::Session& s, const std::string& image,
                             const std::string& state) {
    EXPECT_VOLUME_CONSISTENT(image);
    EXPECT_EQ(robust::hfs_read(image, ":Keep"), robust::pattern_bytes(5000, 7));
    EXPECT_EQ(qtest::state_file(s), state);
}

class SignalDuringCopy : public ::testing::TestWithParam<SignalCase> {
   protected:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

// The copy reads its source from a FIFO, so the signal lands while the copy
// is under way, whatever the speed of the build.
TEST_P(SignalDuringCopy, CopyInStopsBetweenBuffers) {
    qtest::Session s;
    std::string image = volume_with_keeper(s, 8192);
    std::string state = qtest::state_file(s);
    ASSERT_EQ(mkfifo(s.file("feed").c_str(), 0600), 0);
    robust::Child c = robust::start(s, "qcopy", {"-r", "feed", ":Fed"});
    int fd = open_writer(s.file("feed"));
    ASSERT_GE(fd, 0);
    write_all(fd, robust::pattern_bytes(512 * 1024, 1));
    robust::send(c, GetParam().sig);
    write_all(fd, robust::pattern_bytes(1024 * 1024, 2));
    close(fd);
    qtest::RunResult r = robust::finish(c);
    EXPECT_EQ(r.status, 128 + GetParam().sig) << r.err;
    EXPECT_EQ(r.err, "qcopy: interrupted\n");
    expect_released_cleanly(s, image, state);
}

TEST_P(SignalDuringCopy, CopyOutStopsBetweenBuffers) {
    qtest::Session s;
    std::string image = volume_with_keeper(s, 8192);
    constexpr size_t kSize = 3 * 1024 * 1024;
    qtest::hfs_make_file(image, ":Big", robust::pattern_bytes(kSize, 3));
    std::string before = qtest::read_file(image);
    std::string state = qtest::state_file(s);
    ASSERT_EQ(mkfifo(s.file("drain").c_str(), 0600), 0);
    int fd = open(s.file("drain").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    robust::Child c = robust::start(s, "qcopy", {"-r", ":Big", "drain"});
    size_t got = read_some(fd, 256 * 1024);
    robust::send(c, GetParam().sig);
    got += read_some(fd, 0);
    close(fd);
    qtest::RunResult r = robust::finish(c);
    EXPECT_EQ(r.status, 128 + GetParam().sig) << r.err;
    EXPECT_EQ(r.err, "qcopy: interrupted\n");
    EXPECT_LT(got, kSize);
    EXPECT_TRUE(qtest::read_file(image) == before) << "copying out changed the image";
    expect_released_cleanly(s, image, state);
}

// A BinHex source without its header: endless lines (yes | qcopy -b - :)
// and lines that stop coming without an end. The search ends at the signal.
TEST_P(SignalDuringCopy, BinHexHeaderSearchStops) {
    for (bool endless : {true, false}) {
        SCOPED_TRACE(endless ? "endless input" : "input that waits");
        qtest::Session s;
        std::string image = volume_with_keeper(s, 8192);
        std::string before = qtest::read_file(image);
        std::string state = qtest::state_file(s);
        ASSERT_EQ(mkfifo(s.file("feed").c_str(), 0600), 0);
        robust::Child c = robust::start(s, "qcopy", {"-b", "feed", ":"});
        int fd = open_writer(s.file("feed"));
        ASSERT_GE(fd, 0);
        std::string lines;
        for (int i = 0; i < 4096; i++) lines += "y\n";
        write_all(fd, lines);
        std::thread feeder;
        if (endless) {
            feeder = std::thread([fd, &lines] {
                while (write(fd, lines.data(), lines.size()) > 0) {
                }
            });
        }
        usleep(100000);
        robust::send(c, GetParam().sig);
        qtest::RunResult r = robust::finish(c, 10);
        if (endless) feeder.join();  // its writes fail once the reader is gone
        close(fd);
        EXPECT_EQ(r.status, 128 + GetParam().sig) << r.err;
        EXPECT_EQ(r.err, "qcopy: interrupted\n");
        EXPECT_TRUE(qtest::read_file(image) == before);
        expect_released_cleanly(s, image, state);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringCopy, ::testing::ValuesIn(kSignals), signal_name);

// A volume with many entries: :Dir holds directories D00.. each with files.
std::string many_entries(const qtest::Session& s, int dirs, int files_per_dir) {
    std::string image = volume_with_keeper(s, 8192);
    Volume* vol =
        qtest::or_null(vl_mount(qtest::library_session(), image.c_str(), 0, MOUNT_READWRITE));
    if (!vol) throw std::runtime_error("cannot mount");
    static_cast<void>(vl_mkdir(vol, ":Dir"));
    for (int d = 0; d < dirs; d++) {
        std::string dir = ":Dir:D" + std::to_string(100 + d);
        static_cast<void>(vl_mkdir(vol, dir.c_str()));
        for (int f = 0; f < files_per_dir; f++)
            static_cast<void>(
                vl_create(vol, (dir + ":F" + std::to_string(100 + f)).c_str(), "TEXT", "ttxt"));
    }
    if (!vl_umount(vol).ok()) throw std::runtime_error("cannot unmount");
    return image;
}

// Operands for the changing loops: each directory's own operand, then a
// few that fail and print a line each, so that a small stderr pipe fills and
// holds the command in the middle of its loop.
std::vector<std::string> interleaved(const std::string& op, const std::string& suffix, int dirs) {
    std::vector<std::string> args;
    for (int d = 0; d < dirs; d++) {
        args.push_back(":Dir:D" + std::to_string(100 + d) + suffix);
        for (int k = 0; k < 3; k++) args.push_back(":Missing:" + op + std::to_string(d * 3 + k));
    }
    return args;
}

// Waits until the pipe holds nearly a page: the child then blocks writing.
bool wait_until_full(const robust::Child& c, int fd) {
    for (int i = 0; i < 30000; i++) {
        int avail = 0;
        ioctl(fd, FIONREAD, &avail);
        if (avail >= 3000) return true;
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == c.pid)
            return false;
        usleep(1000);
    }
    return false;
}

struct LoopCase {
    const char* name;
    std::vector<std::string> args;  // after the operation
    bool blocks_on_stdout;          // else on stderr
    const char* untouched;          // a path the stopped loop never reached
    bool exists;                    // whether that path exists untouched
};

class SignalDuringLoop : public ::testing::TestWithParam<SignalCase> {};

// The listing walk and the operand loops, held on a full pipe while the
// signal arrives: each stops at its next directory or operand.
TEST_P(SignalDuringLoop, CommandStopsAtTheNextOperand) {
    constexpr int kDirs = 60;
    const LoopCase cases[] = {
        {"qls", {"-lR", ":Dir"}, true, nullptr, false},
        {"qdel", interleaved("del", ":*", kDirs), false, ":Dir:D159:F100", true},
        {"qmkdir", interleaved("mkdir", ":New", kDirs), false, ":Dir:D159:New", false},
    };
    for (const LoopCase& lc : cases) {
        SCOPED_TRACE(lc.name);
        qtest::Session s;
        std::string image = many_entries(s, kDirs, 16);
        std::string state = qtest::state_file(s);
        robust::SmallPipe pipe;
        robust::StartOptions opts;
        (lc.blocks_on_stdout ? opts.out_fd : opts.err_fd) = pipe.write_fd;
        robust::Child c = robust::start(s, lc.name, lc.args, opts);
        pipe.close_writer();
        bool held = wait_until_full(c, pipe.read_fd);
        robust::send(c, GetParam().sig);
        std::string piped = pipe.drain();
        qtest::RunResult r = robust::finish(c);
        ASSERT_TRUE(held) << robust::describe(lc.name, lc.args, r);
        EXPECT_EQ(r.status, 128 + GetParam().sig);
        std::string err = lc.blocks_on_stdout ? r.err : piped;
        std::string last = std::string(lc.name) + ": interrupted\n";
        ASSERT_GE(err.size(), last.size());
        EXPECT_EQ(err.substr(err.size() - last.size()), last);
        if (lc.blocks_on_stdout) {
            EXPECT_EQ(piped.find(":Dir:D159:"), std::string::npos) << "the walk went on to the end";
        } else {
            EXPECT_EQ(err.find("D159"), std::string::npos);
            EXPECT_EQ(qtest::hfs_exists(image, lc.untouched), lc.exists) << lc.untouched;
        }
        expect_released_cleanly(s, image, state);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringLoop, ::testing::ValuesIn(kSignals), signal_name);

}  // namespace

namespace {

// ---- SIGKILL -------------------------------------------------------------

constexpr size_t kSourceSize = 1024 * 1024;
constexpr size_t kCopyInSize = 2 * 1024 * 1024;
constexpr int kKillPoints = 10;

// The volume every kill starts from, made once: Keep, a large Src and a
// tree of 60 directories of 16 files each, three of them with data.
struct KillBase {
    std::string image;  // bytes
    std::string state;  // hfs.cfg naming it, with the image path as IMAGE
};

const KillBase& kill_base() {
    static const KillBase b = [] {
        KillBase k;
        qtest::Session s;
        std::string image = many_entries(s, 60, 16);
        qtest::hfs_make_file(image, ":Src", robust::pattern_bytes(kSourceSize, 4));
        for (int d : {100, 130, 159})
            qtest::hfs_make_file(image, ":Dir:D" + std::to_string(d) + ":Data",
                                 robust::pattern_bytes(7000, d));
        k.image = qtest::read_file(image);
        k.state = qtest::state_file(s);
        size_t at = k.state.find(image);
        k.state.replace(at, image.size(), "IMAGE");
        return k;
    }();
    return b;
}

std::string prepare_kill(const qtest::Session& s) {
    const KillBase& b = kill_base();
    std::string image = s.file("disk.img");
    qtest::write_file(image, b.image);
    std::string state = b.state;
    state.replace(state.find("IMAGE"), 5, image);
    qtest::write_file(s.home() + "/hfs.cfg", state);
    qtest::write_file(s.file("in.bin"), robust::pattern_bytes(kCopyInSize, 5));
    return image;
}

double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

struct KillCase {
    const char* name;
    std::vector<std::string> args;  // operation first
    bool changes;                   // false: the image must stay as it was
    bool touches_data_dirs;         // the command may change :Dir:D1xx:Data
    long before_write_out;          // bytes the run writes before its final write-out
};

// Before its final write-out a run writes only the MDB that marks the
// volume in use, and a copy in also the file's data, in whole-block runs.
const KillCase kKillCases[] = {
    {"qcopy_in", {"qcopy", "-r", "in.bin", ":Big"}, true, false, 512 + long{kCopyInSize}},
    {"qcopy_out", {"qcopy", "-r", ":Src", "out.bin"}, false, false, 0},
    {"qrename", {"qrename", ":Dir:D1[0-4]*", ":Dir:D159"}, true, true, 512},
    {"qdel", {"qdel", ":Dir:*:F1*"}, true, false, 512},
    {"qmkdir",
     {"qmkdir", ":Dir:D1*:N1", ":Dir:D1*:N2", ":Dir:D1*:N3", ":Dir:D1*:N4"},
     true,
     false,
     512},
};

class KillDuring : public ::testing::TestWithParam<KillCase> {};

// Kills the command at evenly spread moments of its normal run time; after
// each kill a read-write mount (qvol) repairs, our checker finds no error
// (leaks allowed), Apple's finds nothing at all, and the files the command
// did not target are intact.
TEST_P(KillDuring, NextMountRepairsAndNothingElseIsLost) {
    const KillCase& kc = GetParam();
    std::vector<std::string> args(kc.args.begin() + 1, kc.args.end());
    double full;
    {
        qtest::Session s;
        prepare_kill(s);
        double t0 = now_ms();
        robust::Child c = robust::start(s, kc.args[0], args);
        qtest::RunResult r = robust::finish(c);
        full = now_ms() - t0;
        ASSERT_EQ(r.status, 0) << robust::describe(kc.args[0], args, r);
    }
    for (int k = 1; k <= kKillPoints; k++) {
        double at = full * k / (kKillPoints + 1);
        SCOPED_TRACE("killed after " + std::to_string(at) + " of " + std::to_string(full) + " ms");
        qtest::Session s;
        std::string image = prepare_kill(s);
        double t0 = now_ms();
        robust::Child c = robust::start(s, kc.args[0], args);
        while (now_ms() - t0 < at) usleep(200);
        kill(c.pid, SIGSTOP);
        long written = robust::written_bytes(c);
        robust::send(c, SIGKILL);
        robust::finish(c);
        if (!kc.changes) {
            EXPECT_TRUE(qtest::read_file(image) == kill_base().image)
                << "a reading command changed the image";
            continue;
        }
        // The next read-write mount repairs what the killed run left.
        qtest::RunResult r = s.run("qmount", {image});
        if (written > kc.before_write_out) {
            // Killed inside the final write-out: without a journal the trees
            // may be half written, so only a clean refusal is required.
            EXPECT_TRUE(r.status == 0 || (r.status == 1 && robust::one_line(r.err))) << r.err;
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        qtest::CheckReport report = qtest::check_volume(image);
        EXPECT_TRUE(report.consistent()) << qtest::format_report(report);
        EXPECT_TRUE(qtest::apple_fsck_clean(image));
        EXPECT_EQ(robust::hfs_read(image, ":Keep"), robust::pattern_bytes(5000, 7));
        EXPECT_TRUE(robust::hfs_read(image, ":Src") == robust::pattern_bytes(kSourceSize, 4));
        if (!kc.touches_data_dirs) {
            for (int d : {100, 130, 159}) {
                EXPECT_TRUE(robust::hfs_read(image, ":Dir:D" + std::to_string(d) + ":Data") ==
                            robust::pattern_bytes(7000, d));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, KillDuring, ::testing::ValuesIn(kKillCases),
                         [](const ::testing::TestParamInfo<KillCase>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace

}  // namespace quivane
