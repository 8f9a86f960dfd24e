// LZHUF: what the corpus's writer (tests/images/ImageCoders.pm) encodes
// decodes to the bytes it was given, across the adaptive tree's rebuilds;
// an input that ends early or a match past the output is refused.
#include "codec/lzhuf.h"

#include <gtest/gtest.h>

#include <string>

#include "support/harness.h"

namespace quivane {

namespace {

// The writer's encoding of data.
std::string encoded(const std::string& data) {
    qtest::RunOptions opts;
    opts.input = data;
    qtest::RunResult r = qtest::run(
        "/usr/bin/perl",
        {"-I" + qtest::source_dir() + "/tests/images", "-MImageCoders=lzhuf_encode", "-e",
         "binmode STDIN; binmode STDOUT; local $/; print lzhuf_encode(scalar <STDIN>)"},
        opts);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

bool decode(const std::string& in, std::string* out) {
    return lzhuf_decode(reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                        reinterpret_cast<unsigned char*>(out->data()), out->size());
}

// Bytes no match finder shortens much, from a fixed generator.
std::string noise(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

TEST(Lzhuf, DecodesWhatTheWriterEncodes) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i % 17) + " of the text\r";
    // 40000 literals take the root's count past its limit: the tree is
    // rebuilt on the way.
    for (const std::string& data :
         {std::string("a"), std::string(20960, '\0'), text, noise(40000)}) {
        std::string in = encoded(data);
        std::string out(data.size(), '\x55');
        EXPECT_TRUE(decode(in, &out)) << data.size();
        EXPECT_TRUE(out == data) << data.size();
    }
}

TEST(Lzhuf, RefusesAnInputCutShortOrAMatchPastTheOutput) {
    std::string data = noise(3000) + std::string(500, 'z');
    std::string in = encoded(data);
    std::string out(data.size(), '\0');
    EXPECT_FALSE(decode(in.substr(0, in.size() / 2), &out));
    EXPECT_FALSE(decode("", &out));
    // The run of z's is a literal and then matches: an output ending
    // inside the first match is overrun.
    std::string zs = encoded(std::string(64, 'z'));
    std::string short_out(2, '\0');
    EXPECT_FALSE(decode(zs, &short_out));
}

}  // namespace

}  // namespace quivane
