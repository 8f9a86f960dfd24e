// The daemon killed at every write of the medium and of its journal
// (strace's inject, every one, not a sample), or meeting a write that
// fails there: the next mount finds a whole volume, which both checkers
// accept, as the workload left it at one of its commits. Each step of the
// workload ends in an fsync, which commits it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "fuse/fuse_mount.h"
#include "hfs/library.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/library_session.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

// The workload's first `steps` steps on the mount given, each committed.
constexpr const char* WORKLOAD = R"(
import os, sys
os.chdir(sys.argv[1])
def sync(p):
    fd = os.open(p, os.O_RDONLY); os.fsync(fd); os.close(fd)
def write(p, data):
    with open(p, "wb") as f: f.write(data)
steps = [
    lambda: (write("a", b"x" * 3000), sync("a")),
    lambda: (os.mkdir("d"), sync("d")),
    lambda: (os.rename("a", "d/a"), sync("d")),
    lambda: (os.setxattr("d/a", "user.com.apple.ResourceFork", b"r" * 1500), sync("d/a")),
    lambda: (write("d/b", b"y" * 700), os.replace("d/b", "d/a"), sync("d")),
    lambda: (os.unlink("d/a"), os.rename("d", "e"), sync("."))
]
for step in steps[:int(sys.argv[2])]: step()
)";
constexpr int STEPS = 6;

std::string fork_bytes(Volume* vol, const std::string& path, int fork) {
    Result<File*> f = vl_open(vol, path.c_str());
    if (!f.ok()) return "<unreadable>";
    std::string data;
    if (vl_setfork(*f, fork).ok()) {
        char buf[8192];
        Result<long> n = 0L;
        while ((n = vl_read(*f, buf, sizeof buf)).ok() && *n > 0)
            data.append(buf, static_cast<size_t>(*n));
    }
    static_cast<void>(vl_close(*f));
    return data;
}

void walk(Volume* vol, const std::string& dir, std::set<std::string>& lines) {
    Result<Dir*> d = vl_opendir(vol, dir.c_str());
    if (!d.ok()) {
        lines.insert(dir + " <unlistable>");
        return;
    }
    std::vector<DirEntry> ents;
    DirEntry ent;
    for (Result<bool> more = vl_readdir(*d, &ent); more.ok() && *more; more = vl_readdir(*d, &ent))
        ents.push_back(ent);
    vl_closedir(*d);
    for (const DirEntry& e : ents) {
        std::string path = dir + (dir == ":" ? "" : ":") + e.name;
        if (e.flags & ENTRY_DIRECTORY) {
            lines.insert(path + " folder of " + std::to_string(e.valence));
            walk(vol, path, lines);
        } else {
            lines.insert(path + " " + fork_bytes(vol, path, 0) + " " + fork_bytes(vol, path, 1));
        }
    }
}

// The volume's entries and forks, as lines.
std::string model_of(const std::string& image) {
    Result<Volume*> vol = vl_mount(qtest::library_session(), image.c_str(), 0, MOUNT_READONLY);
    if (!vol.ok()) return "<unmountable>";
    std::set<std::string> lines;
    walk(*vol, ":", lines);
    static_cast<void>(vl_umount(*vol));
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

class DaemonSweep : public ::testing::Test {
   protected:
    void SetUp() override {
        if (std::string why = qtest::fuse_skip_reason(); !why.empty()) GTEST_SKIP() << why;
        if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
        image = qtest::format_volume(s, "Sweep", "disk.img", 4000);
        journal = image + "-journal";
        point = s.file("mnt");
        qtest::write_file(s.file("workload.py"), WORKLOAD);
        before = qtest::read_file(image);
        for (int steps = 0; steps <= STEPS; steps++) {
            restore();
            run(steps, {});
            states.insert(model_of(image));
        }
        ASSERT_EQ(states.size(), size_t{STEPS + 1}) << "a step changed nothing";
    }

    void restore() const {
        qtest::write_file(image, before);
        unlink(journal.c_str());
    }

    // The workload's steps on a mount by the daemon run under prefix: the
    // daemon's exit status.
    int run(int steps, const std::vector<std::string>& prefix) {
        qtest::FuseMount m(image, point, {}, prefix);
        if (!m.mounted()) return m.wait();
        workload_failed =
            qtest::shell(s.dir(), "/usr/bin/python3 workload.py mnt " + std::to_string(steps))
                .status != 0;
        int status = m.unmount();
        log = m.log();
        return status;
    }

    // The writes of the medium and the journal a whole run makes.
    int count_writes() {
        restore();
        std::string trace = s.file("strace.log");
        run(STEPS, {"strace", "-o", trace, "-e", "trace=pwrite64"});
        std::string text = qtest::read_file(trace);
        int calls = 0;
        for (size_t at = 0; (at = text.find("pwrite64(", at)) != std::string::npos; at++) calls++;
        return calls;
    }

    // The next mount finishes or drops what the daemon left: a whole
    // volume, at one of the workload's commits.
    void expect_whole_after_next_mount() const {
        Result<Volume*> vol = vl_mount(qtest::library_session(), image.c_str(), 0, MOUNT_READWRITE);
        ASSERT_TRUE(vol.ok()) << vol.status().located_message();
        ASSERT_TRUE(vl_umount(*vol).ok());
        ASSERT_VOLUME_CONSISTENT(image);
        std::string model = model_of(image);
        ASSERT_TRUE(states.count(model)) << "at none of the workload's commits:\n" << model;
    }

    qtest::Session s;
    std::string image, journal, point, before, log;
    bool workload_failed = false;
    std::set<std::string> states;
};

TEST_F(DaemonSweep, AKillAtEveryWriteLeavesAWholeVolume) {
    int calls = count_writes();
    ASSERT_GT(calls, STEPS);
    for (int n = 1; n <= calls; n++) {
        SCOPED_TRACE("killed at write " + std::to_string(n) + " of " + std::to_string(calls));
        restore();
        int status = run(STEPS, {"strace", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                                 "inject=pwrite64:signal=KILL:when=" + std::to_string(n)});
        EXPECT_EQ(status, 128 + SIGKILL);
        ASSERT_NO_FATAL_FAILURE(expect_whole_after_next_mount());
    }
}

TEST_F(DaemonSweep, AFailedWriteAnywhereLeavesAWholeVolume) {
    int calls = count_writes();
    for (int n = 1; n <= calls; n++) {
        SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(calls) + " failed");
        restore();
        run(STEPS, {"strace", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                    "inject=pwrite64:error=EIO:when=" + std::to_string(n)});
        // A failure the workload met is told by the daemon too (one the
        // library gets past, writing block by block, is none).
        if (workload_failed) {
            EXPECT_NE(log.find("error writing"), std::string::npos) << log;
        }
        ASSERT_NO_FATAL_FAILURE(expect_whole_after_next_mount());
    }
}

}  // namespace

}  // namespace quivane
