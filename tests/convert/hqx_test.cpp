#include "convert/hqx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/host.h"
#include "support/harness.h"

namespace quivane {

namespace {

const std::string alphabet = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
const std::string id_line = "(This file must be converted with BinHex 4.0)";

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

// Runs the writer over the sections (each ended by its CRC unless bare) and
// returns the file it wrote.
std::string write_sections(const std::vector<std::string>& sections, bool bare = false) {
    qtest::ScratchDir dir;
    HqxStream hqx;
    std::string path = dir.file("out.hqx");
    int fd = host_open(path.c_str(), HOST_WRITE | HOST_CREATE | HOST_TRUNCATE);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(hqx_open_write(&hqx, fd).ok());
    for (const auto& s : sections) {
        EXPECT_TRUE(hqx_write(&hqx, s.data(), s.size()).ok());
        if (!bare) {
            EXPECT_TRUE(hqx_write_crc(&hqx).ok());
        }
    }
    EXPECT_TRUE(hqx_close_write(&hqx).ok());
    host_close(fd);
    return qtest::read_file(path);
}

// The characters between the opening and the closing ':'.
std::string encoded_chars(const std::string& file) {
    size_t start = file.find(':');
    size_t end = file.rfind(':');
    std::string out;
    for (size_t i = start + 1; i < end; i++)
        if (file[i] != '\n') out += file[i];
    return out;
}

// Independent 6-bit decoding: the bytes that whole characters make up.
std::string six_bit_decode(const std::string& chars) {
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : chars) {
        acc = (acc << 6) | static_cast<unsigned>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

struct ReadResult {
    std::vector<std::string> sections;
    std::string error;  // empty on success
};

// Reads sections of the given sizes (each followed by its CRC) from file
// text, piece bytes per hqx_read, then the end marker.
ReadResult read_sections(const std::string& text, const std::vector<size_t>& sizes,
                         size_t piece = 1 << 20) {
    qtest::ScratchDir dir;
    HqxStream hqx;
    std::string path = dir.file("in.hqx");
    qtest::write_file(path, text);
    ReadResult r;
    int fd = host_open(path.c_str(), HOST_READ);
    if (Status s = hqx_open_read(&hqx, fd); !s.ok()) {
        r.error = s.message();
        host_close(fd);
        return r;
    }
    for (size_t size : sizes) {
        std::string s(size, '\0');
        for (size_t at = 0; at < size && r.error.empty(); at += piece) {
            size_t n = std::min(piece, size - at);
            if (Status read = hqx_read(&hqx, s.data() + at, n); !read.ok())
                r.error = read.message();
        }
        if (r.error.empty())
            if (Status checked = hqx_check_crc(&hqx); !checked.ok()) r.error = checked.message();
        if (!r.error.empty()) {
            static_cast<void>(hqx_close_read(&hqx));
            host_close(fd);
            return r;
        }
        r.sections.push_back(s);
    }
    if (Status closed = hqx_close_read(&hqx); !closed.ok()) r.error = closed.message();
    host_close(fd);
    return r;
}

struct RunRow {
    const char* what;
    std::string input;
    std::string coded;  // the bytes handed to the 6-bit encoder
};

// n bytes without runs or 0x90, which the run-length coder passes unchanged.
std::string literal_bytes(size_t n) {
    std::string s;
    for (size_t i = 0; s.size() < n; i++)
        if (static_cast<unsigned char>(i * 7) != 0x90) s += static_cast<char>(i * 7);
    return s;
}

TEST(HqxWriter, RunLengthCoding) {
    const std::string literal = literal_bytes(10001);
    const RunRow rows[] = {
        {"long literal, several blocks and lines", literal, literal},
        {"runs between long literals", literal + std::string(9, 'A') + literal,
         literal + bytes({'A', 0x90, 9}) + literal},
        {"ten A", std::string(10, 'A'), bytes({0x41, 0x90, 10})},
        {"three A stay", "AAA", "AAA"},
        {"four A", "AAAA", bytes({0x41, 0x90, 4})},
        {"300 A", std::string(300, 'A'), bytes({0x41, 0x90, 0xFF, 0x41, 0x90, 0x2D})},
        {"single 0x90", bytes({0x90}), bytes({0x90, 0x00})},
        {"two 0x90", bytes({0x90, 0x90}), bytes({0x90, 0x00, 0x90, 0x00})},
        {"five 0x90", std::string(5, '\x90'), bytes({0x90, 0x00, 0x90, 0x05})},
        {"run then 0x90", bytes({'B', 'B', 'B', 'B', 'B', 0x90}), bytes({'B', 0x90, 5, 0x90, 0})},
        {"distinct", "ABC", "ABC"},
    };
    for (const auto& row : rows) {
        std::string file = write_sections({row.input}, true);
        std::string decoded = six_bit_decode(encoded_chars(file));
        ASSERT_GE(decoded.size(), row.coded.size()) << row.what;
        EXPECT_EQ(decoded.substr(0, row.coded.size()), row.coded) << row.what;
        EXPECT_LE(decoded.size() - row.coded.size(), 1u)
            << row.what;  // a zero filling the last group
    }
}

// Runs and stretches of plain bytes that cross the ends of the pieces
// handed to the writer code as when the bytes come at once.
TEST(HqxWriter, PiecesGiveTheSameFile) {
    std::string data = literal_bytes(5000);
    for (int n = 1; n <= 300; n += 7)
        data += std::string(static_cast<size_t>(n), static_cast<char>(n % 5 ? 'A' : 0x90)) + "xy";
    for (int i = 0; i < 4000; i++) data += static_cast<char>((i * 2654435761u) >> 24);
    const std::string whole = write_sections({data});
    for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(4099)}) {
        qtest::ScratchDir dir;
        HqxStream hqx;
        std::string path = dir.file("out.hqx");
        int fd = host_open(path.c_str(), HOST_WRITE | HOST_CREATE | HOST_TRUNCATE);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(hqx_open_write(&hqx, fd).ok());
        for (size_t at = 0; at < data.size(); at += piece)
            ASSERT_TRUE(hqx_write(&hqx, data.data() + at, std::min(piece, data.size() - at)).ok());
        ASSERT_TRUE(hqx_write_crc(&hqx).ok());
        ASSERT_TRUE(hqx_close_write(&hqx).ok());
        host_close(fd);
        EXPECT_EQ(qtest::read_file(path), whole) << piece;
    }
    EXPECT_EQ(read_sections(whole, {data.size()}, 5).sections, std::vector<std::string>{data});
}

TEST(HqxWriter, LastGroupLengths) {
    // Bytes after run-length coding: 3k -> 4k characters, 3k+1 -> 4k+2, 3k+2 -> 4k+4 ending in '!'.
    const struct {
        std::string input;
        size_t chars;
    } rows[] = {{"A", 2}, {"AB", 4}, {"ABC", 4}, {"ABCD", 6}, {"ABCDE", 8}, {"ABCDEF", 8}};
    for (const auto& row : rows) {
        std::string chars = encoded_chars(write_sections({row.input}, true));
        EXPECT_EQ(chars.size(), row.chars) << row.input;
        if (row.input.size() % 3 == 2) {
            EXPECT_EQ(chars.back(), '!') << row.input;
        }
    }
}

TEST(HqxWriter, FileLayoutAndLines) {
    std::string data;
    for (int i = 0; i < 5000; i++) data += static_cast<char>((i * 7) % 251);
    std::string file = write_sections({"", data});
    ASSERT_EQ(file.rfind(id_line + "\n:", 0), 0u);
    std::string body = file.substr(id_line.size() + 1);
    ASSERT_EQ(body.back(), '\n');
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = body.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(body.substr(at, nl - at));
    ASSERT_GT(lines.size(), 2u);
    for (size_t i = 0; i + 1 < lines.size(); i++) EXPECT_EQ(lines[i].size(), 64u) << "line " << i;
    EXPECT_LE(lines.back().size(), 65u);
    EXPECT_EQ(lines.back().back(), ':');
    EXPECT_EQ(body.find('\r'), std::string::npos);
}

TEST(HqxWriter, EmptySectionsCarryZeroCrc) {
    std::string decoded = six_bit_decode(encoded_chars(write_sections({"", ""})));
    // Two zero CRCs: four zero bytes, coded as one run.
    EXPECT_EQ(decoded.substr(0, 3), bytes({0x00, 0x90, 0x04}));
}

TEST(HqxCodec, RoundTrips) {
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
        std::string file = write_sections(row.sections);
        std::vector<size_t> sizes;
        for (const auto& s : row.sections) sizes.push_back(s.size());
        for (size_t piece : {size_t(1), size_t(7), size_t(1) << 20}) {
            ReadResult r = read_sections(file, sizes, piece);
            EXPECT_EQ(r.error, "") << row.what << " piece " << piece;
            EXPECT_EQ(r.sections, row.sections) << row.what << " piece " << piece;
        }
    }
}

// Streams keep no state in common: one file is copied into another a few
// bytes at a time, reader and writer open together, while a third stream
// writes a different file in between.
TEST(HqxCodec, StreamsAreIndependent) {
    std::string data;
    for (int i = 0; i < 5000; i++) data += static_cast<char>(i % 7 == 0 ? 0x90 : (i / 5) & 0xFF);
    const std::string source = write_sections({data});
    qtest::ScratchDir dir;
    std::string in_path = dir.file("in.hqx"), out_path = dir.file("out.hqx"),
                other_path = dir.file("other.hqx");
    qtest::write_file(in_path, source);
    int in = host_open(in_path.c_str(), HOST_READ);
    int out = host_open(out_path.c_str(), HOST_WRITE | HOST_CREATE | HOST_TRUNCATE);
    int other = host_open(other_path.c_str(), HOST_WRITE | HOST_CREATE | HOST_TRUNCATE);
    HqxStream reader, writer, third;
    ASSERT_TRUE(hqx_open_read(&reader, in).ok());
    ASSERT_TRUE(hqx_open_write(&writer, out).ok());
    ASSERT_TRUE(hqx_open_write(&third, other).ok());
    char piece[7];
    for (size_t at = 0; at < data.size(); at += sizeof piece) {
        size_t n = std::min(sizeof piece, data.size() - at);
        ASSERT_TRUE(hqx_read(&reader, piece, n).ok()) << at;
        ASSERT_TRUE(hqx_write(&writer, piece, n).ok());
        ASSERT_TRUE(hqx_write(&third, "AAAAB", 5).ok());
    }
    Status checked = hqx_check_crc(&reader);
    EXPECT_TRUE(checked.ok()) << checked.message();
    Status closed = hqx_close_read(&reader);
    EXPECT_TRUE(closed.ok()) << closed.message();
    ASSERT_TRUE(hqx_write_crc(&writer).ok());
    ASSERT_TRUE(hqx_close_write(&writer).ok());
    ASSERT_TRUE(hqx_write_crc(&third).ok());
    ASSERT_TRUE(hqx_close_write(&third).ok());
    for (int fd : {in, out, other}) host_close(fd);
    EXPECT_EQ(qtest::read_file(out_path), source);
    std::string repeated;
    for (size_t at = 0; at < data.size(); at += sizeof piece) repeated += "AAAAB";
    EXPECT_EQ(qtest::read_file(other_path), write_sections({repeated}));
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

TEST(HqxReader, ToleratesMailHeadersAndLineEnds) {
    const std::vector<std::string> sections = {"Name", std::string(200, 'z') + "tail", "r"};
    std::string file = write_sections(sections);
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
        ReadResult r = read_sections(rewrap(file, row.width, row.eol, row.before), {4, 204, 1});
        EXPECT_EQ(r.error, "") << row.width;
        EXPECT_EQ(r.sections, sections) << row.width;
    }
}

// The reader decodes runs of whole groups together, takes line ends out of
// their way and expands runs inside them: line ends at every place in the
// groups, run marks and run counts at every place among the bytes, and
// reads that end inside runs decode as one by one.
TEST(HqxReader, LineEndsAndRunMarksAtEveryPlace) {
    std::string data = literal_bytes(1500);
    for (size_t i = 0; i < data.size(); i += 1 + i % 14) data[i] = '\x90';
    for (size_t n : {2, 3, 4, 5, 6, 40, 255, 256, 300})
        data += std::string(n, 'r') + "x" + std::string(n, '\x90') + "y";
    data += std::string(40, 'q') + "tail";
    const std::string file = write_sections({"h", data});
    for (const char* eol : {"\n", "\r\n", " \n"}) {
        for (size_t width = 1; width <= 70; width++) {
            std::string text = rewrap(file, width, eol, "");
            for (size_t piece : {size_t(5), size_t(7), size_t(1) << 20}) {
                ReadResult r = read_sections(text, {1, data.size()}, piece);
                EXPECT_EQ(r.error, "") << width << " piece " << piece;
                EXPECT_EQ(r.sections, (std::vector<std::string>{"h", data})) << width;
            }
        }
    }
}

// A foreign character fails the read where the decoder needs it, wherever it
// stands among the groups; after the data it is a corrupt end.
TEST(HqxReader, ForeignCharacterAtEveryPlace) {
    std::string data = literal_bytes(200);
    data[50] = '\x90';
    const std::string chars = encoded_chars(write_sections({data}));
    const size_t coded = data.size() + 1 + 2;  // the 0x90 takes two bytes; the CRC
    const size_t needed = coded / 3 * 4 + (coded % 3 == 0 ? 0 : coded % 3 + 1);
    for (size_t at = 0; at <= chars.size(); at++) {
        std::string body = chars.substr(0, at) + "~" + chars.substr(at);
        std::string text = id_line + "\n:";
        for (size_t i = 0; i < body.size(); i += 64) text += body.substr(i, 64) + "\n";
        ReadResult r = read_sections(text + ":\n", {data.size()});
        EXPECT_EQ(r.error,
                  at < needed ? "illegal character in hqx file" : "corrupt end of hqx file")
            << at;
    }
}

TEST(HqxReader, Failures) {
    const std::string good = write_sections({"header", "data fork", ""});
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
        ReadResult r = read_sections(row.text, sizes);
        EXPECT_EQ(r.error, row.error) << row.what;
    }
    EXPECT_EQ(read_sections(good, sizes).error, "");
}

TEST(HqxReader, LastGroupFilledByOtherWriters) {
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
        std::string chars = encoded_chars(write_sections({row.section}));
        std::string text = id_line + "\n:" + chars + row.fill + ":\n";
        EXPECT_EQ(read_sections(text, {row.section.size()}).error, row.error)
            << row.section << row.fill;
    }
}

// A failure of the host carries the host's error number for the caller to
// tell; a fault of the data carries none.
TEST(HqxCodec, FailuresCarryTheHostsErrorNumber) {
    if (!qtest::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    int full = host_open("/dev/full", HOST_WRITE);
    ASSERT_GE(full, 0);
    HqxStream writer;
    ASSERT_TRUE(hqx_open_write(&writer, full).ok());
    ASSERT_TRUE(hqx_write(&writer, "abc", 3).ok());
    Status closed = hqx_close_write(&writer);
    host_close(full);
    EXPECT_STREQ(closed.message(), "error flushing output data");
    EXPECT_EQ(closed.error(), ENOSPC);

    qtest::ScratchDir dir;
    std::string path = dir.file("plain.txt");
    qtest::write_file(path, "no BinHex here\n");
    int fd = host_open(path.c_str(), HOST_READ);
    HqxStream reader;
    Status opened = hqx_open_read(&reader, fd);
    host_close(fd);
    EXPECT_STREQ(opened.message(), "hqx file header not found");
    EXPECT_EQ(opened.error(), 0);

    // A source that cannot be read is no file without a header: a
    // directory opens, and its read fails with EISDIR.
    int unreadable = host_open(dir.path().c_str(), HOST_READ);
    ASSERT_GE(unreadable, 0);
    HqxStream searching;
    Status failed = hqx_open_read(&searching, unreadable);
    host_close(unreadable);
    EXPECT_STREQ(failed.message(), "error reading input file");
    EXPECT_EQ(failed.error(), EISDIR);
}

}  // namespace

}  // namespace quivane
