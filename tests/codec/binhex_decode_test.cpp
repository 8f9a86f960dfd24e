// The decoder: round trips of every kind of section, in any pieces of bytes
// and of text; the encoded data found among other lines, white space and
// line ends passed over wherever they stand; the failures of the text, and
// the source's failure and end each met once.
#include "codec/binhex_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "codec/binhex_encode.h"
#include "codec/binhex_strings.h"

namespace quivane {

namespace {

using namespace binhex_strings;

TEST(BinHexDecoder, RoundTrips) {
    std::string mixed;
    for (int i = 0; i < 3000; i++) mixed += static_cast<char>(i % 3 == 0 ? 0x90 : i & 0xFF);
    const struct {
        const char* what;
        std::vector<std::string> sections;
    } rows[] = {
        {"empty sections", {"", "", ""}},
        {"one byte each", {"x", "\x90", std::string(1, '\0')}},
        {"zeros run into a zero CRC and on",
         {"hdr", std::string(700, '\0'), std::string(300, '\0')}},
        {"long runs", {std::string(1000, 'A'), std::string(256, '\x90'), std::string(255, 'B')}},
        {"0x90 everywhere", {mixed, std::string(3, '\x90'), bytes({0x90, 0x00, 0x90, 0x01})}},
        {"3k+1 ending", {"abcd"}},
        {"3k+2 ending", {"abcde"}},
    };
    for (const auto& row : rows) {
        std::string file = encode_sections(row.sections);
        std::vector<size_t> sizes;
        for (const auto& s : row.sections) sizes.push_back(s.size());
        for (size_t piece : {size_t(1), size_t(7), size_t(1) << 20}) {
            for (size_t chunk : {size_t(1), size_t(5), size_t(BINHEX_TEXT_BUFFER)}) {
                Decoded r = decode_sections(file, sizes, piece, chunk);
                EXPECT_EQ(r.error, "") << row.what << " piece " << piece << " chunk " << chunk;
                EXPECT_EQ(r.sections, row.sections)
                    << row.what << " piece " << piece << " chunk " << chunk;
            }
        }
    }
}

// Coders keep no state in common: one text is decoded and encoded again a
// few bytes at a time, decoder and encoder going together, while a third
// encoder writes a different text in between.
TEST(BinHexDecoder, CodersAreIndependent) {
    std::string data;
    for (int i = 0; i < 5000; i++) data += static_cast<char>(i % 7 == 0 ? 0x90 : (i / 5) & 0xFF);
    const std::string source = encode_sections({data});
    TextSource in{source};
    TextSink out, other;
    BinHexDecoder reader;
    BinHexEncoder writer, third;
    ASSERT_TRUE(binhex_decode_start(&reader, in.source()).ok());
    ASSERT_TRUE(binhex_encode_start(&writer, out.sink()).ok());
    ASSERT_TRUE(binhex_encode_start(&third, other.sink()).ok());
    char piece[7];
    for (size_t at = 0; at < data.size(); at += sizeof piece) {
        size_t n = std::min(sizeof piece, data.size() - at);
        ASSERT_TRUE(binhex_decode(&reader, piece, n).ok()) << at;
        ASSERT_TRUE(binhex_encode(&writer, piece, n).ok());
        ASSERT_TRUE(binhex_encode(&third, "AAAAB", 5).ok());
    }
    Status checked = binhex_decode_crc(&reader);
    EXPECT_TRUE(checked.ok()) << checked.message();
    Status finished = binhex_decode_finish(&reader);
    EXPECT_TRUE(finished.ok()) << finished.message();
    ASSERT_TRUE(binhex_encode_crc(&writer).ok());
    ASSERT_TRUE(binhex_encode_finish(&writer).ok());
    ASSERT_TRUE(binhex_encode_crc(&third).ok());
    ASSERT_TRUE(binhex_encode_finish(&third).ok());
    EXPECT_EQ(out.text, source);
    std::string repeated;
    for (size_t at = 0; at < data.size(); at += sizeof piece) repeated += "AAAAB";
    EXPECT_EQ(other.text, encode_sections({repeated}));
}

// Rewraps the encoded characters of file into lines of width, ended by eol.
std::string rewrap(const std::string& file, size_t width, const std::string& eol,
                   const std::string& before) {
    std::string chars = ":" + encoded_chars(file) + ":";
    std::string out =
        before + "(This file must be converted with BinHex 5.0 or so)" + eol + eol + " \t" + eol;
    for (size_t i = 0; i < chars.size(); i += width) out += chars.substr(i, width) + eol;
    return out;
}

TEST(BinHexDecoder, ToleratesMailHeadersAndLineEnds) {
    const std::vector<std::string> sections = {"Name", std::string(200, 'z') + "tail", "r"};
    std::string file = encode_sections(sections);
    const struct {
        size_t width;
        const char* eol;
        const char* before;
    } rows[] = {
        {64, "\n", ""},
        {64, "\r", ""},
        {64, "\r\n", ""},
        {13, "\r\n", "From: someone\r\nSubject: (a file)\r\n\r\n"},
        {1, "\n", "(This file must be\n"},
        {77, " \r\n", "junk (This file must"},
    };
    for (const auto& row : rows) {
        Decoded r = decode_sections(rewrap(file, row.width, row.eol, row.before), {4, 204, 1});
        EXPECT_EQ(r.error, "") << row.width;
        EXPECT_EQ(r.sections, sections) << row.width;
    }
}

// The reader decodes runs of whole groups together, takes line ends out of
// their way and expands runs inside them: line ends at every place in the
// groups, run marks and run counts at every place among the bytes, and
// reads that end inside runs, or text that ends inside groups, decode as
// one by one.
TEST(BinHexDecoder, LineEndsAndRunMarksAtEveryPlace) {
    std::string data = literal_bytes(1500);
    for (size_t i = 0; i < data.size(); i += 1 + i % 14) data[i] = '\x90';
    for (size_t n : {2, 3, 4, 5, 6, 40, 255, 256, 300})
        data += std::string(n, 'r') + "x" + std::string(n, '\x90') + "y";
    data += std::string(40, 'q') + "tail";
    const std::string file = encode_sections({"h", data});
    for (const char* eol : {"\n", "\r\n", " \n"}) {
        for (size_t width = 1; width <= 70; width++) {
            std::string text = rewrap(file, width, eol, "");
            for (size_t piece : {size_t(5), size_t(7), size_t(1) << 20}) {
                // The text comes whole, or in pieces that end at every place
                // of the groups and lines in turn.
                for (size_t chunk : {size_t(BINHEX_TEXT_BUFFER), 61 + width % 7}) {
                    Decoded r = decode_sections(text, {1, data.size()}, piece, chunk);
                    EXPECT_EQ(r.error, "") << width << " piece " << piece << " chunk " << chunk;
                    EXPECT_EQ(r.sections, (std::vector<std::string>{"h", data})) << width;
                }
            }
        }
    }
}

// A foreign character fails the read where the decoder needs it, wherever it
// stands among the groups; after the data it is a corrupt end.
TEST(BinHexDecoder, ForeignCharacterAtEveryPlace) {
    std::string data = literal_bytes(200);
    data[50] = '\x90';
    const std::string chars = encoded_chars(encode_sections({data}));
    const size_t coded = data.size() + 1 + 2;  // the 0x90 takes two bytes; the CRC
    const size_t needed = coded / 3 * 4 + (coded % 3 == 0 ? 0 : coded % 3 + 1);
    for (size_t at = 0; at <= chars.size(); at++) {
        std::string body = chars.substr(0, at) + "~" + chars.substr(at);
        std::string text = id_line + "\n:";
        for (size_t i = 0; i < body.size(); i += 64) text += body.substr(i, 64) + "\n";
        Decoded r = decode_sections(text + ":\n", {data.size()});
        EXPECT_EQ(r.error,
                  at < needed ? "illegal character in hqx file" : "corrupt end of hqx file")
            << at;
    }
}

TEST(BinHexDecoder, Failures) {
    const std::string good = encode_sections({"header", "data fork", ""});
    const std::vector<size_t> sizes = {6, 9, 0};
    std::string body = encoded_chars(good);
    auto with_body = [&](const std::string& b) { return id_line + "\n:" + b + ":\n"; };
    std::string flipped = body;
    flipped[12] = flipped[12] == 'A' ? 'B' : 'A';  // inside the data fork
    const struct {
        const char* what;
        std::string text;
        const char* error;
    } rows[] = {
        {"empty file", "", "hqx file header not found"},
        {"other tool's line",
         "(This file must be converted; you knew that already.)\n:" + body + ":\n",
         "hqx file header not found"},
        {"no line end", id_line, "corrupt hqx file"},
        {"no colon", id_line + "\n\n  x" + body + ":\n", "corrupt hqx file"},
        {"only white space after", id_line + "\n \n", "corrupt hqx file"},
        {"colon inside", with_body(body.substr(0, 10) + ":" + body.substr(10)),
         "illegal character in hqx file"},
        {"foreign character", with_body(body.substr(0, 10) + "~" + body.substr(10)),
         "illegal character in hqx file"},
        {"cut short", id_line + "\n:" + body.substr(0, 14), "unexpected end of file"},
        {"changed byte", with_body(flipped), "CRC checksum error"},
        {"no closing colon", id_line + "\n:" + body + "\n", "corrupt end of hqx file"},
        {"extra after data", with_body(body + "AB"), "corrupt end of hqx file"},
    };
    for (const auto& row : rows) {
        Decoded r = decode_sections(row.text, sizes);
        EXPECT_EQ(r.error, row.error) << row.what;
    }
    EXPECT_EQ(decode_sections(good, sizes).error, "");
}

TEST(BinHexDecoder, LastGroupFilledByOtherWriters) {
    // Some writers fill the last group with zero bytes to four characters.
    const struct {
        std::string section;  // with its CRC: 3k+1 or 3k+2 bytes in all
        std::string fill;     // characters added before the closing ':'
        const char* error;
    } rows[] = {
        {"ab", "", ""},    // 4 bytes: two characters
        {"ab", "[!", ""},  // the group completed
        {"ab", "[!!", "corrupt end of hqx file"},
        {"abc", "", ""},  // 5 bytes: four characters, the last our own '!'
        {"abc", "!", "corrupt end of hqx file"},
        {"abcd", "!", ""},  // a full group, then a stray '!'
        {"abcd", "!!", "corrupt end of hqx file"},
    };
    for (const auto& row : rows) {
        std::string chars = encoded_chars(encode_sections({row.section}));
        std::string text = id_line + "\n:" + chars + row.fill + ":\n";
        EXPECT_EQ(decode_sections(text, {row.section.size()}).error, row.error)
            << row.section << row.fill;
    }
}

// A source that gives its text and then fails, or ends, and counts how
// often it is asked.
struct FailingSource {
    std::string text;
    bool fails;
    int reads = 0;
    BinHexSource source() {
        return {[](void* context, unsigned char* out, size_t room) -> Result<size_t> {
                    auto* s = static_cast<FailingSource*>(context);
                    if (s->reads++ == 0) {
                        size_t n = std::min(room, s->text.size());
                        std::copy_n(s->text.data(), n, out);
                        return n;
                    }
                    if (s->fails) return Status::failure("error reading input file", EIO);
                    return size_t{0};
                },
                this};
    }
};

// The source's failure comes back as it is, and its failure or its end is
// final: the decoder asks no more of it (a terminal at its end, or a read
// the user's signal ended, would wait again).
TEST(BinHexDecoder, SourceFailureAndEndAreFinal) {
    // The opening and two characters, a byte of the three wanted.
    const std::string text = id_line + "\n:" + encoded_chars(encode_sections({"abc"})).substr(0, 2);
    for (bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "failure" : "end");
        FailingSource in{text, fails};
        BinHexDecoder decoder;
        ASSERT_TRUE(binhex_decode_start(&decoder, in.source()).ok());
        char buf[3];
        Status read = binhex_decode(&decoder, buf, sizeof buf);
        EXPECT_STREQ(read.message(), fails ? "error reading input file" : "unexpected end of file");
        EXPECT_EQ(read.error(), fails ? EIO : 0);
        Status finished = binhex_decode_finish(&decoder);
        EXPECT_STREQ(finished.message(),
                     fails ? "error reading input file" : "corrupt end of hqx file");
        EXPECT_EQ(in.reads, 2);
    }
    FailingSource nothing{"", true};
    BinHexDecoder decoder;
    Status started = binhex_decode_start(&decoder, nothing.source());
    EXPECT_STREQ(started.message(), "hqx file header not found");
}

}  // namespace

}  // namespace quivane
