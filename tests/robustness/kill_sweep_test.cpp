// Kill at every write: each command of the table runs under strace, which
// kills it at its first, second, ... write (pwrite64 to the medium and the
// journal, write to the state file and the terminal), every one, not a
// sample. After each kill the next mount must succeed, our checker and
// Apple's must pass, and the volume must show the contents it had before
// the run or after one of the run's operations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cli/copy_fixtures.h"
#include "hfs/library.h"
#include "robust_support.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/library_session.h"
#include "support/outcome.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

uint64_t fnv(const std::string& s, uint64_t h = 0xcbf29ce484222325ull) {
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

std::string read_fork(Volume* vol, const std::string& path, int fork) {
    File* f = qtest::or_null(vl_open(vol, path.c_str()));
    if (!f) return "<unreadable>";
    std::string data;
    if (vl_setfork(f, fork).ok()) {
        char buf[65536];
        long n;
        while ((n = qtest::count(vl_read(f, buf, sizeof buf))) > 0)
            data.append(buf, static_cast<size_t>(n));
        if (n < 0) data = "<unreadable>";
    }
    static_cast<void>(vl_close(f));
    return data;
}

void walk(Volume* vol, const std::string& dir, std::set<std::string>* lines) {
    Dir* d = qtest::or_null(vl_opendir(vol, dir.c_str()));
    if (!d) {
        lines->insert(dir + " <unlistable>");
        return;
    }
    std::vector<DirEntry> ents;
    DirEntry ent;
    while (qtest::outcome(vl_readdir(d, &ent)) == "true") ents.push_back(ent);
    vl_closedir(d);
    for (const DirEntry& e : ents) {
        std::string path = (dir == ":" ? ":" : dir + ":") + e.name;
        if (e.flags & ENTRY_DIRECTORY) {
            lines->insert(path + " dir");
            walk(vol, path, lines);
        } else {
            std::string data = read_fork(vol, path, 0), rsrc = read_fork(vol, path, 1);
            lines->insert(path + " " + e.type + e.creator + " " + std::to_string(data.size()) +
                          "/" + std::to_string(rsrc.size()) + " " +
                          std::to_string(fnv(rsrc, fnv(data))));
        }
    }
}

// The volume as lines: its name, then every entry with its contents hashed.
std::string model_of(const std::string& image, int partition) {
    Result<Volume*> mounted =
        vl_mount(qtest::library_session(), image.c_str(), partition, MOUNT_READONLY);
    if (!mounted.ok())
        return std::string("<unmountable: ") +
               (mounted.status().message() ? mounted.status().message() : "") + ">";
    Volume* vol = *mounted;
    VolumeEntry v;
    static_cast<void>(vl_vstat(vol, &v));
    std::set<std::string> lines{std::string("volume ") + v.name};
    walk(vol, ":", &lines);
    static_cast<void>(vl_umount(vol));
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

// Apple's checker, where it is built: "" when it finds the volume OK,
// otherwise its report. A partition is cut out of the medium first.
std::string apple_check(const std::string& medium, size_t first_byte, uint32_t blocks) {
    const char* dir = getenv("QUIVANE_APPLE_HFS");
    if (!dir || !*dir) return "";
    std::string image = medium;
    if (first_byte > 0) {
        image = medium + ".volume";
        qtest::write_file(image, qtest::read_file(medium).substr(first_byte, size_t{blocks} * 512));
    }
    std::string cmd = std::string(dir) + "/fsck_hfs -n -f '" + image + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "cannot run fsck_hfs";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    bool ok = out.find("appears to be OK") != std::string::npos;
    for (size_t at = 0; ok && at < out.size();) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        bool indented = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        bool info = line.find("Executing fsck_hfs") != std::string::npos ||
                    line.find("The volume name is") != std::string::npos;
        if (indented && !info) ok = false;  // an indented problem line
        at = end + 1;
    }
    return ok ? "" : out;
}

struct SweepCase {
    std::string label;
    uint32_t blocks;
    // Fills the fresh volume (current in the session) and makes host files.
    std::function<void(const qtest::Session&, const std::string& image)> setup;
    std::string command;
    std::vector<std::string> args;
    // The argument lists whose outcomes are the states the run may leave
    // after some of its operations; empty: args alone.
    std::vector<std::vector<std::string>> steps;
    // Further states it may leave, each {command, args...} run on the
    // volume as it was before.
    std::vector<std::vector<std::string>> more_states = {};
    // >= 1: the volume is the second of two partitions of a medium.
    int partition = 0;
    // The medium is a DiskCopy 4.2 image of the volume.
    bool diskcopy = false;
    // Its checksum is stale before the run, as an emulator leaves it.
    bool stale_checksum = false;
    // The environment of the killed runs: QUIVANE_SYNC=no makes write-outs
    // rely on the order of the host's cache alone.
    std::vector<std::string> env = {};
};

constexpr size_t DC42_HEADER = 84;

// DiskCopy 4.2's data checksum: add each big-endian word, rotate right by one.
uint32_t dc42_checksum(const std::string& data) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        sum += static_cast<uint32_t>(static_cast<uint8_t>(data[i]) << 8 |
                                     static_cast<uint8_t>(data[i + 1]));
        sum = sum >> 1 | sum << 31;
    }
    return sum;
}

// The image file's volume wrapped in a DiskCopy 4.2 header with its checksum
// (stale: one that does not match).
void make_diskcopy(const std::string& image, bool stale) {
    std::string data = qtest::read_file(image);
    std::string h(DC42_HEADER, '\0');
    h[0] = 5;
    h.replace(1, 5, "Sweep");
    robust::put32(h, 64, static_cast<uint32_t>(data.size()));
    robust::put32(h, 72, dc42_checksum(data) ^ (stale ? 1u : 0u));
    h[80] = 1;
    h[81] = 0x22;
    h[82] = 1;
    qtest::write_file(image, h + data);
}

std::string case_name(const ::testing::TestParamInfo<SweepCase>& p) {
    return p.param.label;
}

class KillSweep : public ::testing::TestWithParam<SweepCase> {};

// A case's volume made, the states its run may leave, and the checks after
// a run that was killed or failed.
struct Sweep {
    const SweepCase& c;
    qtest::Session s;
    std::string image, journal, cfg_path, before, cfg;
    size_t volume_byte = 0;
    std::set<std::string> states;

    explicit Sweep(const SweepCase& sweep_case) : c(sweep_case) {}

    void restore() const {
        qtest::write_file(image, before);
        qtest::write_file(cfg_path, cfg);
        unlink(journal.c_str());
    }

    void prepare() {
        image = s.file("disk.img");
        journal = image + "-journal";
        uint32_t first_block = 0;
        if (c.partition > 0) {
            first_block = qtest::make_partitioned_image(
                image, {{"Apple_HFS", 2000, ""}, {"Apple_HFS", c.blocks, ""}})[1];
            qtest::must_run(s, "qformat", {"-l", "Sweep", "disk.img", "2"});
        } else {
            qtest::format_volume(s, "Sweep", "disk.img", c.blocks);
        }
        c.setup(s, image);
        volume_byte = size_t{first_block} * 512;
        if (c.diskcopy) {
            make_diskcopy(image, c.stale_checksum);
            volume_byte = DC42_HEADER;
        }
        before = qtest::read_file(image);
        cfg_path = s.home() + "/hfs.cfg";
        cfg = qtest::read_file(cfg_path);
        states.insert(model_of(image, c.partition));
        std::vector<std::vector<std::string>> steps = c.steps;
        if (steps.empty()) steps.push_back(c.args);
        for (const auto& step : steps) {
            restore();
            qtest::RunResult r = s.run(c.command, step);
            ASSERT_EQ(r.status, 0) << robust::describe(c.command, step, r);
            states.insert(model_of(image, c.partition));
        }
        for (const auto& other : c.more_states) {
            restore();
            std::vector<std::string> args(other.begin() + 1, other.end());
            qtest::RunResult r = s.run(other[0], args);
            ASSERT_EQ(r.status, 0) << robust::describe(other[0], args, r);
            states.insert(model_of(image, c.partition));
        }
        ASSERT_GE(states.size(), 2u) << "the command changed nothing";
    }

    // The next mount finishes or drops what the run left, and the release
    // repairs an unclean volume: it is whole, as before the run or after
    // one of its operations (any_operands: after some of them, where a
    // failed operand lets the others go on, each entry as before the run or
    // as one of its operations leaves it).
    void expect_whole_after_next_mount(bool any_operands = false) const {
        Result<Volume*> vol =
            vl_mount(qtest::library_session(), image.c_str(), c.partition, MOUNT_READWRITE);
        ASSERT_EQ(qtest::outcome(vol.status()), "ok") << qtest::read_file(image).size();
        ASSERT_EQ(qtest::outcome(vl_umount(*vol)), "ok");
        EXPECT_FALSE(qtest::file_exists(journal));
        ASSERT_VOLUME_CONSISTENT(image, c.partition);
        std::string apple = apple_check(image, volume_byte, c.blocks);
        if (c.diskcopy) {
            std::string img = qtest::read_file(image);
            std::string data = img.substr(DC42_HEADER, size_t{c.blocks} * 512);
            // A stale checksum is put right by the first write-out that
            // changes the data; an image whose data nothing changed may keep it.
            bool untouched =
                c.stale_checksum && data == before.substr(DC42_HEADER, size_t{c.blocks} * 512);
            if (!untouched) {
                EXPECT_EQ(robust::be32(img, 72), dc42_checksum(data))
                    << "the next mount leaves the image's checksum wrong";
            }
        }
        ASSERT_EQ(apple, "");
        std::string model = model_of(image, c.partition);
        if (!any_operands) {
            ASSERT_TRUE(states.count(model)) << "neither before nor after an operation:\n" << model;
            return;
        }
        std::set<std::string> known;
        for (const std::string& state : states)
            for (const std::string& line : lines_of(state)) known.insert(line);
        for (const std::string& line : lines_of(model))
            ASSERT_TRUE(known.count(line)) << "an entry no operation leaves: " << line;
    }

    static std::vector<std::string> lines_of(const std::string& text) {
        std::vector<std::string> lines;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    }
};

TEST_P(KillSweep, EveryWriteLeavesAWholeVolume) {
    if (!robust::have_strace()) GTEST_SKIP() << "strace is not installed";
    Sweep w(GetParam());
    ASSERT_NO_FATAL_FAILURE(w.prepare());
    const SweepCase& c = w.c;
    int points = 0;
    for (const std::string syscall : {"pwrite64", "write", "writev"}) {
        w.restore();
        int calls = robust::count_calls(w.s, syscall, c.command, c.args, c.env);
        for (int n = 1; n <= calls; n++) {
            SCOPED_TRACE(c.label + ": killed at " + syscall + " " + std::to_string(n) + " of " +
                         std::to_string(calls));
            w.restore();
            std::string inject = "inject=" + syscall + ":signal=KILL:when=" + std::to_string(n);
            ASSERT_EQ(
                robust::run_traced(w.s, {"-o", "/dev/null", "-e", "trace=" + syscall, "-e", inject},
                                   c.command, c.args, c.env),
                128 + SIGKILL)
                << qtest::read_file(w.s.file("traced.out"));
            points++;
            ASSERT_NO_FATAL_FAILURE(w.expect_whole_after_next_mount());
        }
    }
    EXPECT_GT(points, 0);
}

// The medium or the journal refuses a write (EIO), at each of the run's
// writes to them in turn: a run that fails says so, and the next mount
// finds a whole volume as after a kill (after a run of several operations,
// each entry as one of them leaves it).
TEST_P(KillSweep, EveryFailedWriteIsReportedAndLeavesAWholeVolume) {
    if (!robust::have_strace()) GTEST_SKIP() << "strace is not installed";
    Sweep w(GetParam());
    ASSERT_NO_FATAL_FAILURE(w.prepare());
    const SweepCase& c = w.c;
    // The leak checker of a sanitizer build refuses to run under a tracer
    // and says so at the end: off, since the output is checked.
    std::vector<std::string> env = c.env;
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    const std::vector<std::string> paths{"-P", w.image, "-P", w.journal};
    int points = 0;
    for (const std::string syscall : {"pwrite64", "write", "writev"}) {
        w.restore();
        int calls = robust::count_calls(w.s, syscall, c.command, c.args, env, paths);
        for (int n = 1; n <= calls; n++, points++) {
            SCOPED_TRACE(c.label + ": " + syscall + " " + std::to_string(n) + " of " +
                         std::to_string(calls) + " failed");
            w.restore();
            std::vector<std::string> opts{
                "-o", "/dev/null",
                "-e", "trace=" + syscall,
                "-e", "inject=" + syscall + ":error=EIO:when=" + std::to_string(n)};
            opts.insert(opts.end(), paths.begin(), paths.end());
            int status = robust::run_traced(w.s, opts, c.command, c.args, env);
            std::string out = qtest::read_file(w.s.file("traced.out"));
            if (status != 0) {
                EXPECT_NE(out.find("error writing"), std::string::npos) << out;
            }
            ASSERT_NO_FATAL_FAILURE(w.expect_whole_after_next_mount(!c.steps.empty())) << out;
        }
    }
    EXPECT_GT(points, 0);
}

// A host crash must not leave a committed journal whose file points at data
// still in the host's memory: the runs a copy writes straight to the medium
// are synchronised before the journal is made.
TEST(WriteOutOrder, DataWrittenStraightToTheMediumIsSyncedBeforeTheCommit) {
    if (!robust::have_strace()) GTEST_SKIP() << "strace is not installed";
    qtest::Session s;
    qtest::format_volume(s, "Order", "disk.img", 8000);
    // Whole blocks only: a last partial block would pass through the cache
    // and bring a sync of its own.
    qtest::write_file(s.file("big"), robust::pattern_bytes(1536000, 9));
    std::string log = s.file("strace.log");
    // Not its exit status: the leak checker of a sanitizer build refuses to
    // run under a tracer, after the copy.
    robust::run_traced(s, {"-o", log, "-e", "trace=pwrite64,fdatasync,openat"}, "qcopy",
                       {"-r", "big", ":"});
    std::string text = qtest::read_file(log);
    size_t journal = text.find("disk.img-journal\"");
    ASSERT_NE(journal, std::string::npos) << text;
    // The last write of a whole run (many blocks in one call) before it.
    size_t run = std::string::npos;
    for (size_t at = 0; (at = text.find("pwrite64(", at)) < journal; at++) {
        size_t eol = text.find('\n', at);
        size_t comma = text.rfind(", ", text.rfind(", ", eol) - 1);
        if (std::stoul(text.substr(comma + 2)) >= 65536) run = at;
    }
    ASSERT_NE(run, std::string::npos) << text;
    size_t sync = text.find("fdatasync(", run);
    EXPECT_LT(sync, journal) << text;
}

// QUIVANE_SYNC chooses whether a write-out waits for the medium; a value
// it does not know changes nothing.
TEST(WriteOutOrder, QuivaneSyncChoosesWhetherWriteOutsWait) {
    if (!robust::have_strace()) GTEST_SKIP() << "strace is not installed";
    struct Case {
        const char* env;
        bool syncs;
        bool copies;
    };
    for (const Case& c :
         {Case{nullptr, true, true}, Case{"QUIVANE_SYNC=yes", true, true},
          Case{"QUIVANE_SYNC=no", false, true}, Case{"QUIVANE_SYNC=NO", false, true},
          Case{"QUIVANE_SYNC=maybe", false, false}}) {
        SCOPED_TRACE(c.env ? c.env : "unset");
        qtest::Session s;
        qtest::format_volume(s, "Sync", "disk.img", 8000);
        qtest::write_file(s.file("big"), robust::pattern_bytes(300000, 4));
        const std::string before = qtest::read_file(s.file("disk.img"));
        std::string log = s.file("strace.log");
        std::vector<std::string> env;
        if (c.env) env.push_back(c.env);
        robust::run_traced(s, {"-o", log, "-e", "trace=fdatasync"}, "qcopy", {"-r", "big", ":"},
                           env);
        EXPECT_EQ(qtest::read_file(log).find("fdatasync(") != std::string::npos, c.syncs)
            << qtest::read_file(log);
        if (c.copies) {
            Result<Volume*> vol =
                vl_mount(qtest::library_session(), s.file("disk.img").c_str(), 0, MOUNT_READONLY);
            ASSERT_EQ(qtest::outcome(vol.status()), "ok");
            EXPECT_EQ(read_fork(*vol, ":big", 0), robust::pattern_bytes(300000, 4));
            ASSERT_EQ(qtest::outcome(vl_umount(*vol)), "ok");
            EXPECT_VOLUME_CONSISTENT(s.file("disk.img"));
        } else {
            EXPECT_NE(qtest::read_file(s.file("traced.out"))
                          .find("qcopy: QUIVANE_SYNC: `maybe' is neither yes nor no"),
                      std::string::npos)
                << qtest::read_file(s.file("traced.out"));
            EXPECT_EQ(qtest::read_file(s.file("disk.img")), before);
        }
    }
}

// Host files name0 .. name(count-1) of sizes from the list (cycled).
std::vector<std::string> host_files(const qtest::Session& s, const std::string& stem, int count,
                                    const std::vector<size_t>& sizes, unsigned seed) {
    std::vector<std::string> names;
    for (int i = 0; i < count; i++) {
        names.push_back(stem + std::to_string(i));
        qtest::write_file(s.file(names.back()),
                          robust::pattern_bytes(sizes[static_cast<size_t>(i) % sizes.size()],
                                                seed + static_cast<unsigned>(i)));
    }
    return names;
}

const std::vector<size_t> kMixed = {700, 5000, 300000, 12, 64000, 1500000, 2048, 90000, 33, 700000};

// Argument lists opts + names[0..k) + tail for k = 1 .. names.size().
std::vector<std::vector<std::string>> prefixes(const std::vector<std::string>& opts,
                                               const std::vector<std::string>& names,
                                               const std::vector<std::string>& tail) {
    std::vector<std::vector<std::string>> out;
    for (size_t k = 1; k <= names.size(); k++) {
        std::vector<std::string> a = opts;
        a.insert(a.end(), names.begin(), names.begin() + static_cast<long>(k));
        a.insert(a.end(), tail.begin(), tail.end());
        out.push_back(a);
    }
    return out;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void keeper(const std::string& image) {
    qtest::hfs_make_file(image, ":Keep", robust::pattern_bytes(9000, 77));
    qtest::hfs_make_dir(image, ":Docs");
    qtest::hfs_make_file(image, ":Docs:Letter", robust::pattern_bytes(3000, 78));
}

std::vector<std::string> names(const std::string& stem, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; i++) out.push_back(stem + std::to_string(i));
    return out;
}

SweepCase multi_copy(uint32_t blocks, int count, const std::vector<size_t>& sizes) {
    std::vector<std::string> files = names("f", count);
    return {"copy" + std::to_string(count) + "_" + std::to_string(blocks),
            blocks,
            [count, sizes](const qtest::Session& s, const std::string& image) {
                keeper(image);
                host_files(s, "f", count, sizes, 10);
            },
            "qcopy",
            joined(joined({"-r"}, files), {":"}),
            prefixes({"-r"}, files, {":"})};
}

SweepCase delete_glob(uint32_t blocks) {
    std::vector<std::vector<std::string>> steps;
    std::vector<std::string> all = names(":Dir:d", 10);
    std::sort(all.begin(), all.end());
    return {"qdel_glob_" + std::to_string(blocks),
            blocks,
            [](const qtest::Session&, const std::string& image) {
                keeper(image);
                qtest::hfs_make_dir(image, ":Dir");
                for (int i = 0; i < 10; i++)
                    qtest::hfs_make_file(image, ":Dir:d" + std::to_string(i),
                                         robust::pattern_bytes(600 * i + 10, 200 + i));
            },
            "qdel",
            {":Dir:*"},
            prefixes({}, all, {})};
}

// Enough entries that the copy grows the catalog file past its first clump.
SweepCase catalog_growth() {
    std::vector<std::string> files = names("g", 12);
    return {"catalog_growth_1600",
            1600,
            [](const qtest::Session& s, const std::string& image) {
                Volume* vol = qtest::or_null(
                    vl_mount(qtest::library_session(), image.c_str(), 0, MOUNT_READWRITE));
                ASSERT_NE(vol, nullptr);
                for (int i = 0; i < 40; i++) {
                    std::string p = ":Padding with a long name " + std::to_string(i);
                    ASSERT_EQ(qtest::outcome(vl_create(vol, p.c_str(), "TEXT", "ttxt")), "ok");
                }
                ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
                host_files(s, "g", 12, {100, 2000}, 300);
            },
            "qcopy",
            joined(joined({"-r"}, files), {":"}),
            prefixes({"-r"}, files, {":"})};
}

// Free space in many small holes, so that one large copy needs overflow extents.
SweepCase extents_growth() {
    return {"extents_growth_2880",
            2880,
            [](const qtest::Session& s, const std::string& image) {
                Volume* vol = qtest::or_null(
                    vl_mount(qtest::library_session(), image.c_str(), 0, MOUNT_READWRITE));
                ASSERT_NE(vol, nullptr);
                std::string chunk = robust::pattern_bytes(8000, 5);
                for (int i = 0; i < 60; i++) {
                    std::string p = ":h" + std::to_string(i);
                    ASSERT_EQ(qtest::outcome(vl_create(vol, p.c_str(), "TEXT", "ttxt")), "ok");
                    File* f = qtest::or_null(vl_open(vol, p.c_str()));
                    ASSERT_NE(f, nullptr);
                    ASSERT_EQ(qtest::count(vl_write(f, chunk.data(), chunk.size())),
                              static_cast<long>(chunk.size()));
                    ASSERT_EQ(qtest::outcome(vl_close(f)), "ok");
                }
                for (int i = 0; i < 60; i += 2)
                    ASSERT_EQ(qtest::outcome(vl_delete(vol, (":h" + std::to_string(i)).c_str())),
                              "ok");
                ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
                qtest::write_file(s.file("big"), robust::pattern_bytes(150000, 6));
            },
            "qcopy",
            {"-r", "big", ":"},
            {}};
}

SweepCase move_folder(uint32_t blocks) {
    return {"move_folder_" + std::to_string(blocks),
            blocks,
            [](const qtest::Session&, const std::string& image) {
                keeper(image);
                qtest::hfs_make_dir(image, ":A");
                qtest::hfs_make_dir(image, ":A:Sub");
                for (int i = 0; i < 5; i++)
                    qtest::hfs_make_file(image, ":A:Sub:s" + std::to_string(i),
                                         robust::pattern_bytes(1000 + i, 40 + i));
                qtest::hfs_make_dir(image, ":B");
            },
            "qrename",
            {":A:Sub", ":B"},
            {}};
}

SweepCase rename_file(uint32_t blocks) {
    return {"rename_" + std::to_string(blocks),
            blocks,
            [](const qtest::Session&, const std::string& image) { keeper(image); },
            "qrename",
            {":Keep", ":Kept"},
            {}};
}

SweepCase make_dirs(uint32_t blocks) {
    std::vector<std::string> dirs = {":N1", ":N2", ":Docs:N3"};
    return {"mkdir_" + std::to_string(blocks),
            blocks,
            [](const qtest::Session&, const std::string& image) { keeper(image); },
            "qmkdir",
            dirs,
            prefixes({}, dirs, {})};
}

SweepCase attributes(uint32_t blocks) {
    std::vector<std::string> paths = {":Keep", ":Docs:Letter"};
    return {"qattrib_" + std::to_string(blocks),
            blocks,
            [](const qtest::Session&, const std::string& image) { keeper(image); },
            "qattrib",
            joined({"-t", "XXXX", "-c", "YYYY"}, paths),
            prefixes({"-t", "XXXX", "-c", "YYYY"}, paths, {})};
}

SweepCase remove_dirs(uint32_t blocks) {
    std::vector<std::string> dirs = {":E1", ":Docs:E2"};
    return {"qrmdir_" + std::to_string(blocks),
            blocks,
            [](const qtest::Session&, const std::string& image) {
                keeper(image);
                qtest::hfs_make_dir(image, ":E1");
                qtest::hfs_make_dir(image, ":Docs:E2");
            },
            "qrmdir",
            dirs,
            prefixes({}, dirs, {})};
}

SweepCase reformat(uint32_t blocks) {
    return {"format_" + std::to_string(blocks),
            blocks,
            [](const qtest::Session&, const std::string& image) { keeper(image); },
            "qformat",
            {"-l", "Fresh", "disk.img"},
            {}};
}

// Replacing a file on a volume with room for both copies.
SweepCase replace_file() {
    return {"replace_1600",
            1600,
            [](const qtest::Session& s, const std::string& image) {
                qtest::hfs_make_file(image, ":A", robust::pattern_bytes(200000, 1));
                qtest::write_file(s.file("A"), robust::pattern_bytes(250000, 2));
            },
            "qcopy",
            {"-r", "A", ":A"},
            {}};
}

// Replacing a file on a volume without room for both: the new one takes the
// old one's place in the same write-out, so no state lacks both.
SweepCase replace_without_room() {
    return {"replace_full_1600",
            1600,
            [](const qtest::Session& s, const std::string& image) {
                qtest::hfs_make_file(image, ":A", robust::pattern_bytes(500000, 1));
                qtest::write_file(s.file("A"), robust::pattern_bytes(450000, 2));
            },
            "qcopy",
            {"-r", "A", ":A"},
            {}};
}

// The volume filled with other files up to `room` free bytes.
void fill_up_to(const std::string& image, uint64_t room) {
    Volume* vol =
        qtest::or_null(vl_mount(qtest::library_session(), image.c_str(), 0, MOUNT_READWRITE));
    ASSERT_NE(vol, nullptr);
    VolumeEntry v;
    ASSERT_EQ(qtest::outcome(vl_vstat(vol, &v)), "ok");
    ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    ASSERT_GT(v.freebytes, room + 2 * 20000);
    uint64_t fill = v.freebytes - room;
    qtest::hfs_make_file(image, ":Fill 1", robust::pattern_bytes(fill / 2, 70));
    qtest::hfs_make_file(image, ":Fill 2", robust::pattern_bytes(fill - fill / 2, 71));
}

// Replacing a file on a volume full of others, where the new file (both
// forks) fits only in the free blocks and the old file's together.
SweepCase replace_in_place() {
    return {"replace_in_place_1600",
            1600,
            [](const qtest::Session& s, const std::string& image) {
                keeper(image);
                qtest::hfs_make_file(image, ":A", robust::pattern_bytes(200000, 1));
                fill_up_to(image, 30000);
                copyfx::MacFile mac{"A", robust::pattern_bytes(150000, 2),
                                    robust::pattern_bytes(65000, 3)};
                qtest::write_file(s.file("A.bin"), copyfx::macbinary(mac));
            },
            "qcopy",
            {"-m", "A.bin", ":"},
            {}};
}

// Copies onto the second partition of a medium: the journal beside the
// medium counts in the medium's blocks.
SweepCase partition_copy() {
    std::vector<std::string> files = names("p", 4);
    SweepCase c{"partition2_copy4_6000",
                6000,
                [](const qtest::Session& s, const std::string& image) {
                    qtest::hfs_make_file(image, ":Keep", robust::pattern_bytes(9000, 77), "TEXT",
                                         "ttxt", 2);
                    host_files(s, "p", 4, {700, 60000, 3000, 200000}, 500);
                },
                "qcopy",
                joined(joined({"-r"}, files), {":"}),
                prefixes({"-r"}, files, {":"})};
    c.partition = 2;
    return c;
}

// Copies onto a DiskCopy 4.2 image: a kill leaves its checksum stale, which
// the next mount that writes puts right.
SweepCase diskcopy_copy() {
    SweepCase c = multi_copy(1600, 3, {700, 60000, 3000});
    c.label = "diskcopy_copy3_1600";
    c.diskcopy = true;
    return c;
}

// The same onto an image whose checksum was stale before the run: it opens
// for writing, and no kill tears it.
SweepCase stale_diskcopy_copy() {
    SweepCase c = diskcopy_copy();
    c.label = "stale_diskcopy_copy3_1600";
    c.stale_checksum = true;
    return c;
}

std::vector<SweepCase> sweep_cases() {
    return {multi_copy(40960, 10, kMixed),
            multi_copy(1600, 6, {700, 5000, 40000}),
            delete_glob(1600),
            delete_glob(40960),
            catalog_growth(),
            extents_growth(),
            move_folder(1600),
            move_folder(40960),
            rename_file(2880),
            make_dirs(1600),
            make_dirs(40960),
            reformat(1600),
            reformat(40960),
            replace_file(),
            replace_without_room(),
            replace_in_place(),
            partition_copy(),
            diskcopy_copy(),
            stale_diskcopy_copy(),
            attributes(2880),
            remove_dirs(1600)};
}

// The same table with write-outs that do not wait for the medium: a killed
// run loses nothing of the host's cache, so the order of the writes alone
// must keep every volume whole.
std::vector<SweepCase> unsynced_sweep_cases() {
    std::vector<SweepCase> cases = sweep_cases();
    for (SweepCase& c : cases) {
        c.label += "_unsynced";
        c.env = {"QUIVANE_SYNC=no"};
    }
    return cases;
}

// A run killed after its commit leaves a journal; the next run, a listing
// here, applies it, and is itself killed at each of its writes: the run
// after that still finds the journal fitting the medium and finishes it.
TEST(ReplaySweep, EveryWriteOfAReplayLeavesAJournalThatStillFits) {
    if (!robust::have_strace()) GTEST_SKIP() << "strace is not installed";
    for (SweepCase c : {multi_copy(1600, 3, {700, 60000, 3000}), diskcopy_copy()}) {
        SCOPED_TRACE(c.label);
        Sweep w(c);
        ASSERT_NO_FATAL_FAILURE(w.prepare());
        w.restore();
        int calls = robust::count_calls(w.s, "pwrite64", c.command, c.args);
        int replays = 0;
        for (int n = 1; n <= calls; n++) {
            w.restore();
            std::string inject = "inject=pwrite64:signal=KILL:when=" + std::to_string(n);
            ASSERT_EQ(
                robust::run_traced(w.s, {"-o", "/dev/null", "-e", "trace=pwrite64", "-e", inject},
                                   c.command, c.args),
                128 + SIGKILL);
            if (!robust::whole_journal(qtest::read_file(w.journal))) continue;
            const std::string killed = qtest::read_file(w.image),
                              journal = qtest::read_file(w.journal);
            int replay_calls = robust::count_calls(w.s, "pwrite64", "qls", {});
            ASSERT_GT(replay_calls, 0) << "the listing applied nothing";
            for (int k = 1; k <= replay_calls; k++, replays++) {
                SCOPED_TRACE("committed at write " + std::to_string(n) + ", replay killed at " +
                             std::to_string(k) + " of " + std::to_string(replay_calls));
                qtest::write_file(w.image, killed);
                qtest::write_file(w.journal, journal);
                std::string at = "inject=pwrite64:signal=KILL:when=" + std::to_string(k);
                ASSERT_EQ(
                    robust::run_traced(w.s, {"-o", "/dev/null", "-e", "trace=pwrite64", "-e", at},
                                       "qls", {}),
                    128 + SIGKILL);
                ASSERT_TRUE(qtest::file_exists(w.journal))
                    << "the journal went before the replay ended";
                ASSERT_NO_FATAL_FAILURE(w.expect_whole_after_next_mount());
                EXPECT_FALSE(qtest::file_exists(w.journal + ".unused"))
                    << "set aside, not finished";
            }
        }
        EXPECT_GT(replays, 0) << "no kill left a committed journal";
    }
}

// A conversion killed at any of its writes leaves no target: what it wrote
// is under the target's name with ".partial" after it, and the source is
// as it was; a whole run leaves the target alone.
TEST(ConversionSweep, AKilledConversionLeavesNoTarget) {
    if (!robust::have_strace()) GTEST_SKIP() << "strace is not installed";
    qtest::Session s;
    qtest::format_volume(s, "Sweep", "disk.img", 1600);
    qtest::must_run(s, "qmkdir", {"Folder"});
    const std::string source = qtest::read_file(s.file("disk.img"));
    for (const char* target : {"disk.dmg", "disk.image", "copy.img"}) {
        const std::vector<std::string> args = {"convert", "disk.img", target};
        int calls = 0;
        for (const std::string syscall : {"pwrite64", "rename", "renameat2"}) {
            int n_calls = robust::count_calls(s, syscall, "qimage", args);
            unlink(s.file(target).c_str());
            for (int n = 1; n <= n_calls; ++n, ++calls) {
                SCOPED_TRACE(std::string(target) + ": killed at " + syscall + " " +
                             std::to_string(n));
                std::string inject = "inject=" + syscall + ":signal=KILL:when=" + std::to_string(n);
                ASSERT_EQ(robust::run_traced(
                              s, {"-o", "/dev/null", "-e", "trace=" + syscall, "-e", inject},
                              "qimage", args),
                          128 + SIGKILL);
                EXPECT_FALSE(qtest::file_exists(s.file(target)));
                EXPECT_TRUE(qtest::read_file(s.file("disk.img")) == source);
                unlink((s.file(target) + ".partial").c_str());
            }
        }
        EXPECT_GT(calls, 0);
        ASSERT_EQ(qtest::run(s, "qimage", args).status, 0);
        EXPECT_FALSE(qtest::file_exists(s.file(target) + ".partial"));
        EXPECT_EQ(qtest::run(s, "qmount", {target}).status, 0);
        EXPECT_EQ(qtest::run(s, "qls", {}).out, "Folder\n");
        // Our checker reads raw and DiskCopy 4.2 images; a UDIF image is
        // read back through the mount above.
        if (std::string(target) != "disk.dmg") {
            EXPECT_VOLUME_CONSISTENT(s.file(target));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, KillSweep, ::testing::ValuesIn(sweep_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Unsynced, KillSweep, ::testing::ValuesIn(unsynced_sweep_cases()),
                         case_name);

}  // namespace

}  // namespace quivane
