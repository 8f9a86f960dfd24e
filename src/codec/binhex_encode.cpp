// The BinHex 4.0 encoder (the text: binhex_text.h). Bytes are run-length
// coded into the coded buffer; the 6-bit coder takes it in long stretches,
// whole groups of three bytes through a table of character pairs, straight
// into the text for the sink, which takes it a buffer at a time.
#include "codec/binhex_encode.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/binhex_text.h"
#include "codec/byte_lanes.h"
#include "codec/crc.h"

namespace quivane {

namespace {

constexpr unsigned char RUN_MARK = BINHEX_RUN_MARK;
constexpr int LINE_CHARS = BINHEX_LINE_CHARS;
// The text is handed over once it holds BINHEX_TEXT_BUFFER characters, at
// a line end; beyond them it keeps room for the line that may follow, a
// closing ':' behind it and the last line end.
constexpr size_t TEXT_CAPACITY = BINHEX_TEXT_BUFFER + LINE_CHARS + 2;

// Hands the text to the sink: success, or the sink's failure.
[[gnu::noinline]] Status hand_over(BinHexEncoder& enc) {
    size_t n = enc.text_length;
    enc.text_length = 0;
    return enc.sink.write(enc.sink.context, enc.text.get(), n);
}

// Ends the full open line, as another character follows it (the closing
// ':' may end the last line instead), handing the text over when it is
// long enough: success, or the failure.
inline Status end_line(BinHexEncoder& enc) {
    enc.text[enc.text_length++] = '\n';
    enc.line_length = 0;
    if (enc.text_length >= BINHEX_TEXT_BUFFER) return hand_over(enc);
    return Status();
}

// Adds characters to the lines, ending each full line before the next
// character: success, or the failure.
inline Status put_chars(BinHexEncoder& enc, const char* s, size_t n) {
    while (n > 0) {
        if (enc.line_length == LINE_CHARS)
            if (Status ended = end_line(enc); !ended.ok()) return ended;
        size_t take = std::min<size_t>(n, static_cast<size_t>(LINE_CHARS - enc.line_length));
        std::memcpy(enc.text.get() + enc.text_length, s, take);
        enc.text_length += take;
        enc.line_length += static_cast<int32_t>(take);
        s += take;
        n -= take;
    }
    return Status();
}

// Feeds one byte to the 6-bit coder: success, or the failure.
Status encode_byte(BinHexEncoder& enc, unsigned char b) {
    switch (enc.phase) {
        case 0:
            enc.pending = b & 3;
            enc.phase = 1;
            return put_chars(enc, &binhex_alphabet[b >> 2], 1);
        case 1: {
            unsigned v = (unsigned{enc.pending} << 4) | (b >> 4);
            enc.pending = b & 15;
            enc.phase = 2;
            return put_chars(enc, &binhex_alphabet[v], 1);
        }
        default: {
            unsigned v = (unsigned{enc.pending} << 2) | (b >> 6);
            enc.phase = 0;
            const char two[2] = {binhex_alphabet[v], binhex_alphabet[b & 63]};
            return put_chars(enc, two, 2);
        }
    }
}

// Two characters of the alphabet for each 12-bit value: a group of three
// bytes is two lookups.
constexpr std::array<std::array<char, 2>, 4096> make_pair_table() {
    std::array<std::array<char, 2>, 4096> t{};
    for (unsigned v = 0; v < 4096; v++) t[v] = {binhex_alphabet[v >> 6], binhex_alphabet[v & 63]};
    return t;
}
constexpr std::array<std::array<char, 2>, 4096> pair_table = make_pair_table();

// The four characters of the three bytes at p.
inline void encode_group(const unsigned char* p, char* out) {
    unsigned v = (unsigned{p[0]} << 16) | (unsigned{p[1]} << 8) | p[2];
    std::memcpy(out, pair_table[v >> 12].data(), 2);
    std::memcpy(out + 2, pair_table[v & 0xFFF].data(), 2);
}

// Encodes groups of three bytes into the open line while whole groups fit:
// the bytes taken.
size_t fill_line(BinHexEncoder& enc, const unsigned char* p, size_t n) {
    size_t i = 0;
    int32_t len = enc.line_length;
    char* out = enc.text.get() + enc.text_length;
    for (; len <= LINE_CHARS - 4 && n - i >= 3; i += 3, len += 4, out += 4)
        encode_group(p + i, out);
    enc.text_length += static_cast<size_t>(len - enc.line_length);
    enc.line_length = len;
    return i;
}

// Encodes n bytes: whole groups of three through the pair table, the rest
// byte by byte. Success, or the failure.
Status encode_bytes(BinHexEncoder& enc, const unsigned char* p, size_t n) {
    size_t i = 0;
    for (; i < n && enc.phase != 0; i++)
        if (Status s = encode_byte(enc, p[i]); !s.ok()) return s;
    while (n - i >= 3) {
        if (enc.line_length == LINE_CHARS)
            if (Status s = end_line(enc); !s.ok()) return s;
        i += fill_line(enc, p + i, n - i);
        if (n - i < 3 || enc.line_length == LINE_CHARS) continue;
        // A group that the line's end splits.
        char group[4];
        encode_group(p + i, group);
        if (Status s = put_chars(enc, group, 4); !s.ok()) return s;
        i += 3;
    }
    for (; i < n; i++)
        if (Status s = encode_byte(enc, p[i]); !s.ok()) return s;
    return Status();
}

// Encodes the coded bytes that wait: success, or the failure.
Status drain_coded(BinHexEncoder& enc) {
    size_t n = enc.coded_length;
    enc.coded_length = 0;
    return encode_bytes(enc, enc.coded, n);
}

// Adds n bytes that code as themselves to the coded bytes, encoding each
// full buffer: success, or the failure.
Status add_coded(BinHexEncoder& enc, const unsigned char* p, size_t n) {
    while (n > 0) {
        size_t take = std::min(n, sizeof enc.coded - enc.coded_length);
        std::memcpy(enc.coded + enc.coded_length, p, take);
        enc.coded_length += take;
        p += take;
        n -= take;
        if (enc.coded_length == sizeof enc.coded)
            if (Status s = drain_coded(enc); !s.ok()) return s;
    }
    return Status();
}

// Run-length codes the run of byte b, n times (1..255), into the coded
// bytes, encoding them first when they have no room: success, or the
// failure.
[[gnu::always_inline]] inline Status code_run(BinHexEncoder& enc, unsigned char b, int32_t n) {
    // A run adds at most four coded bytes.
    if (enc.coded_length > sizeof enc.coded - 4)
        if (Status s = drain_coded(enc); !s.ok()) return s;
    unsigned char* out = enc.coded + enc.coded_length;
    if (b != RUN_MARK) {
        if (n >= 4) {
            out[0] = b;
            out[1] = RUN_MARK;
            out[2] = static_cast<unsigned char>(n);
            enc.coded_length += 3;
        } else {
            for (int32_t i = 0; i < n; i++) out[i] = b;
            enc.coded_length += static_cast<size_t>(n);
        }
    } else if (n >= 3) {
        out[0] = RUN_MARK;
        out[1] = 0;
        out[2] = RUN_MARK;
        out[3] = static_cast<unsigned char>(n);
        enc.coded_length += 4;
    } else {
        for (int32_t i = 0; i < n; i++) {
            out[2 * i] = RUN_MARK;
            out[2 * i + 1] = 0;
        }
        enc.coded_length += 2 * static_cast<size_t>(n);
    }
    return Status();
}

// The end of the stretch from i on of bytes that are no run mark and differ
// from their follower (the last byte, whose follower is not known, ends it).
// Eight bytes a step while none of them ends it.
size_t plain_stretch(const unsigned char* p, size_t i, size_t length) {
#if defined(__SSE2__)
    // Sixteen bytes a step where the processor compares them at once.
    const __m128i mark = _mm_set1_epi8(static_cast<char>(RUN_MARK));
    for (; i + 17 <= length; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
        auto stops = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, mark), _mm_cmpeq_epi8(x, y))));
        if (stops) return i + static_cast<size_t>(__builtin_ctz(stops));
    }
#endif
    constexpr uint64_t marks = 0x9090909090909090ULL;
    for (; i + 9 <= length; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, p + i, 8);
        std::memcpy(&y, p + i + 1, 8);
        if (zero_bytes(x ^ marks) | zero_bytes(x ^ y)) break;
    }
    while (i + 1 < length && p[i] != RUN_MARK && p[i] != p[i + 1]) i++;
    return i;
}

}  // namespace

Status binhex_encode_start(BinHexEncoder* encoder, BinHexSink sink) {
    BinHexEncoder& enc = *encoder;
    enc.sink = sink;
    if (!enc.text) enc.text.reset(new (std::nothrow) char[TEXT_CAPACITY]);
    if (!enc.text) return Status::failure("error creating output buffer", ENOMEM);
    enc.phase = 0;
    enc.pending = 0;
    enc.run_byte = 0;
    enc.run_count = 0;
    enc.crc = 0;
    enc.coded_length = 0;
    constexpr size_t id_length = sizeof binhex_identification - 1;
    std::memcpy(enc.text.get(), binhex_identification, id_length);
    enc.text[id_length] = ':';
    enc.text_length = id_length + 1;
    enc.line_length = 1;
    return Status();
}

Status binhex_encode(BinHexEncoder* encoder, const void* data, size_t length) {
    BinHexEncoder& enc = *encoder;
    const auto* p = static_cast<const unsigned char*>(data);
    enc.crc = crc_binhex(p, length, enc.crc);
    // The pending run stays in locals through the loop.
    unsigned char b = enc.run_byte;
    int32_t n = enc.run_count;
    for (size_t i = 0; i < length;) {
        unsigned char c = p[i];
        if (n > 0 && c == b && n < 255) {
            n++;
            i++;
            continue;
        }
        if (n > 0)
            if (Status s = code_run(enc, b, n); !s.ok()) {
                enc.run_count = 0;
                return s;
            }
        // Bytes that differ from their follower and are no run mark code
        // as themselves: they join the coded bytes as they are, so that the
        // 6-bit coder takes long stretches of whole groups and lines.
        size_t j = plain_stretch(p, i, length);
        if (j > i)
            if (Status s = add_coded(enc, p + i, j - i); !s.ok()) {
                enc.run_count = 0;
                return s;
            }
        b = p[j];
        n = 1;
        i = j + 1;
    }
    enc.run_byte = b;
    enc.run_count = n;
    return drain_coded(enc);
}

Status binhex_encode_crc(BinHexEncoder* encoder) {
    BinHexEncoder& enc = *encoder;
    static const unsigned char zeros[2] = {0, 0};
    uint16_t crc = crc_binhex(zeros, 2, enc.crc);
    const unsigned char bytes[2] = {static_cast<unsigned char>(crc >> 8),
                                    static_cast<unsigned char>(crc & 0xFF)};
    Status s = binhex_encode(&enc, bytes, 2);
    enc.crc = 0;
    return s;
}

Status binhex_encode_finish(BinHexEncoder* encoder) {
    BinHexEncoder& enc = *encoder;
    Status s;
    if (enc.run_count > 0) s = code_run(enc, enc.run_byte, enc.run_count);
    enc.run_count = 0;
    if (s.ok()) s = drain_coded(enc);
    if (s.ok() && enc.phase != 0) s = encode_byte(enc, 0);
    if (!s.ok()) return s;
    enc.text[enc.text_length++] = ':';
    enc.text[enc.text_length++] = '\n';
    return hand_over(enc);
}

}  // namespace quivane
