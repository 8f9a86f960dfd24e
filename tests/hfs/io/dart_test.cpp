// DART images through the commands, beyond the corpus's: a file cut short,
// a chunk table that claims more than the file holds, a chunk that expands
// past its size, and data that does not match the checksum its "._" file
// keeps are each refused in one line, the image left as it was; converted
// to a raw image, a DART or NDIF image gives the disk it was made of.
#include <gtest/gtest.h>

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

constexpr size_t CHUNK = 20960;
constexpr size_t HEADER = 4 + 2 * 40;
// In the "._" file the writer makes: its resource fork begins after the
// header, two entries and the Finder info; the fork's data at 256, the
// 'CKSM' 2 value after 'CKSM' 1 and both length words.
constexpr size_t DATA_CHECKSUM = 26 + 24 + 32 + 256 + 4 + 4 + 4;

// The writer's 800K DART image of the fixture, run-length coded, as
// disk.img and its "._disk.img": the data fork.
std::string made(const Session& s) {
    RunResult r =
        qtest::run("/usr/bin/perl",
                   {qtest::source_dir() + "/tests/images/make-container.pl", s.file("disk.img"),
                    "dart-rle", qtest::source_dir() + "/tests/images/fixture"},
                   {});
    EXPECT_EQ(r.status, 0) << r.err;
    return qtest::read_file(s.file("disk.img"));
}

// An 800K DART image of run-length chunks: the first is run, the others
// are stored as they are (zeros).
std::string with_first_chunk(const std::string& run) {
    std::string h(HEADER, '\0');
    h[0] = 0;  // run-length
    h[1] = 1;  // Macintosh
    h[2] = 800 >> 8;
    h[3] = 800 & 0xFF;
    h[4] = static_cast<char>(run.size() / 2 >> 8);
    h[5] = static_cast<char>(run.size() / 2 & 0xFF);
    for (size_t i = 1; i < 40; ++i) h[4 + 2 * i] = h[5 + 2 * i] = '\xFF';
    return h + run + std::string(39 * CHUNK, '\0');
}

struct Refusal {
    const char* what;
    std::string data;
    std::string rsrc_file;  // the "._" file, or empty for none
    const char* message;
};

TEST(Dart, DamagedImagesAreRefusedInOneLine) {
    Session s;
    std::string data = made(s);
    std::string apple_double = qtest::read_file(s.file("._disk.img"));
    std::string wrong_sum = apple_double;
    wrong_sum[DATA_CHECKSUM + 3] ^= 1;
    std::string claims = data.substr(0, HEADER);
    for (size_t i = 0; i < 40; ++i) claims[4 + 2 * i] = '\x7F';  // 65534 bytes each
    // 32768 copies of a word: 65536 bytes from 4, where a chunk holds 20960.
    std::string bomb = with_first_chunk(std::string("\x80\x00\x00\x00", 4));
    const Refusal cases[] = {
        {"cut short", data.substr(0, data.size() / 2), "", "DART image is truncated"},
        {"a table past the file", claims + std::string(1000, '\0'), "", "DART image is truncated"},
        {"a bomb, checked", bomb, apple_double, "damaged DART image: a chunk does not decode"},
        {"a bomb, read", bomb, "", "error reading from device"},
        {"a checksum that does not match", data, wrong_sum,
         "damaged DART image: its data does not match its checksum"},
    };
    for (const Refusal& c : cases) {
        qtest::write_file(s.file("bad.image"), c.data);
        std::remove(s.file("._bad.image").c_str());
        if (!c.rsrc_file.empty()) qtest::write_file(s.file("._bad.image"), c.rsrc_file);
        RunResult m = run(s, "qmount", {"bad.image"});
        EXPECT_NE(m.status, 0) << c.what;
        EXPECT_NE(m.err.find(c.message), std::string::npos) << c.what << ": " << m.err;
        EXPECT_EQ(std::count(m.err.begin(), m.err.end(), '\n'), 1) << c.what << ": " << m.err;
        EXPECT_TRUE(qtest::read_file(s.file("bad.image")) == c.data) << c.what;
    }
}

TEST(Dart, AWriteIsRefusedAndTheImageStaysAsItWas) {
    Session s;
    std::string data = made(s);
    ASSERT_EQ(run(s, "qmount", {"disk.img"}).status, 0);
    RunResult w = run(s, "qcopy", {s.file("._disk.img"), ":"});
    EXPECT_NE(w.status, 0);
    EXPECT_NE(w.err.find("DART images are read-only"), std::string::npos) << w.err;
    EXPECT_TRUE(qtest::read_file(s.file("disk.img")) == data);
}

// Converting decodes every chunk: the raw image is the fixture the images
// were made of, byte for byte.
TEST(Dart, ConvertingGivesTheDiskTheImageWasMadeOf) {
    Session s;
    std::string fixture = s.file("fixture.img");
    ASSERT_EQ(
        qtest::run("/usr/bin/perl",
                   {qtest::source_dir() + "/tests/images/fixture/make-fixture.pl", fixture}, {})
            .status,
        0);
    for (const char* format : {"dart-rle", "dart-lzh+macbinary", "ndif-adc", "ndif-raw+binhex"}) {
        std::remove(s.file("._disk.img").c_str());  // the last one's resource fork
        RunResult r =
            qtest::run("/usr/bin/perl",
                       {qtest::source_dir() + "/tests/images/make-container.pl", s.file("disk.img"),
                        format, qtest::source_dir() + "/tests/images/fixture"},
                       {});
        ASSERT_EQ(r.status, 0) << r.err;
        std::remove(s.file("raw.img").c_str());
        RunResult c = run(s, "qimage", {"convert", "disk.img", "raw.img"});
        EXPECT_EQ(c.status, 0) << format << ": " << c.err;
        EXPECT_TRUE(qtest::read_file(s.file("raw.img")) == qtest::read_file(fixture)) << format;
    }
}

}  // namespace

}  // namespace quivane
