// A random sequence of file-system operations on the mount compared with
// the same on a host directory (tests/fuse/model_ops.py), both forks and
// the types included; after the unmount both checkers judge the volume,
// and the next mount must still show the model.
#include <gtest/gtest.h>

#include <string>

#include "fuse/fuse_mount.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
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

}  // namespace

}  // namespace quivane
