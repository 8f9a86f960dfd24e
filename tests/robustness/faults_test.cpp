// Faults from outside: the volume fills in the middle of a copy of several
// files, the host refuses to take a file copied out, and the image file is
// read-only. Each gives a clear error and loses nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/copy_fixtures.h"
#include "hfs/volume/volume.h"
#include "robust_support.h"
#include "support/apple_checker.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/library_session.h"
#include "support/outcome.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

std::string lines_with(const std::string& text, const std::string& word) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.find(word) != std::string::npos) out += line + "\n";
        start = end + 1;
    }
    return out;
}

TEST(Faults, VolumeFillsDuringACopyOfSeveralFiles) {
    qtest::Session s;
    std::string image = qtest::format_volume(s, "Small", "disk.img", 1600);  // 800K
    qtest::hfs_make_file(image, ":Old", robust::pattern_bytes(60000, 1));
    qtest::hfs_make_dir(image, ":Dir");
    qtest::hfs_make_file(image, ":Dir:Older", robust::pattern_bytes(30000, 2));
    const size_t sizes[] = {100000, 200000, 900000, 20000};
    std::vector<std::string> args{"-r"};
    for (size_t i = 0; i < 4; i++) {
        std::string name = "h" + std::to_string(i);
        qtest::write_file(s.file(name),
                          robust::pattern_bytes(sizes[i], 10 + static_cast<unsigned>(i)));
        args.push_back(name);
    }
    args.push_back(":");
    qtest::RunResult r = s.run("qcopy", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(lines_with(r.err, "\"h2\"").find("volume full"), std::string::npos) << r.err;
    EXPECT_EQ(lines_with(r.err, "\"h0\"") + lines_with(r.err, "\"h1\""), "") << r.err;
    EXPECT_EQ(robust::hfs_read(image, ":Old"), robust::pattern_bytes(60000, 1));
    EXPECT_EQ(robust::hfs_read(image, ":Dir:Older"), robust::pattern_bytes(30000, 2));
    EXPECT_TRUE(robust::hfs_read(image, ":h0") == robust::pattern_bytes(sizes[0], 10));
    EXPECT_TRUE(robust::hfs_read(image, ":h1") == robust::pattern_bytes(sizes[1], 11));
    // The copies after the failing one are still tried; whatever they made
    // is whole.
    if (lines_with(r.err, "\"h3\"").empty()) {
        EXPECT_TRUE(robust::hfs_read(image, ":h3") == robust::pattern_bytes(sizes[3], 13));
    }
    EXPECT_VOLUME_CONSISTENT(image);
}

// A copy that runs out of room, in each conversion that writes to the
// volume: one "volume full" line, the other files intact, and the volume
// whole for both checkers with whatever the partial file took.
TEST(Faults, CopyRunsOutOfRoomInEveryConversion) {
    copyfx::MacFile big{"Big", robust::pattern_bytes(500000, 5), robust::pattern_bytes(400000, 6)};
    const struct {
        const char* mode;
        std::string host;
    } rows[] = {
        {"-r", robust::pattern_bytes(900000, 7)},
        {"-t", std::string(900000, 'a')},
        {"-m", copyfx::macbinary(big)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        qtest::Session s;
        std::string image = qtest::format_volume(s, "Small", "disk.img", 1600);
        qtest::hfs_make_file(image, ":Keep", robust::pattern_bytes(100000, 1));
        qtest::write_file(s.file("big.in"), row.host);
        qtest::RunResult r = s.run("qcopy", {row.mode, "big.in", ":Big"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(robust::one_line(r.err)) << r.err;
        EXPECT_NE(r.err.find("volume full"), std::string::npos) << r.err;
        EXPECT_TRUE(robust::hfs_read(image, ":Keep") == robust::pattern_bytes(100000, 1));
        EXPECT_VOLUME_CONSISTENT(image);
    }
}

// A file-size limit makes the host refuse the copy part way; every format
// reports it in one line and the volume is untouched.
TEST(Faults, HostRefusesAFileCopiedOut) {
    qtest::Session s;
    std::string image = qtest::format_volume(s);
    qtest::hfs_make_file(image, ":Big", robust::pattern_bytes(300000, 3));
    std::string before = qtest::read_file(image);
    for (const char* mode : {"-r", "-m", "-b", "-t"}) {
        SCOPED_TRACE(mode);
        qtest::RunOptions opts;
        opts.file_size_limit = 50000;
        std::string out = s.file(std::string("out") + mode);
        qtest::RunResult r = s.run("qcopy", {mode, ":Big", out}, opts);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(robust::one_line(r.err)) << r.err;
        EXPECT_NE(r.err.find("\":Big\""), std::string::npos) << r.err;
        EXPECT_TRUE(qtest::read_file(image) == before);
    }
    EXPECT_VOLUME_CONSISTENT(image);
}

struct ReadOnlyCase {
    std::vector<std::string> args;  // operation first
    bool changes;
};

// The image file cannot be opened for writing (as root the child runs as
// an unprivileged user for this): changing commands fail with the
// read-only text and change nothing, reading commands work.
TEST(Faults, ReadOnlyImageFile) {
    qtest::Session s;
    std::string image = qtest::format_volume(s, "Locked");
    qtest::hfs_make_file(image, ":A", robust::pattern_bytes(4000, 4));
    qtest::hfs_make_dir(image, ":Dir");
    qtest::write_file(s.file("host.txt"), "text\n");
    ASSERT_EQ(mkdir(s.file("out").c_str(), 0777), 0);
    for (const std::string& p : {s.dir(), s.home(), s.file("out")}) chmod(p.c_str(), 0777);
    chmod((s.home() + "/hfs.cfg").c_str(), 0666);
    chmod(s.file("host.txt").c_str(), 0644);
    chmod(image.c_str(), 0444);
    std::string before = qtest::read_file(image);
    const ReadOnlyCase cases[] = {
        {{"qmkdir", ":New"}, true},
        {{"qdel", ":A"}, true},
        {{"qrmdir", ":Dir"}, true},
        {{"qrename", ":A", ":B"}, true},
        {{"qattrib", "-t", "XXXX", ":A"}, true},
        {{"qcopy", "-r", "host.txt", ":"}, true},
        {{"qls", "-l"}, false},
        {{"qcopy", "-r", ":A", "out"}, false},
        {{"qcd", ":Dir"}, false},
        {{"qcd", ":"}, false},
        {{"qvol"}, false},
    };
    for (const ReadOnlyCase& rc : cases) {
        std::vector<std::string> args(rc.args.begin() + 1, rc.args.end());
        SCOPED_TRACE(robust::describe(rc.args[0], args, {}));
        robust::StartOptions opts;
        opts.as_nobody = true;
        robust::Child c = robust::start(s, rc.args[0], args, opts);
        qtest::RunResult r = robust::finish(c);
        if (rc.changes) {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_TRUE(robust::one_line(r.err)) << r.err;
            EXPECT_NE(r.err.find("read-only"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
        }
        EXPECT_TRUE(qtest::read_file(image) == before);
    }
    EXPECT_EQ(qtest::read_file(s.file("out/A")), robust::pattern_bytes(4000, 4));
}

// The image may be written but its directory takes no new file (as root
// the child runs as an unprivileged user for this): its journal is kept in
// the user's state directory instead, made private to the user. Where none
// can be made there either, changing commands are refused with a clear line
// and change nothing; reading commands work.
TEST(Faults, NoRoomForAJournalBesideTheImage) {
    qtest::Session s;
    ASSERT_EQ(mkdir(s.file("shut").c_str(), 0755), 0);
    std::string image = qtest::format_volume(s, "Shut", "shut/disk.img");
    qtest::hfs_make_file(image, ":A", robust::pattern_bytes(4000, 4));
    for (const std::string& p : {s.dir(), s.home()}) chmod(p.c_str(), 0777);
    chmod((s.home() + "/hfs.cfg").c_str(), 0666);
    chmod(image.c_str(), 0666);
    chmod(s.file("shut").c_str(), 0555);
    std::string before = qtest::read_file(image);
    qtest::RunOptions nowhere;
    nowhere.as_nobody = true;
    nowhere.env = {{"XDG_STATE_HOME", "/proc/no-state-here"}};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"qmkdir", ":New"}, std::vector<std::string>{"qdel", ":A"}}) {
        qtest::RunResult r = s.run(args[0], {args.begin() + 1, args.end()}, nowhere);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(robust::one_line(r.err)) << r.err;
        EXPECT_NE(r.err.find("cannot keep a journal beside the medium"), std::string::npos)
            << r.err;
    }
    qtest::RunResult r = s.run("qls", {}, nowhere);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "A\n");
    EXPECT_TRUE(qtest::read_file(image) == before);

    qtest::RunOptions home;
    home.as_nobody = true;
    r = s.run("qmkdir", {":New"}, home);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    struct stat st;
    std::string kept = s.home() + "/.local/state/quivane/journals";
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, getuid() == 0 ? 65534u : getuid());
    EXPECT_EQ(s.run("qls", {}, home).out, "A\nNew\n");
    chmod(s.file("shut").c_str(), 0755);
    EXPECT_FALSE(qtest::file_exists(image + "-journal"));
    EXPECT_VOLUME_CONSISTENT(image);
}

// What lies where a journal goes is never trusted: a link is not followed
// (its target is not made), a FIFO is not waited on, and a leftover
// journal that does not fit the volume as another program left it is set
// aside in one line, unused.
TEST(Faults, AJournalsPlaceIsNeverTrusted) {
    qtest::Session s;
    std::string image = qtest::format_volume(s, "Place", "disk.img");
    std::string journal = image + "-journal", target = s.file("elsewhere");
    ASSERT_EQ(symlink(target.c_str(), journal.c_str()), 0);
    qtest::write_file(s.file("f"), "data");
    qtest::RunResult r = s.run("qcopy", {"-r", "f", ":"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qcopy: " + image + ": \"" + journal +
                         "\" is a symbolic link, not a journal; remove it\n");
    EXPECT_FALSE(qtest::file_exists(target));
    unlink(journal.c_str());

    ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0);
    qtest::RunOptions quick;
    quick.timeout_seconds = 20;
    r = s.run("qls", {}, quick);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "qls: " + image + ": \"" + journal + "\" is a FIFO, not a journal; remove it\n");
    unlink(journal.c_str());

    qtest::write_file(journal, "not a journal");
    r = s.run("qls", {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "qls: " + image +
                         ": a file that is not a journal was found and set aside as \"" + journal +
                         ".unused\", unused; the volume is as the medium holds it (delete that "
                         "file once you no longer need it)\n");
    EXPECT_EQ(qtest::read_file(journal + ".unused"), "not a journal");
}

// A copy killed after its commit leaves its journal; then another writer
// changes the image: Apple's formatter writes a new volume over it, or an
// older copy of the image is put back. The next run sets the journal aside
// in one line and shows the volume as that writer left it, unchanged; a
// format goes ahead too.
TEST(Faults, ALeftoverJournalNeverLandsOnAnotherWritersVolume) {
    if (!robust::have_strace()) GTEST_SKIP() << "strace is not installed";
    struct Case {
        const char* label;
        bool needs_apple;
        std::string listing;  // of the volume the other writer left
    };
    for (const Case& c :
         {Case{"Apple's formatter", true, ""}, Case{"an older copy put back", false, "Keep\n"}}) {
        SCOPED_TRACE(c.label);
        if (c.needs_apple && qtest::apple_hfs_dir().empty()) continue;
        qtest::Session s;
        std::string image = qtest::format_volume(s, "Other", "disk.img");
        std::string journal = image + "-journal";
        qtest::hfs_make_file(image, ":Keep", robust::pattern_bytes(3000, 1));
        qtest::write_file(s.file("big"), robust::pattern_bytes(300000, 2));
        const std::string backup = qtest::read_file(image);
        for (int n = 1; !robust::whole_journal(qtest::read_file(journal)); n++) {
            ASSERT_LT(n, 100) << "no kill left a committed journal";
            qtest::write_file(image, backup);
            unlink(journal.c_str());
            std::string inject = "inject=pwrite64:signal=KILL:when=" + std::to_string(n);
            robust::run_traced(s, {"-o", "/dev/null", "-e", "trace=pwrite64", "-e", inject},
                               "qcopy", {"-r", "big", ":"});
        }
        if (c.needs_apple) {
            std::string cmd =
                "'" + qtest::apple_hfs_dir() + "/newfs_hfs' -h '" + image + "' >/dev/null";
            ASSERT_EQ(system(cmd.c_str()), 0);
        } else {
            qtest::write_file(image, backup);
        }
        const std::string other = qtest::read_file(image);
        qtest::RunResult r = s.run("qmount", {"disk.img"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(robust::one_line(r.err)) << r.err;
        EXPECT_NE(r.err.find("a journal made for the volume as it was before another program "
                             "changed it was found and set aside as \"disk.img-journal.unused\""),
                  std::string::npos)
            << r.err;
        r = s.run("qls", {});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.listing);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(qtest::read_file(image) == other) << "the journal was applied";
        EXPECT_VOLUME_CONSISTENT(image);
        EXPECT_TRUE(qtest::apple_fsck_clean(image));
        r = s.run("qformat", {"-l", "Fresh", "disk.img"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_VOLUME_CONSISTENT(image);
    }
}

// A device node keeps its journal in the user's state directory, not
// beside it where the host may hold it in memory only (a loop device
// stands in for a disk; root alone may attach one).
TEST(Faults, ADeviceNodeKeepsItsJournalInTheStateDirectory) {
    if (getuid() != 0) GTEST_SKIP() << "a loop device needs root";
    if (!robust::have_strace()) GTEST_SKIP() << "strace is not installed";
    qtest::Session s;
    std::string image = s.file("disk.img");
    qtest::make_blank_image(image, 4000);
    std::string device;
    if (FILE* p = popen(("losetup -f --show '" + image + "' 2>/dev/null").c_str(), "r")) {
        char line[256];
        if (fgets(line, sizeof line, p)) device = line;
        pclose(p);
    }
    if (!device.empty() && device.back() == '\n') device.pop_back();
    if (device.empty()) GTEST_SKIP() << "no loop device could be attached";
    struct Detach {
        std::string dev;
        ~Detach() { static_cast<void>(system(("losetup -d '" + dev + "'").c_str())); }
    } detach{device};
    ASSERT_EQ(s.run("qformat", {"-l", "Dev", device}).status, 0);
    qtest::write_file(s.file("f"), robust::pattern_bytes(100000, 3));
    std::string log = s.file("strace.log");
    robust::run_traced(s, {"-o", log, "-e", "trace=openat"}, "qcopy", {"-r", "f", ":"});
    std::string opens = qtest::read_file(log);
    EXPECT_NE(opens.find(s.home() + "/.local/state/quivane/journals/device-"), std::string::npos)
        << opens;
    EXPECT_EQ(opens.find(device + "-journal"), std::string::npos) << opens;
    EXPECT_EQ(s.run("qls", {}).out, "f\n");
    // The loop device writes through to the image file.
    EXPECT_VOLUME_CONSISTENT(image);
    EXPECT_TRUE(qtest::apple_fsck_clean(image));
}

// Host files name0..name(count-1) in dir of the session, with their contents.
std::vector<std::string> host_files(const qtest::Session& s, const std::string& dir, int count,
                                    unsigned seed) {
    mkdir(s.file(dir).c_str(), 0755);
    std::vector<std::string> paths;
    for (int i = 0; i < count; i++) {
        paths.push_back(dir + "/" + dir + std::to_string(i));
        size_t size = i == 0 ? 400000 : 700 + 37 * static_cast<size_t>(i);
        qtest::write_file(s.file(paths.back()),
                          robust::pattern_bytes(size, seed + static_cast<unsigned>(i)));
    }
    return paths;
}

}  // namespace

// Two runs that change one volume at the same time: the second waits for the
// first instead of writing its own trees and bitmap over the other's.
TEST(Faults, TwoRunsChangingOneVolumeAtOnceLoseNothing) {
    qtest::Session s;
    std::string image = qtest::format_volume(s, "Both", "disk.img", 8192);
    std::vector<std::string> a = host_files(s, "a", 150, 100);
    std::vector<std::string> b = host_files(s, "b", 150, 500);
    std::vector<std::string> args_a{"-r"}, args_b{"-r"};
    args_a.insert(args_a.end(), a.begin(), a.end());
    args_b.insert(args_b.end(), b.begin(), b.end());
    args_a.push_back(":");
    args_b.push_back(":");
    robust::Child ca = robust::start(s, "qcopy", args_a);
    robust::Child cb = robust::start(s, "qcopy", args_b);
    qtest::RunResult ra = robust::finish(ca), rb = robust::finish(cb);
    EXPECT_EQ(ra.status, 0) << ra.err;
    EXPECT_EQ(rb.status, 0) << rb.err;
    EXPECT_EQ(qtest::hfs_list(image).size(), a.size() + b.size());
    ASSERT_VOLUME_CONSISTENT(image);
    for (const auto* set : {&a, &b}) {
        for (const std::string& path : *set) {
            std::string name = path.substr(path.find('/') + 1);
            EXPECT_TRUE(robust::hfs_read(image, ":" + name) == qtest::read_file(s.file(path)))
                << name;
        }
    }
}

// A run that would change the volume waits while another run holds the
// medium's lock, says so once, and goes on once it is released; a reading
// run never waits.
TEST(Faults, ChangingRunWaitsForTheMediumLock) {
    qtest::Session s;
    std::string image = qtest::format_volume(s, "Held");
    int fd = open(image.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    // Held by another process: the checks below open the image here, and
    // closing any descriptor of a file drops the record locks a process has on it.
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        if (fcntl(fd, F_SETLK, &lock) != 0) _exit(1);
        pause();
        _exit(0);
    }
    close(fd);
    for (int i = 0; i < 200; i++) {  // until the holder has the lock
        int probe = open(image.c_str(), O_RDWR);
        struct flock test = lock;
        fcntl(probe, F_GETLK, &test);
        close(probe);
        if (test.l_type != F_UNLCK) break;
        usleep(10000);
    }
    robust::Child c = robust::start(s, "qmkdir", {":Waited"});
    qtest::RunResult reader = s.run("qls", {"-d", ":"});
    EXPECT_EQ(reader.status, 0) << reader.err;
    usleep(500000);
    EXPECT_FALSE(qtest::hfs_exists(image, ":Waited"));
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    qtest::RunResult r = robust::finish(c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "qmkdir: " + image + ": waiting for another run to release the medium\n");
    EXPECT_TRUE(qtest::hfs_exists(image, ":Waited"));
    EXPECT_VOLUME_CONSISTENT(image);
}

namespace {

// A child process that takes the lock and holds it until killed; returns
// once the lock is in place.
pid_t hold_lock(const std::string& image, int command, flock lock) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open(image.c_str(), O_RDWR);
        char ok = fd >= 0 && fcntl(fd, command, &lock) == 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char ok = 'n';
    if (read(ready[0], &ok, 1) != 1 || ok != 'y') {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        holder = -1;
    }
    close(ready[0]);
    return holder;
}

flock range(short type, off_t start, off_t length) {
    flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return lock;
}

}  // namespace

// Another program's lock anywhere on the image (an emulator's shared locks
// on bytes 100 and 201, a record lock on the rest) refuses writing at once;
// reading goes on.
TEST(Faults, AnotherProgramsLockRefusesWriting) {
    const struct {
        const char* what;
        int command;
        flock lock;
    } rows[] = {
        {"emulator's open file description locks", F_OFD_SETLK, range(F_RDLCK, 100, 1)},
        {"emulator's shared-permission locks", F_OFD_SETLK, range(F_RDLCK, 201, 1)},
        {"record lock on the rest of the file", F_SETLK, range(F_WRLCK, 4096, 0)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        qtest::Session s;
        std::string image = qtest::format_volume(s, "Held");
        std::string before = qtest::read_file(image);
        pid_t holder = hold_lock(image, row.command, row.lock);
        ASSERT_GT(holder, 0);
        qtest::RunResult r = s.run("qmkdir", {":Refused"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "qmkdir: " + image +
                      ": medium locked for writing by another program (Device or resource busy)\n");
        EXPECT_EQ(s.run("qls", {"-d", ":"}).status, 0);
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        EXPECT_TRUE(qtest::read_file(image) == before);
    }
}

// The lock of a writing run survives the closing of another descriptor of
// the image in that run (the image copied onto itself as a source).
TEST(Faults, TheWriteLockSurvivesClosingAnotherDescriptor) {
    qtest::Session s;
    std::string image = qtest::format_volume(s, "Held");
    Volume* vol =
        qtest::or_null(vl_mount(qtest::library_session(), image.c_str(), 0, MOUNT_READWRITE));
    ASSERT_NE(vol, nullptr);
    close(open(image.c_str(), O_RDONLY));
    // Seen from another process, byte 0 is still locked for writing.
    pid_t probe = fork();
    if (probe == 0) {
        int fd = open(image.c_str(), O_RDWR);
        flock test = range(F_WRLCK, 0, 1);
        _exit(fd >= 0 && fcntl(fd, F_GETLK, &test) == 0 && test.l_type != F_UNLCK ? 0 : 1);
    }
    int status = -1;
    waitpid(probe, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lock was dropped";
    EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    EXPECT_VOLUME_CONSISTENT(image);
}

// Two partitions of one medium mounted for writing in one run share its
// lock instead of waiting for each other.
TEST(Faults, TwoPartitionsOfOneMediumShareTheLock) {
    qtest::Session s;
    std::string image = s.file("two.img");
    qtest::make_partitioned_image(image, {{"Apple_HFS", 1600, ""}, {"Apple_HFS", 1600, ""}});
    ASSERT_EQ(qtest::outcome(vl_format(qtest::library_session(), image.c_str(), 1, "One")), "ok");
    ASSERT_EQ(qtest::outcome(vl_format(qtest::library_session(), image.c_str(), 2, "Two")), "ok");
    Volume* one =
        qtest::or_null(vl_mount(qtest::library_session(), image.c_str(), 1, MOUNT_READWRITE));
    ASSERT_NE(one, nullptr);
    Result<Volume*> mounted = vl_mount(qtest::library_session(), image.c_str(), 2, MOUNT_READWRITE);
    ASSERT_EQ(qtest::outcome(mounted.status()), "ok");
    Volume* two = *mounted;
    EXPECT_EQ(qtest::outcome(vl_mkdir(two, "Two:Dir")), "ok");
    EXPECT_EQ(qtest::outcome(vl_umount(one)), "ok");
    EXPECT_EQ(qtest::outcome(vl_mkdir(two, "Two:Later")), "ok");
    EXPECT_EQ(qtest::outcome(vl_umount(two)), "ok");
    EXPECT_VOLUME_CONSISTENT(image, 2);
}

// A clean volume whose bitmap marks a file's blocks free (and counts them
// free): the next run that allocates marks them in use again and says so,
// and the old file keeps its bytes.
TEST(Faults, BlocksOfAFileMarkedFreeAreTakenBackBeforeAllocating) {
    qtest::Session s;
    std::string image = qtest::format_volume(s, "Damaged", "disk.img", 1600);
    qtest::hfs_make_file(image, ":Old", robust::pattern_bytes(20000, 1));
    Volume* vol =
        qtest::or_null(vl_mount(qtest::library_session(), image.c_str(), 0, MOUNT_READONLY));
    ASSERT_NE(vol, nullptr);
    File* f = qtest::or_null(vl_open(vol, ":Old"));
    ASSERT_NE(f, nullptr);
    const ExtDescriptor run = f->cat.file.filExtRec[0];
    const uint32_t bitmap_at = vol->mdb.drVBMSt * 512u;
    static_cast<void>(vl_close(f));
    static_cast<void>(vl_umount(vol));
    std::string bytes = qtest::read_file(image);
    for (uint32_t n = run.xdrStABN; n < run.xdrStABN + run.xdrNumABlks; n++)
        bytes[bitmap_at + n / 8] = static_cast<char>(bytes[bitmap_at + n / 8] & ~(0x80 >> (n % 8)));
    robust::put16(bytes, 1024 + 34, robust::be16(bytes, 1024 + 34) + run.xdrNumABlks);
    qtest::write_file(image, bytes);

    qtest::write_file(s.file("new"), robust::pattern_bytes(30000, 2));
    qtest::RunResult r = s.run("qcopy", {"-r", "new", ":New"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "qcopy: " + image + ": volume bitmap repaired: " +
                         std::to_string(run.xdrNumABlks) + " blocks in use were marked free\n");
    EXPECT_EQ(robust::hfs_read(image, ":Old"), robust::pattern_bytes(20000, 1));
    EXPECT_EQ(robust::hfs_read(image, ":New"), robust::pattern_bytes(30000, 2));
    r = s.run("qcopy", {"-r", "new", ":Again"});
    EXPECT_EQ(r.err, "");
    EXPECT_VOLUME_CONSISTENT(image);
}

// A trace another writer leaves on a volume (MDB offsets: drLsMod 6, drAtrb
// 10, drFreeBks 34, drWrCnt 70), and whether the run that finds it tells of
// the repair (after an unclean unmount the bitmap is rebuilt at the mount,
// silently, as ever).
struct ForeignTraceRow {
    const char* name;
    void (*leave)(std::string& img);
    bool told;
};

// A bitmap our own write-out vouched for is trusted: the next copy takes no
// walk of the catalog and so does not see a file's blocks marked free
// (nothing lands on them: allocation goes on behind them; reading the file
// is refused meanwhile). Once another writer has been at the volume, the
// next copy takes the walk and marks them in use again before it allocates.
TEST(Faults, OnlyAVolumeAnotherWriterChangedIsWalkedBeforeAllocating) {
    const ForeignTraceRow rows[] = {
        {"drWrCnt counted on",
         [](std::string& img) { robust::put32(img, 1024 + 70, robust::be32(img, 1024 + 70) + 1); },
         true},
        {"drLsMod moved on",
         [](std::string& img) { robust::put32(img, 1024 + 6, robust::be32(img, 1024 + 6) + 60); },
         true},
        {"drFreeBks off by one",
         [](std::string& img) { robust::put16(img, 1024 + 34, robust::be16(img, 1024 + 34) - 1); },
         true},
        {"unmounted bit clear",
         [](std::string& img) {
             robust::put16(img, 1024 + 10, robust::be16(img, 1024 + 10) & ~0x0100u);
         },
         false},
    };
    for (const ForeignTraceRow& row : rows) {
        SCOPED_TRACE(row.name);
        qtest::Session s;
        std::string image = qtest::format_volume(s, "Trusted", "disk.img", 1600);
        qtest::hfs_make_file(image, ":Old", robust::pattern_bytes(20000, 1));
        qtest::write_file(s.file("new"), robust::pattern_bytes(3000, 2));
        ASSERT_EQ(s.run("qcopy", {"-r", "new", ":First"}).err, "");

        // The blocks of :Old marked free by a run of ours, which vouches for
        // the bitmap it writes.
        Volume* vol =
            qtest::or_null(vl_mount(qtest::library_session(), image.c_str(), 0, MOUNT_READWRITE));
        ASSERT_NE(vol, nullptr);
        File* f = qtest::or_null(vl_open(vol, ":Old"));
        ASSERT_NE(f, nullptr);
        const ExtDescriptor run = f->cat.file.filExtRec[0];
        static_cast<void>(vl_close(f));
        for (uint32_t n = run.xdrStABN; n < run.xdrStABN + run.xdrNumABlks; n++)
            vol->bitmap[n / 8] =
                static_cast<unsigned char>(vol->bitmap[n / 8] & ~(0x80 >> (n % 8)));
        vol->mdb.drFreeBks = static_cast<uint16_t>(vol->mdb.drFreeBks + run.xdrNumABlks);
        vol->free_runs.reset();
        vol->flags |= VOL_UPDATE_BITMAP | VOL_UPDATE_MDB;
        ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");

        qtest::RunResult r = s.run("qcopy", {"-r", "new", ":Trusted"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");

        std::string bytes = qtest::read_file(image);
        row.leave(bytes);
        qtest::write_file(image, bytes);
        r = s.run("qcopy", {"-r", "new", ":Walked"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, row.told ? "qcopy: " + image + ": volume bitmap repaired: " +
                                        std::to_string(run.xdrNumABlks) +
                                        " blocks in use were marked free\n"
                                  : "");
        EXPECT_EQ(robust::hfs_read(image, ":Old"), robust::pattern_bytes(20000, 1));
        EXPECT_EQ(robust::hfs_read(image, ":Walked"), robust::pattern_bytes(3000, 2));
        EXPECT_VOLUME_CONSISTENT(image);
    }
}

}  // namespace quivane
