// A random sequence of file-system operations on the mount compared with
// the same on a host directory (tests/fuse/model_ops.py), both forks and
// the types included; after the unmount both checkers judge the volume,
// and the next mount must still show the model.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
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

TEST(Model, RandomOperationsDoOnTheMountWhatTheyDoOnAHostDirectory) {
    if (std::string why = qtest::fuse_skip_reason(); !why.empty()) GTEST_SKIP() << why;
    for (const char* seed : {"1", "2", "3"}) {
        SCOPED_TRACE(std::string("seed ") + seed);
        qtest::Session s;
        std::string image = qtest::format_volume(s, "Model", "disk.img", 20000);
        std::string script = qtest::source_dir() + "/tests/fuse/model_ops.py";
        std::string run = "mkdir -p model && /usr/bin/python3 " + script + " mnt model meta.json ";
        {
            qtest::FuseMount m(image, s.file("mnt"));
            ASSERT_TRUE(m.mounted()) << m.log();
            qtest::ShellResult r = qtest::shell(s.dir(), run + seed + " 500");
            EXPECT_EQ(r.status, 0) << r.out;
            ASSERT_EQ(m.unmount(), 0) << m.log();
        }
        ASSERT_VOLUME_CONSISTENT(image);
        qtest::FuseMount again(image, s.file("mnt"));
        ASSERT_TRUE(again.mounted()) << again.log();
        qtest::ShellResult r = qtest::shell(s.dir(), run + seed + " 0");
        EXPECT_EQ(r.status, 0) << r.out;
        ASSERT_EQ(again.unmount(), 0) << again.log();
    }
}

// A short random sequence, each operation committed, with a write of the
// medium or the journal failing, at each of them in turn: the volume the
// next mount finds is whole, both checkers accept it, and it is as the
// model was at the last commit the sequence was told of, or the next.
class ModelFaults : public ::testing::Test {
   protected:
    static constexpr const char* SEED = "4";
    static constexpr const char* COUNT = "12";

    void SetUp() override {
        if (std::string why = qtest::fuse_skip_reason(); !why.empty()) GTEST_SKIP() << why;
        if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
        image = qtest::format_volume(s, "Faults", "disk.img", 4000);
        before = qtest::read_file(image);
    }

    void restore() const {
        qtest::write_file(image, before);
        qtest::shell(s.dir(), "rm -rf model meta.json states disk.img-journal");
    }

    // The sequence on a mount by the daemon run under prefix; the script's
    // exit status (which a failure the mount met makes non-zero).
    int run(const std::vector<std::string>& prefix) {
        restore();
        qtest::FuseMount m(image, s.file("mnt"), {}, prefix);
        if (!m.mounted()) return -1;
        int status =
            qtest::shell(s.dir(), "mkdir model && /usr/bin/python3 " + script +
                                      " mnt model meta.json " + SEED + " " + COUNT + " states")
                .status;
        static_cast<void>(m.unmount());
        return status;
    }

    std::vector<std::string> lines_of(const std::string& path) const {
        std::vector<std::string> lines;
        std::istringstream in(qtest::read_file(path));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    qtest::Session s;
    std::string image, before;
    std::string script = qtest::source_dir() + "/tests/fuse/model_ops.py";
};

TEST_F(ModelFaults, AFailedWriteAtEveryPointLeavesTheVolumeAtACommitOfTheModel) {
    std::string trace = s.file("strace.log");
    ASSERT_EQ(run({"strace", "-o", trace, "-e", "trace=pwrite64"}), 0);
    std::vector<std::string> commits = lines_of(s.file("states"));
    ASSERT_GT(std::set<std::string>(commits.begin(), commits.end()).size(), size_t{6})
        << "the sequence changed too little";
    std::string text = qtest::read_file(trace);
    int calls = 0;
    for (size_t at = 0; (at = text.find("pwrite64(", at)) != std::string::npos; at++) calls++;
    ASSERT_GT(calls, 12);
    for (int n = 1; n <= calls; n++) {
        SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(calls) + " failed");
        run({"strace", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
             "inject=pwrite64:error=EIO:when=" + std::to_string(n)});
        // The commits the sequence was told were made, as in the run
        // without a failure up to where the failure stopped it.
        std::vector<std::string> told = lines_of(s.file("states"));
        ASSERT_LE(told.size(), commits.size());
        ASSERT_TRUE(std::equal(told.begin(), told.end(), commits.begin()));
        // The next mount finishes or drops what the journal holds.
        Result<Volume*> vol = vl_mount(qtest::library_session(), image.c_str(), 0, MOUNT_READWRITE);
        ASSERT_TRUE(vol.ok()) << vol.status().located_message();
        ASSERT_TRUE(vl_umount(*vol).ok());
        ASSERT_VOLUME_CONSISTENT(image);
        qtest::FuseMount m(image, s.file("mnt"), {"-o", "ro"});
        ASSERT_TRUE(m.mounted()) << m.log();
        qtest::ShellResult r =
            qtest::shell(s.dir(), "/usr/bin/python3 " + script + " describe mnt now");
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_EQ(m.unmount(), 0) << m.log();
        std::vector<std::string> now = lines_of(s.file("now"));
        ASSERT_EQ(now.size(), size_t{1});
        // At the last commit told, or at the one the failure interrupted
        // (its operation done, or its write-out on the medium before the
        // failure was told): never before a commit told, never torn.
        size_t last = told.empty() ? 0 : told.size() - 1;
        bool at_one = false;
        for (size_t k = last; k <= last + 1 && k < commits.size(); k++)
            at_one = at_one || commits[k] == now[0];
        ASSERT_TRUE(at_one) << "at neither commit " << last << " nor the next:\n" << now[0];
    }
}

}  // namespace

}  // namespace quivane
