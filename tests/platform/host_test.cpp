/*
 * Checks buffered reading and writing, then direct positioned access through descriptors. The
 * reader cases compare a text-mode and a binary read of the same bytes, with inputs built around
 * HOST_BUFFER_SIZE so that line ends fall on the buffer's edge. The writer cases check order
 * across blocks of mixed sizes and when an error becomes visible.
 */
#include "platform/host.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/harness.h"

namespace quivane {

namespace {

// Reads to the end in requests of chunk bytes, which is independent of the reader's own buffer
// size. The loop stops on zero or a negative count, so the check after it tells end of file from a
// read error.
std::string read_all(const std::string& path, bool text, size_t chunk) {
    HostReader r;
    EXPECT_EQ(host_reader_open(&r, path.c_str(), text), 0);
    std::string out, buf(chunk, '\0');
    long n;
    while ((n = host_reader_read(&r, buf.data(), chunk)) > 0)
        out.append(buf.data(), static_cast<size_t>(n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(host_reader_close(&r), 0);
    return out;
}

}  // namespace

TEST(HostReader, TextModeTurnsCrLfIntoLf) {
    struct Case {
        const char* what;
        std::string in;
        std::string text;
    };
    // A CR LF pair that straddles the buffer boundary still becomes one LF.
    std::string straddle = std::string(HOST_BUFFER_SIZE - 1, 'a') + "\r\nz";
    // The CR is the last byte of a full first buffer, so whether to keep it depends on the z that
    // only the next fill brings in.
    std::string lone_at_edge = std::string(HOST_BUFFER_SIZE - 1, 'a') + "\rz";
    // Only a CR directly before an LF is dropped: in "a\r\r\nb" the first CR is followed by
    // another CR and stays, the second goes, and five bytes become four.
    const Case cases[] = {
        {"plain", "one\ntwo\n", "one\ntwo\n"},
        {"dos lines", "one\r\ntwo\r\n", "one\ntwo\n"},
        {"lone CR kept", "a\rb\r", "a\rb\r"},
        {"CR CR LF", "a\r\r\nb", "a\r\nb"},
        {"empty", "", ""},
        {"straddling pair", straddle, std::string(HOST_BUFFER_SIZE - 1, 'a') + "\nz"},
        {"lone CR at the edge", lone_at_edge, lone_at_edge},
    };
    qtest::ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("in");
        qtest::write_file(path, c.in);
        // Requests of 1 and 3 bytes split line ends between calls, which must not change the
        // result.
        for (size_t chunk : {size_t{1}, size_t{3}, size_t{100000}}) {
            EXPECT_EQ(read_all(path, true, chunk), c.text) << "chunk " << chunk;
            EXPECT_EQ(read_all(path, false, chunk), c.in) << "chunk " << chunk;
        }
    }
}

TEST(HostReader, GetcAndMissingFile) {
    qtest::ScratchDir dir;
    qtest::write_file(dir.file("f"), "x\r\n");
    HostReader r;
    ASSERT_EQ(host_reader_open(&r, dir.file("f").c_str(), true), 0);
    EXPECT_EQ(host_reader_getc(&r), 'x');
    EXPECT_EQ(host_reader_getc(&r), '\n');
    EXPECT_EQ(host_reader_getc(&r), -1);
    host_reader_close(&r);
    EXPECT_EQ(host_reader_open(&r, dir.file("none").c_str(), false), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(HostWriter, WritesSmallAndLargeBlocksInOrder) {
    qtest::ScratchDir dir;
    std::string path = dir.file("out");
    HostWriter w;
    ASSERT_EQ(host_writer_open(&w, path.c_str(), HOST_CREATE | HOST_TRUNCATE, true), 0);
    std::string expect;
    // The first two blocks total HOST_BUFFER_SIZE + 2, crossing the buffer's edge by two bytes;
    // the fourth is larger than the whole buffer while earlier bytes may still be waiting in it.
    for (size_t n : {size_t{5}, size_t{HOST_BUFFER_SIZE - 3}, size_t{7},
                     size_t{3 * HOST_BUFFER_SIZE}, size_t{1}}) {
        // The fill letter follows from the bytes written so far, 'a' at 0 and 'f' at 5, so blocks
        // written out of order would show.
        std::string block(n, static_cast<char>('a' + expect.size() % 26));
        block.back() = '\n';
        ASSERT_EQ(host_writer_write(&w, block.data(), block.size()), static_cast<long>(n));
        expect += block;
    }
    ASSERT_EQ(host_writer_close(&w), 0);
    EXPECT_EQ(qtest::read_file(path), expect);
}

TEST(HostWriter, ExclusiveCreateRefusesAnExistingFile) {
    qtest::ScratchDir dir;
    qtest::write_file(dir.file("there"), "keep");
    HostWriter w;
    EXPECT_EQ(host_writer_open(&w, dir.file("there").c_str(), HOST_CREATE | HOST_EXCLUSIVE, false),
              -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(qtest::read_file(dir.file("there")), "keep");
}

TEST(HostWriter, FailureSurfacesAtClose) {
    HostWriter w;
    // On Linux /dev/full opens normally but fails writes with ENOSPC. The three bytes are accepted
    // into the buffer, so the error appears only when close flushes them, and callers must check
    // that result.
    ASSERT_EQ(host_writer_open(&w, "/dev/full", 0, false), 0);
    EXPECT_EQ(host_writer_write(&w, "abc", 3), 3);
    EXPECT_EQ(host_writer_close(&w), -1);
    EXPECT_EQ(errno, ENOSPC);
}

TEST(Host, SixtyFourBitOffsets) {
    qtest::ScratchDir dir;
    int fd = host_open(dir.file("sparse").c_str(), HOST_READ | HOST_WRITE | HOST_CREATE);
    ASSERT_GE(fd, 0);
    // The offset is 5368709120; cut to 32 bits it would be 1073741824. Write and read would still
    // agree there, so the size checks below are what expose a narrowed offset.
    const int64_t far = int64_t{5} << 30;  // beyond 4 GiB
    ASSERT_EQ(host_pwrite(fd, "HFS", 3, far), 3);
    char buf[4] = {};
    EXPECT_EQ(host_pread(fd, buf, 3, far), 3);
    EXPECT_STREQ(buf, "HFS");
    EXPECT_EQ(host_seek(fd, 0, HOST_SEEK_END), far + 3);
    // Reading exactly at the end returns 0, not an error.
    EXPECT_EQ(host_pread(fd, buf, 3, far + 3), 0);
    HostStat st;
    ASSERT_EQ(host_fstat(fd, &st), 0);
    EXPECT_EQ(st.size, far + 3);
    EXPECT_TRUE(st.is_regular);
    ASSERT_EQ(host_truncate(fd, 10), 0);
    EXPECT_EQ(host_seek(fd, 0, HOST_SEEK_END), 10);
    EXPECT_EQ(host_close(fd), 0);
    EXPECT_FALSE(host_is_raw_drive("A:"));
}

}  // namespace quivane
