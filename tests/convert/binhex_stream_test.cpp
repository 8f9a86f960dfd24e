// BinHex text on host descriptors: a file written through the output reads
// back through the input, and the host's failures carry its error number
// while a fault of the text carries none.
#include "convert/binhex_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/host.h"
#include "support/harness.h"

namespace quivane {

namespace {

TEST(BinHexStream, FileWrittenReadsBack) {
    qtest::ScratchDir dir;
    const std::string path = dir.file("f.hqx");
    std::string data;
    for (int i = 0; i < 200000; i++) data += static_cast<char>(i % 11 == 0 ? 0x90 : (i / 3) & 0xFF);
    int fd = host_open(path.c_str(), HOST_WRITE | HOST_CREATE | HOST_TRUNCATE);
    ASSERT_GE(fd, 0);
    BinHexOutput out;
    ASSERT_TRUE(binhex_output_open(&out, fd).ok());
    ASSERT_TRUE(binhex_encode(&out.encoder, data.data(), data.size()).ok());
    ASSERT_TRUE(binhex_encode_crc(&out.encoder).ok());
    ASSERT_TRUE(binhex_output_close(&out).ok());
    EXPECT_EQ(host_close(fd), 0) << "the caller's descriptor stays open";
    EXPECT_EQ(qtest::read_file(path).rfind("(This file must be converted with BinHex 4.0)\n:", 0),
              0u);

    fd = host_open(path.c_str(), HOST_READ);
    ASSERT_GE(fd, 0);
    BinHexInput in;
    ASSERT_TRUE(binhex_input_open(&in, fd).ok());
    std::string back(data.size(), '\0');
    ASSERT_TRUE(binhex_decode(&in.decoder, back.data(), back.size()).ok());
    EXPECT_TRUE(binhex_decode_crc(&in.decoder).ok());
    EXPECT_TRUE(binhex_input_close(&in).ok());
    EXPECT_EQ(host_close(fd), 0);
    EXPECT_TRUE(back == data);
}

// A failure of the host carries the host's error number for the caller to
// tell; a fault of the data carries none.
TEST(BinHexStream, FailuresCarryTheHostsErrorNumber) {
    if (!qtest::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    int full = host_open("/dev/full", HOST_WRITE);
    ASSERT_GE(full, 0);
    BinHexOutput writer;
    ASSERT_TRUE(binhex_output_open(&writer, full).ok());
    ASSERT_TRUE(binhex_encode(&writer.encoder, "abc", 3).ok());
    Status closed = binhex_output_close(&writer);
    host_close(full);
    EXPECT_STREQ(closed.message(), "error flushing output data");
    EXPECT_EQ(closed.error(), ENOSPC);

    qtest::ScratchDir dir;
    std::string path = dir.file("plain.txt");
    qtest::write_file(path, "no BinHex here\n");
    int fd = host_open(path.c_str(), HOST_READ);
    BinHexInput reader;
    Status opened = binhex_input_open(&reader, fd);
    host_close(fd);
    EXPECT_STREQ(opened.message(), "hqx file header not found");
    EXPECT_EQ(opened.error(), 0);

    // A source that cannot be read is no file without a header: a
    // directory opens, and its read fails with EISDIR.
    int unreadable = host_open(dir.path().c_str(), HOST_READ);
    ASSERT_GE(unreadable, 0);
    BinHexInput searching;
    Status failed = binhex_input_open(&searching, unreadable);
    host_close(unreadable);
    EXPECT_STREQ(failed.message(), "error reading input file");
    EXPECT_EQ(failed.error(), EISDIR);
}

}  // namespace

}  // namespace quivane
