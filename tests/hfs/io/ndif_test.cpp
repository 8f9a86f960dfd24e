// NDIF images through the commands, beyond the corpus's: a chunk table of
// an unknown chunk kind, one that counts more chunks than it holds, a data
// fork cut short of a chunk, and a chunk that decodes to more than its
// sectors are each refused in one line, the image left as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "support/command_fixtures.h"
#include "support/harness.h"

namespace quivane {

namespace {

using qtest::run;
using qtest::RunResult;
using qtest::Session;

// In the "._" file the writer makes: the 'bcem' resource after the
// AppleDouble header, two entries, the Finder info, the fork's 256 bytes
// before its data and the resource's length word.
constexpr size_t BCEM = 26 + 24 + 32 + 256 + 4;
constexpr size_t CHUNK_COUNT = BCEM + 124;
constexpr size_t FIRST_CHUNK = BCEM + 128;
constexpr size_t ENTRY = 12;

struct Refusal {
    const char* what;
    std::string data;
    std::string rsrc_file;
    const char* message;
};

TEST(Ndif, DamagedImagesAreRefusedInOneLine) {
    Session s;
    RunResult r =
        qtest::run("/usr/bin/perl",
                   {qtest::source_dir() + "/tests/images/make-container.pl", s.file("disk.img"),
                    "ndif-adc", qtest::source_dir() + "/tests/images/fixture"},
                   {});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string data = qtest::read_file(s.file("disk.img"));
    std::string table = qtest::read_file(s.file("._disk.img"));
    std::string kind = table, count = table, bomb = table;
    kind[FIRST_CHUNK + 3] = '\x80';
    count.replace(CHUNK_COUNT, 4, "\x7F\xFF\xFF\xFF");
    // The second chunk now starts at sector 1: the first, ADC-coded from 64
    // sectors, decodes to more than its one.
    bomb.replace(FIRST_CHUNK + ENTRY, 3, std::string("\0\0\1", 3));
    const Refusal cases[] = {
        {"an unknown chunk kind", data, kind,
         "NDIF image has chunks of a kind quivane cannot decode (type 0x80)"},
        {"more chunks than it holds", data, count, "it has more chunks than it holds"},
        {"a data fork cut short", data.substr(0, 100), table, "a chunk lies outside the data fork"},
        {"a chunk past its size", data, bomb, "error reading from device"},
    };
    for (const Refusal& c : cases) {
        qtest::write_file(s.file("bad.img"), c.data);
        qtest::write_file(s.file("._bad.img"), c.rsrc_file);
        RunResult m = run(s, "qmount", {"bad.img"});
        EXPECT_NE(m.status, 0) << c.what;
        EXPECT_NE(m.err.find(c.message), std::string::npos) << c.what << ": " << m.err;
        EXPECT_EQ(std::count(m.err.begin(), m.err.end(), '\n'), 1) << c.what << ": " << m.err;
        EXPECT_TRUE(qtest::read_file(s.file("bad.img")) == c.data) << c.what;
    }
}

TEST(Ndif, WithoutItsResourceForkTheDataForkIsNoImage) {
    Session s;
    RunResult r =
        qtest::run("/usr/bin/perl",
                   {qtest::source_dir() + "/tests/images/make-container.pl", s.file("disk.img"),
                    "ndif-adc+bare", qtest::source_dir() + "/tests/images/fixture"},
                   {});
    ASSERT_EQ(r.status, 0) << r.err;
    RunResult m = run(s, "qmount", {"disk.img"});
    EXPECT_NE(m.status, 0);
    EXPECT_NE(m.err.find("not a Macintosh HFS volume"), std::string::npos) << m.err;
}

// The "._" file beside an image is read only when it is a regular file: a
// FIFO there would keep every mount waiting for a writer.
TEST(Ndif, AFifoBesideTheImageIsPassedOver) {
    Session s;
    RunResult r = qtest::run(
        "/usr/bin/perl",
        {qtest::source_dir() + "/tests/images/fixture/make-fixture.pl", s.file("disk.img")}, {});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(mkfifo(s.file("._disk.img").c_str(), 0600), 0);
    RunResult m = run(s, "qmount", {"disk.img"});
    EXPECT_EQ(m.status, 0) << m.err;
}

// An NDIF image inside AppleSingle whose entries reach past the file is
// named in one line.
TEST(Ndif, AnAppleSingleWrapperCutShortIsNamedInOneLine) {
    Session s;
    RunResult r =
        qtest::run("/usr/bin/perl",
                   {qtest::source_dir() + "/tests/images/make-container.pl", s.file("disk.img"),
                    "ndif-adc+applesingle", qtest::source_dir() + "/tests/images/fixture"},
                   {});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string file = qtest::read_file(s.file("disk.img"));
    qtest::write_file(s.file("cut.as"), file.substr(0, file.size() - 10));
    RunResult m = run(s, "qmount", {"cut.as"});
    EXPECT_NE(m.status, 0);
    EXPECT_NE(m.err.find("damaged AppleSingle file: its entries do not fit the file"),
              std::string::npos)
        << m.err;
    EXPECT_EQ(std::count(m.err.begin(), m.err.end(), '\n'), 1) << m.err;
}

}  // namespace

}  // namespace quivane
