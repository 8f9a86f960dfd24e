// An image inside BinHex 4.0, read through the layer: any byte of the data
// fork at any offset, forwards and backwards across the decoder's pieces and
// across runs that straddle them, equals the fork our encoder was given;
// damaged text, a wrong CRC and writes are refused.
#include "hfs/io/binhex_layer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "codec/binhex_encode.h"
#include "codec/binhex_header.h"
#include "hfs/io/file_layer.h"
#include "support/harness.h"

namespace quivane {

namespace {

// A fork of long runs and of bytes that do not repeat, so that runs cross
// the 64 KiB pieces and the pieces start inside 6-bit groups.
std::string fork_data(size_t size) {
    std::string d(size, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245 + 12345;
        bool run = (i / 1000) % 3 == 0;
        d[i] = static_cast<char>(run ? 0x90 * ((i / 1000) % 2) : (x >> 16));
    }
    return d;
}

// The text of a file whose header claims claimed bytes of data fork (the
// size of data when 0) and which holds data.
std::string binhex_of(const std::string& data, uint32_t claimed = 0) {
    std::string text;
    BinHexEncoder enc;
    BinHexSink sink{[](void* ctx, const char* t, size_t n) {
                        static_cast<std::string*>(ctx)->append(t, n);
                        return Status{};
                    },
                    &text};
    BinHexHeader h{};
    std::strcpy(h.name, "disk.img");
    h.dsize = claimed ? claimed : static_cast<uint32_t>(data.size());
    EXPECT_TRUE(binhex_encode_start(&enc, sink).ok());
    EXPECT_TRUE(binhex_write_header(&enc, &h).ok());
    EXPECT_TRUE(binhex_encode(&enc, data.data(), data.size()).ok());
    EXPECT_TRUE(binhex_encode_crc(&enc).ok());
    EXPECT_TRUE(binhex_encode_crc(&enc).ok());  // the empty resource fork
    EXPECT_TRUE(binhex_encode_finish(&enc).ok());
    return text;
}

struct Opened {
    int fd = -1;
    Result<std::unique_ptr<MediumLayer>> layer = Status::failure(nullptr, EINVAL);
    bool recognised = false;
    ~Opened() {
        if (fd >= 0) close(fd);
    }
};

void open_text(Opened& o, const qtest::Session& s, const std::string& text) {
    qtest::write_file(s.file("disk.hqx"), text);
    o.fd = ::open(s.file("disk.hqx").c_str(), O_RDONLY);
    auto file = std::make_unique<FileLayer>(o.fd);
    o.recognised = binhex_recognised(*file);
    o.layer = binhex_attach(std::move(file));
}

TEST(BinHexLayer, ReadsAnyRangeOfTheDataForkInAnyOrder) {
    qtest::Session s;
    const std::string data = fork_data(300 * 1024 + 77);
    Opened o;
    open_text(o, s, "From: someone\nSubject: a disk\n\n" + binhex_of(data));
    ASSERT_TRUE(o.recognised);
    ASSERT_TRUE(o.layer.ok()) << o.layer.status().message();
    MediumLayer& l = **o.layer;
    EXPECT_EQ(l.size(), data.size());
    const std::pair<uint64_t, size_t> reads[] = {
        {200000, 5000},  {0, 512},   {65536 - 3, 10}, {data.size() - 100, 100},
        {131071, 65538}, {65536, 1}, {1024, 300000},  {data.size() - 1, 1},
    };
    for (const auto& [at, n] : reads) {
        std::string got(n, '\0');
        ASSERT_TRUE(
            layer_transfer(l, false, reinterpret_cast<unsigned char*>(got.data()), n, at).ok())
            << at;
        EXPECT_TRUE(got == data.substr(at, n)) << "at " << at << ", " << n << " bytes";
    }
    unsigned char b;
    EXPECT_EQ(*l.pread(&b, 1, data.size()), 0u);
    EXPECT_EQ(l.pwrite(&b, 1, 0).status().error(), EROFS);
    EXPECT_NE(l.readonly_reason(), nullptr);
}

TEST(BinHexLayer, DamagedTextOrAWrongCrcIsRefusedInOneLine) {
    qtest::Session s;
    const std::string good = binhex_of(fork_data(100000));
    std::string crc = good;
    // A character inside the data fork, changed to another of the alphabet:
    // the fork decodes, to other bytes.
    size_t at = good.size() / 2;
    while (crc[at] == '\n') ++at;
    crc[at] = crc[at] == 'A' ? 'B' : 'A';
    std::string illegal = good;
    illegal[at] = '~';
    std::string cut = good.substr(0, good.size() / 3);
    // A header that claims 2 GiB over 100 bytes: the one pass ends with the
    // text, in time and memory bounded by the text.
    std::string oversize = binhex_of(std::string(100, 'x'), 0x7FFFFFF0);
    for (const std::string& text : {crc, illegal, cut, oversize}) {
        Opened o;
        open_text(o, s, text);
        EXPECT_TRUE(o.recognised);
        ASSERT_FALSE(o.layer.ok());
        std::string message = o.layer.status().message();
        EXPECT_EQ(message.rfind("damaged BinHex image: ", 0), 0u) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos);
    }
    Opened plain;
    open_text(plain, s, "just text\n");
    EXPECT_FALSE(plain.recognised);
}

}  // namespace

}  // namespace quivane
