// The BinHex codec over strings: a sink that keeps the text, a source that
// hands its text over in pieces of a given size, and encodings and decodings
// of whole sections through them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/binhex_decode.h"
#include "codec/binhex_encode.h"

namespace quivane::binhex_strings {

const std::string alphabet = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
const std::string id_line = "(This file must be converted with BinHex 4.0)";

struct TextSink {
    std::string text;
    BinHexSink sink() {
        return {[](void* context, const char* t, size_t n) {
                    static_cast<TextSink*>(context)->text.append(t, n);
                    return Status();
                },
                this};
    }
};

struct TextSource {
    std::string text;
    size_t piece = BINHEX_TEXT_BUFFER;  // the most characters one read gives
    size_t at = 0;
    int reads = 0;
    BinHexSource source() {
        return {[](void* context, unsigned char* out, size_t room) -> Result<size_t> {
                    auto* s = static_cast<TextSource*>(context);
                    s->reads++;
                    size_t n = std::min({room, s->piece, s->text.size() - s->at});
                    std::copy_n(s->text.data() + s->at, n, out);
                    s->at += n;
                    return n;
                },
                this};
    }
};

// Encodes the sections (each ended by its CRC unless bare), handing the
// encoder piece bytes at a time: the text.
inline std::string encode_sections(const std::vector<std::string>& sections, bool bare = false,
                                   size_t piece = 1 << 20) {
    TextSink out;
    BinHexEncoder encoder;
    EXPECT_TRUE(binhex_encode_start(&encoder, out.sink()).ok());
    for (const std::string& s : sections) {
        for (size_t at = 0; at < s.size(); at += piece)
            EXPECT_TRUE(
                binhex_encode(&encoder, s.data() + at, std::min(piece, s.size() - at)).ok());
        if (!bare) {
            EXPECT_TRUE(binhex_encode_crc(&encoder).ok());
        }
    }
    EXPECT_TRUE(binhex_encode_finish(&encoder).ok());
    return out.text;
}

struct Decoded {
    std::vector<std::string> sections;
    std::string error;  // empty on success
};

// Decodes sections of the given sizes (each followed by its CRC) from text,
// piece bytes per binhex_decode, the source giving chunk characters per
// read, then the end: the sections, or the first failure's message.
inline Decoded decode_sections(const std::string& text, const std::vector<size_t>& sizes,
                               size_t piece = 1 << 20, size_t chunk = BINHEX_TEXT_BUFFER) {
    TextSource in{text, chunk};
    BinHexDecoder decoder;
    Decoded r;
    if (Status s = binhex_decode_start(&decoder, in.source()); !s.ok()) {
        r.error = s.message();
        return r;
    }
    for (size_t size : sizes) {
        std::string s(size, '\0');
        for (size_t at = 0; at < size && r.error.empty(); at += piece) {
            size_t n = std::min(piece, size - at);
            if (Status read = binhex_decode(&decoder, s.data() + at, n); !read.ok())
                r.error = read.message();
        }
        if (r.error.empty())
            if (Status checked = binhex_decode_crc(&decoder); !checked.ok())
                r.error = checked.message();
        if (!r.error.empty()) return r;
        r.sections.push_back(s);
    }
    if (Status finished = binhex_decode_finish(&decoder); !finished.ok())
        r.error = finished.message();
    return r;
}

// The characters between the opening and the closing ':'.
inline std::string encoded_chars(const std::string& file) {
    size_t start = file.find(':');
    size_t end = file.rfind(':');
    std::string out;
    for (size_t i = start + 1; i < end; i++)
        if (file[i] != '\n') out += file[i];
    return out;
}

inline std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

// n bytes without runs or 0x90, which the run-length coder passes unchanged.
inline std::string literal_bytes(size_t n) {
    std::string s;
    for (size_t i = 0; s.size() < n; i++)
        if (static_cast<unsigned char>(i * 7) != 0x90) s += static_cast<char>(i * 7);
    return s;
}

}  // namespace quivane::binhex_strings
