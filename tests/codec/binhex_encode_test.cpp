// The encoder's text: run-length coding, the 6-bit groups and their last
// group, the lines, the CRCs; the same text whatever pieces the bytes come
// in, and a failure of the sink returned as it is.
#include "codec/binhex_encode.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "codec/binhex_strings.h"

namespace quivane {

namespace {

using namespace binhex_strings;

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

struct RunRow {
    const char* what;
    std::string input;
    std::string coded;  // the bytes handed to the 6-bit encoder
};

TEST(BinHexEncoder, RunLengthCoding) {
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
        std::string file = encode_sections({row.input}, true);
        std::string decoded = six_bit_decode(encoded_chars(file));
        ASSERT_GE(decoded.size(), row.coded.size()) << row.what;
        EXPECT_EQ(decoded.substr(0, row.coded.size()), row.coded) << row.what;
        EXPECT_LE(decoded.size() - row.coded.size(), 1u)
            << row.what;  // a zero filling the last group
    }
}

// Runs and stretches of plain bytes that cross the ends of the pieces
// handed to the writer code as when the bytes come at once.
TEST(BinHexEncoder, PiecesGiveTheSameFile) {
    std::string data = literal_bytes(5000);
    for (int n = 1; n <= 300; n += 7)
        data += std::string(static_cast<size_t>(n), static_cast<char>(n % 5 ? 'A' : 0x90)) + "xy";
    for (int i = 0; i < 4000; i++) data += static_cast<char>((i * 2654435761u) >> 24);
    const std::string whole = encode_sections({data});
    for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(4099)})
        EXPECT_EQ(encode_sections({data}, false, piece), whole) << piece;
    EXPECT_EQ(decode_sections(whole, {data.size()}, 5).sections, std::vector<std::string>{data});
}

TEST(BinHexEncoder, LastGroupLengths) {
    // Bytes after run-length coding: 3k -> 4k characters, 3k+1 -> 4k+2, 3k+2 -> 4k+4 ending in '!'.
    const struct {
        std::string input;
        size_t chars;
    } rows[] = {{"A", 2}, {"AB", 4}, {"ABC", 4}, {"ABCD", 6}, {"ABCDE", 8}, {"ABCDEF", 8}};
    for (const auto& row : rows) {
        std::string chars = encoded_chars(encode_sections({row.input}, true));
        EXPECT_EQ(chars.size(), row.chars) << row.input;
        if (row.input.size() % 3 == 2) {
            EXPECT_EQ(chars.back(), '!') << row.input;
        }
    }
}

TEST(BinHexEncoder, FileLayoutAndLines) {
    std::string data;
    for (int i = 0; i < 5000; i++) data += static_cast<char>((i * 7) % 251);
    std::string file = encode_sections({"", data});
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

TEST(BinHexEncoder, EmptySectionsCarryZeroCrc) {
    std::string decoded = six_bit_decode(encoded_chars(encode_sections({"", ""})));
    // Two zero CRCs: four zero bytes, coded as one run.
    EXPECT_EQ(decoded.substr(0, 3), bytes({0x00, 0x90, 0x04}));
}

// A sink that fails after taking `room` characters, with ENOSPC.
struct FullSink {
    size_t room;
    size_t taken = 0;
    int writes = 0;
    BinHexSink sink() {
        return {[](void* context, const char*, size_t n) {
                    auto* s = static_cast<FullSink*>(context);
                    s->writes++;
                    if (s->taken + n > s->room) return Status::failure("sink full", ENOSPC);
                    s->taken += n;
                    return Status();
                },
                this};
    }
};

// The sink's failure comes back as it is, from the call that met it, and
// ends the encoding there: from the finish when the text fits in one
// buffer, else from the encoding that filled one.
TEST(BinHexEncoder, SinkFailuresComeBack) {
    const std::string data = literal_bytes(100000);
    for (size_t size : {size_t(3), data.size()}) {
        FullSink sink{0};
        BinHexEncoder encoder;
        ASSERT_TRUE(binhex_encode_start(&encoder, sink.sink()).ok());
        Status encoded = binhex_encode(&encoder, data.data(), size);
        EXPECT_EQ(encoded.ok(), size < BINHEX_TEXT_BUFFER) << size;
        Status s = encoded.ok() ? binhex_encode_finish(&encoder) : encoded;
        EXPECT_STREQ(s.message(), "sink full") << size;
        EXPECT_EQ(s.error(), ENOSPC) << size;
        EXPECT_EQ(sink.writes, 1) << size;
    }
}

}  // namespace

}  // namespace quivane
