// An image inside MacBinary, through the commands: the corpus's writer
// wraps an HFS fixture; the volume reads in place, a write is refused, and
// a file cut short inside its data fork or a header whose CRC does not
// match is named in one line.
#include <gtest/gtest.h>

#include <string>

#include "support/command_fixtures.h"
#include "support/harness.h"

namespace quivane {

namespace {

using qtest::run;
using qtest::RunResult;
using qtest::Session;

std::string wrapped(const Session& s) {
    std::string image = s.file("disk.img.bin");
    RunResult r = qtest::run("/usr/bin/perl",
                             {qtest::source_dir() + "/tests/images/make-container.pl", image,
                              "macbinary", qtest::source_dir() + "/tests/images/fixture"},
                             {});
    EXPECT_EQ(r.status, 0) << r.err;
    return qtest::read_file(image);
}

TEST(MacBinaryLayer, TheDataForkIsTheImageAndStaysUnwritten) {
    Session s;
    std::string image = wrapped(s);
    ASSERT_EQ(run(s, "qmount", {"disk.img.bin"}).status, 0);
    EXPECT_EQ(run(s, "qls", {}).out, "Folder\nReadMe\n");
    RunResult w = run(s, "qmkdir", {"New"});
    EXPECT_NE(w.status, 0);
    EXPECT_NE(w.err.find("images inside MacBinary are read-only"), std::string::npos) << w.err;
    EXPECT_EQ(qtest::read_file(s.file("disk.img.bin")), image);
}

TEST(MacBinaryLayer, ACutOrDamagedWrapperIsNamedInOneLine) {
    Session s;
    std::string image = wrapped(s);
    std::string cut = image.substr(0, image.size() / 2);
    std::string crc = image;
    crc[2] ^= 1;  // a byte of the name: the header's CRC no longer matches
    for (const auto& [bytes, message] : {std::pair{cut, "ends inside its data fork"},
                                         std::pair{crc, "not a Macintosh HFS volume"}}) {
        qtest::write_file(s.file("bad.bin"), bytes);
        RunResult m = run(s, "qmount", {"bad.bin"});
        EXPECT_NE(m.status, 0);
        EXPECT_NE(m.err.find(message), std::string::npos) << m.err;
        EXPECT_EQ(std::count(m.err.begin(), m.err.end(), '\n'), 1) << m.err;
    }
}

}  // namespace

}  // namespace quivane
