// BinHex 4.0 stream codec.
//
// A BinHex 4.0 file is text:
//   (This file must be converted with BinHex 4.0)      identification line
//   :<encoded data, 64 characters a line>:             one continuous stream
// The encoded data is a byte sequence, run-length coded and then 6-bit
// encoded; runs and 6-bit groups run across section boundaries.
//   Run-length coding: a byte b repeated n (4..255) times is b 0x90 n; the
//   byte 0x90 itself is 0x90 0x00; a run of 0x90 (n >= 3) is 0x90 0x00 0x90 n.
//   6-bit coding: three bytes become four characters of hqx_alphabet, most
//   significant bits first; a last group of one byte gives two characters,
//   of two bytes four characters (the last one '!', value 0).
// The sections of the byte sequence and their CRCs are laid out by the
// callers (binhex_header.cpp); each section ends in the two-byte CRC of its
// bytes before run-length coding.
#include "convert/hqx.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "convert/crc.h"
#include "platform/host.h"
#include "platform/interrupt.h"

namespace quivane {

namespace {

constexpr char identification[] = "(This file must be converted with BinHex 4.0)\n";
constexpr char header_search[] = "(This file must be converted with BinHex";
constexpr size_t header_search_length = sizeof header_search - 1;
constexpr unsigned char RUN_MARK = 0x90;
constexpr unsigned char SKIP = 0xFF;
constexpr int LINE_CHARS = 64;

// Input character -> value + 1 (1..64), SKIP for white space, 0 when illegal.
constexpr std::array<unsigned char, 256> make_decode_table() {
    std::array<unsigned char, 256> t{};
    for (int i = 0; i < 64; i++)
        t[static_cast<unsigned char>(hqx_alphabet[i])] = static_cast<unsigned char>(i + 1);
    t['\t'] = t['\n'] = t['\r'] = t[' '] = SKIP;
    return t;
}
constexpr std::array<unsigned char, 256> decode_table = make_decode_table();

// Two input characters -> their 12 bits, or NOT_PAIR when either is no
// character of the alphabet: a group of four is two lookups. Indexed by the
// first character plus 256 times the second, which is how a little-endian
// host loads the two at once.
constexpr uint16_t NOT_PAIR = 0xFFFF;
struct PairValues {
    std::array<uint16_t, 65536> v;
};
constexpr PairValues make_pair_values() {
    PairValues t{};
    for (unsigned i = 0; i < 65536; i++) {
        unsigned a = decode_table[i & 0xFF], b = decode_table[i >> 8];
        bool ok = a != 0 && a != SKIP && b != 0 && b != SKIP;
        t.v[i] = ok ? static_cast<uint16_t>((a - 1) << 6 | (b - 1)) : NOT_PAIR;
    }
    return t;
}
constexpr PairValues pair_values = make_pair_values();

// Marks the zero bytes of w: the high bit of each byte that is 0, exactly.
constexpr uint64_t zero_bytes(uint64_t w) {
    constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
    return ~(((w & low7) + low7) | w | low7);
}

// Returns -1 after leaving the failure in the stream, for the public call
// to return: a failure of the data alone, or (fail_host) of the host, with
// its error number.
int fail(HqxStream& hqx, const char* text) {
    hqx.failure = Status::failure(text, 0);
    return -1;
}
int fail_host(HqxStream& hqx, const char* text) {
    hqx.failure = Status::failure(text, errno);
    return -1;
}

// The public calls' result: success, or the failure the stream holds.
Status outcome(const HqxStream& hqx, long rc) {
    return rc < 0 ? hqx.failure : Status();
}

// ---- writer ----

// Adds one character to the line, writing out a full line first: 0, or -1
// with the failure in the stream.
int put_char(HqxStream& hqx, char ch) {
    if (hqx.line_length == LINE_CHARS) {
        hqx.line[LINE_CHARS] = '\n';
        if (host_writer_write(&hqx.writer, hqx.line, LINE_CHARS + 1) < 0)
            return fail_host(hqx, "error writing output data");
        hqx.line_length = 0;
    }
    hqx.line[hqx.line_length++] = ch;
    return 0;
}

// Feeds one byte to the 6-bit coder: 0, or -1 with the failure in the stream.
int encode_byte(HqxStream& hqx, unsigned char b) {
    switch (hqx.phase) {
        case 0:
            hqx.pending = b & 3;
            hqx.phase = 1;
            return put_char(hqx, hqx_alphabet[b >> 2]);
        case 1: {
            unsigned v = (unsigned{hqx.pending} << 4) | (b >> 4);
            hqx.pending = b & 15;
            hqx.phase = 2;
            return put_char(hqx, hqx_alphabet[v]);
        }
        default: {
            unsigned v = (unsigned{hqx.pending} << 2) | (b >> 6);
            hqx.phase = 0;
            if (put_char(hqx, hqx_alphabet[v]) < 0) return -1;
            return put_char(hqx, hqx_alphabet[b & 63]);
        }
    }
}

// Two characters of the alphabet for each 12-bit value: a group of three
// bytes is two lookups.
constexpr std::array<std::array<char, 2>, 4096> make_pair_table() {
    std::array<std::array<char, 2>, 4096> t{};
    for (unsigned v = 0; v < 4096; v++) t[v] = {hqx_alphabet[v >> 6], hqx_alphabet[v & 63]};
    return t;
}
constexpr std::array<std::array<char, 2>, 4096> pair_table = make_pair_table();

// Adds characters to the lines, writing out each full line before the next
// character: 0, or -1 with the failure in the stream.
int put_chars(HqxStream& hqx, const char* s, size_t n) {
    while (n > 0) {
        if (hqx.line_length == LINE_CHARS) {
            hqx.line[LINE_CHARS] = '\n';
            if (host_writer_write(&hqx.writer, hqx.line, LINE_CHARS + 1) < 0)
                return fail_host(hqx, "error writing output data");
            hqx.line_length = 0;
        }
        size_t take = std::min<size_t>(n, static_cast<size_t>(LINE_CHARS - hqx.line_length));
        std::memcpy(hqx.line + hqx.line_length, s, take);
        hqx.line_length += static_cast<int32_t>(take);
        s += take;
        n -= take;
    }
    return 0;
}

constexpr size_t LINE_BYTES = LINE_CHARS / 4 * 3;  // the bytes of one whole line
constexpr size_t OUT_LINES = 128;                  // whole lines per write

// The four characters of the three bytes at p.
inline void encode_group(const unsigned char* p, char* out) {
    unsigned v = (unsigned{p[0]} << 16) | (unsigned{p[1]} << 8) | p[2];
    std::memcpy(out, pair_table[v >> 12].data(), 2);
    std::memcpy(out + 2, pair_table[v & 0xFFF].data(), 2);
}

// Encodes groups of three bytes into the open line while whole groups fit:
// the bytes taken.
size_t fill_line(HqxStream& hqx, const unsigned char* p, size_t n) {
    size_t i = 0;
    int32_t len = hqx.line_length;
    for (; len <= LINE_CHARS - 4 && n - i >= 3; i += 3, len += 4)
        encode_group(p + i, hqx.line + len);
    hqx.line_length = len;
    return i;
}

// The open line is full and more characters follow: writes it and then,
// straight from the bytes, whole lines while yet more follow them (the last
// line waits for its follower, since the closing ':' may end it). The bytes
// taken, or -1 with the failure in the stream.
long write_lines(HqxStream& hqx, const unsigned char* p, size_t n) {
    char out[OUT_LINES * (LINE_CHARS + 1)];
    std::memcpy(out, hqx.line, LINE_CHARS);
    out[LINE_CHARS] = '\n';
    size_t o = LINE_CHARS + 1, i = 0;
    for (; n - i > LINE_BYTES && o < sizeof out; i += LINE_BYTES, o += LINE_CHARS + 1) {
        for (size_t g = 0; g < LINE_BYTES; g += 3) encode_group(p + i + g, out + o + g / 3 * 4);
        out[o + LINE_CHARS] = '\n';
    }
    hqx.line_length = 0;
    if (host_writer_write(&hqx.writer, out, o) < 0)
        return fail_host(hqx, "error writing output data");
    return static_cast<long>(i);
}

// Encodes n bytes: whole groups of three through the pair table into the
// lines, whole lines straight to the writer; the rest byte by byte. 0, or
// -1 with the failure in the stream.
int encode_bytes(HqxStream& hqx, const unsigned char* p, size_t n) {
    size_t i = 0;
    for (; i < n && hqx.phase != 0; i++)
        if (encode_byte(hqx, p[i]) < 0) return -1;
    while (n - i >= 3) {
        if (hqx.line_length < LINE_CHARS) {
            i += fill_line(hqx, p + i, n - i);
            if (n - i < 3 || hqx.line_length == LINE_CHARS) continue;
            // A group that the line's end splits.
            char group[4];
            encode_group(p + i, group);
            if (put_chars(hqx, group, 4) < 0) return -1;
            i += 3;
            continue;
        }
        long taken = write_lines(hqx, p + i, n - i);
        if (taken < 0) return -1;
        i += static_cast<size_t>(taken);
    }
    for (; i < n; i++)
        if (encode_byte(hqx, p[i]) < 0) return -1;
    return 0;
}

// Encodes the coded bytes that wait: 0, or -1 with the failure in the stream.
int drain_coded(HqxStream& hqx) {
    size_t n = hqx.coded_length;
    hqx.coded_length = 0;
    return encode_bytes(hqx, hqx.coded, n);
}

// Adds n bytes that code as themselves to the coded bytes, encoding each
// full buffer: 0, or -1 with the failure in the stream.
int add_coded(HqxStream& hqx, const unsigned char* p, size_t n) {
    while (n > 0) {
        size_t take = std::min(n, sizeof hqx.coded - hqx.coded_length);
        std::memcpy(hqx.coded + hqx.coded_length, p, take);
        hqx.coded_length += take;
        p += take;
        n -= take;
        if (hqx.coded_length == sizeof hqx.coded && drain_coded(hqx) < 0) return -1;
    }
    return 0;
}

// Run-length codes the run of byte b, n times (1..255), into the coded bytes.
[[gnu::always_inline]] inline int code_run(HqxStream& hqx, unsigned char b, int32_t n) {
    // A run adds at most four coded bytes.
    if (hqx.coded_length > sizeof hqx.coded - 4 && drain_coded(hqx) < 0) return -1;
    unsigned char* out = hqx.coded + hqx.coded_length;
    if (b != RUN_MARK) {
        if (n >= 4) {
            out[0] = b;
            out[1] = RUN_MARK;
            out[2] = static_cast<unsigned char>(n);
            hqx.coded_length += 3;
        } else {
            for (int32_t i = 0; i < n; i++) out[i] = b;
            hqx.coded_length += static_cast<size_t>(n);
        }
    } else if (n >= 3) {
        out[0] = RUN_MARK;
        out[1] = 0;
        out[2] = RUN_MARK;
        out[3] = static_cast<unsigned char>(n);
        hqx.coded_length += 4;
    } else {
        for (int32_t i = 0; i < n; i++) {
            out[2 * i] = RUN_MARK;
            out[2 * i + 1] = 0;
        }
        hqx.coded_length += 2 * static_cast<size_t>(n);
    }
    return 0;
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

// Closes what hqx_open_write opened: 0, or -1 with errno.
int close_writer(HqxStream& hqx) {
    int rc = host_writer_close(&hqx.writer);
    if (host_close(hqx.dup_fd) != 0) rc = -1;
    hqx.dup_fd = -1;
    return rc;
}

// ---- reader ----

// The next input character: 0..255, -1 at the end, -2 on a read error.
int next_char(HqxStream& hqx) {
    HostReader& r = hqx.reader;
    if (r.pos < r.len) return r.buf[r.pos++];
    return host_reader_getc(&r);
}

// The next 6-bit value: 0..63, or -1 with the failure in the stream.
int next_value(HqxStream& hqx) {
    for (;;) {
        int c = next_char(hqx);
        if (c < 0)
            return c == -1 ? fail(hqx, "unexpected end of file")
                           : fail_host(hqx, "error reading input file");
        unsigned char v = decode_table[c];
        if (v == SKIP) {
            // Endless white space is no wait the user cannot end.
            if (interrupted()) return fail(hqx, "interrupted");
            continue;
        }
        if (v == 0) return fail(hqx, "illegal character in hqx file");
        return v - 1;
    }
}

// The next byte before run-length decoding: 0..255, or -1 with the failure in the stream.
int decode_byte(HqxStream& hqx) {
    switch (hqx.phase) {
        case 0: {
            int p = next_value(hqx);
            if (p < 0) return -1;
            int q = next_value(hqx);
            if (q < 0) return -1;
            hqx.pending = static_cast<unsigned char>(q & 15);
            hqx.phase = 1;
            return ((p << 2) | (q >> 4)) & 0xFF;
        }
        case 1: {
            int v = next_value(hqx);
            if (v < 0) return -1;
            int b = ((hqx.pending << 4) | (v >> 2)) & 0xFF;
            hqx.pending = static_cast<unsigned char>(v & 3);
            hqx.phase = 2;
            return b;
        }
        default: {
            int v = next_value(hqx);
            if (v < 0) return -1;
            hqx.phase = 0;
            return ((hqx.pending << 6) | v) & 0xFF;
        }
    }
}

// The 12 bits of the two characters at s, or NOT_PAIR.
inline unsigned pair_at(const unsigned char* s) {
    return pair_values.v[s[0] | unsigned{s[1]} << 8];
}

// Whether any of the three bytes of group value v is a run mark.
inline bool holds_mark(unsigned v) {
    return zero_bytes(v ^ 0x909090u) & 0x808080u;
}

inline void store_group(unsigned char* out, unsigned v) {
    out[0] = static_cast<unsigned char>(v >> 16);
    out[1] = static_cast<unsigned char>(v >> 8);
    out[2] = static_cast<unsigned char>(v);
}

constexpr size_t BLOCK_GROUPS = 4;

// Decodes the four groups of the 16 characters at s into out, one by one,
// up to the first group that holds a character outside the alphabet (white
// space included) or a run mark byte: the number of groups decoded.
size_t decode_groups(const unsigned char* s, unsigned char* out) {
    size_t k = 0;
    for (; k < BLOCK_GROUPS; k++, s += 4) {
        unsigned hi = pair_at(s), lo = pair_at(s + 2);
        unsigned v = hi << 12 | lo;
        if ((hi | lo) >= 4096 || holds_mark(v)) break;
        store_group(out + 3 * k, v);
    }
    return k;
}

template <typename Word>
inline void store_big_endian(unsigned char* out, Word v) {
    static_assert(std::endian::native == std::endian::little ||
                  std::endian::native == std::endian::big);
    if constexpr (std::endian::native == std::endian::little) {
        if constexpr (sizeof v == 8)
            v = __builtin_bswap64(v);
        else
            v = __builtin_bswap32(v);
    }
    std::memcpy(out, &v, sizeof v);
}

// The same for the usual block, all of whose groups decode: looked up and
// tested together, the twelve bytes stored in two writes.
[[gnu::always_inline]] inline size_t decode_block(const unsigned char* s, unsigned char* out) {
    const unsigned p0 = pair_at(s), p1 = pair_at(s + 2), p2 = pair_at(s + 4), p3 = pair_at(s + 6),
                   p4 = pair_at(s + 8), p5 = pair_at(s + 10), p6 = pair_at(s + 12),
                   p7 = pair_at(s + 14);
    if ((p0 | p1 | p2 | p3 | p4 | p5 | p6 | p7) >= 4096) return decode_groups(s, out);
    // The first eight bytes, then the last four.
    uint64_t lead = uint64_t{p0} << 52 | uint64_t{p1} << 40 | uint64_t{p2} << 28 |
                    uint64_t{p3} << 16 | uint64_t{p4} << 4 | p5 >> 8;
    uint32_t tail = (p5 & 0xFF) << 24 | p6 << 12 | p7;
    constexpr uint64_t marks = 0x9090909090909090ULL;
    if (zero_bytes(lead ^ marks) | zero_bytes(uint64_t{tail} ^ marks)) return decode_groups(s, out);
    store_big_endian(out, lead);
    store_big_endian(out + 8, tail);
    return BLOCK_GROUPS;
}

// Takes the line feeds out of the unread characters from pos on, up to a
// window ahead, moving the characters before each up into its place, so
// that blocks of groups run on across the line ends. A line feed is white
// space wherever it stands: the decoder reads the same. The new pos.
size_t close_up_lines(unsigned char* buf, size_t pos, size_t len) {
    constexpr size_t WINDOW_FEEDS = 64;
    size_t feeds[WINDOW_FEEDS];
    size_t m = 0;
    for (size_t at = pos; m < WINDOW_FEEDS; at = feeds[m++] + 1) {
        const void* feed = std::memchr(buf + at, '\n', len - at);
        if (!feed) break;
        feeds[m] = static_cast<size_t>(static_cast<const unsigned char*>(feed) - buf);
    }
    // The stretch before feed i moves up by the m - i feeds from it on.
    for (size_t i = m; i-- > 0;) {
        size_t from = i == 0 ? pos : feeds[i - 1] + 1;
        std::memmove(buf + from + (m - i), buf + from, feeds[i] - from);
    }
    return pos + m;
}

// Where a decoding of whole groups has got to: the buffer's unread
// characters and the room left for bytes.
struct GroupRun {
    unsigned char* buf;
    size_t len;
    size_t pos;  // at a group start, the characters before it taken
    unsigned char* out;
    size_t room;
    unsigned char last;  // the last byte out, which a run repeats
};

// The value of the group of the four characters at, or NOT_PAIR when it is
// not four characters of the alphabet in a row.
inline unsigned clean_group(const GroupRun& g, size_t at) {
    if (g.len - at < 4) return NOT_PAIR;
    unsigned hi = pair_at(g.buf + at), lo = pair_at(g.buf + at + 2);
    return (hi | lo) < 4096 ? hi << 12 | lo : NOT_PAIR;
}

// Whether a line feed stands among the five characters from at on.
inline bool feed_ahead(const GroupRun& g, size_t at) {
    size_t n = std::min<size_t>(g.len - at, 5);
    bool feed = false;
    for (size_t i = 0; i < n; i++) feed |= g.buf[at + i] == '\n';
    return feed;
}

// Leaves the stream inside the clean group v at `at` with its first `used`
// bytes taken, as the byte-wise decoder would have left it: false, for
// expand_marks to return.
bool stop_in_group(HqxStream& hqx, GroupRun& g, unsigned v, size_t at, int used) {
    static constexpr size_t chars_taken[] = {0, 2, 3};
    g.pos = at + chars_taken[used];
    hqx.phase = used;
    hqx.pending = static_cast<unsigned char>(used == 1 ? v >> 12 & 15 : v >> 6 & 3);
    return false;
}

// Run-length decodes the clean group v at g.pos, which holds a run mark, as
// the byte-wise decoder does: a mark with the count after it (in the next
// group when the mark ends this one, which must then be clean too). True
// when done with the group, g.pos after it; false when it stopped inside
// (room used up, a run owed, or the count not in a clean group), the stream
// left for the byte-wise decoder.
bool expand_marks(HqxStream& hqx, GroupRun& g, unsigned v) {
    size_t at = g.pos;
    for (int j = 0; j < 3;) {
        auto b = static_cast<unsigned char>(v >> (16 - 8 * j));
        if (b != RUN_MARK) {
            if (g.room == 0) return stop_in_group(hqx, g, v, at, j);
            *g.out++ = g.last = b;
            g.room--;
            j++;
            continue;
        }
        const unsigned mark_v = v;
        const size_t mark_at = at;
        const int mark_j = j;
        unsigned n;
        if (j < 2) {
            n = v >> (8 - 8 * j) & 0xFF;
            j += 2;
        } else {
            unsigned next = clean_group(g, at + 4);
            if (next == NOT_PAIR) return stop_in_group(hqx, g, v, at, 2);
            n = next >> 16;
            v = next;
            at += 4;
            j = 1;
        }
        if (n == 1) continue;  // a run of one adds nothing
        if (g.room == 0) return stop_in_group(hqx, g, mark_v, mark_at, mark_j);
        if (n == 0) {
            *g.out++ = g.last = RUN_MARK;
            g.room--;
            continue;
        }
        size_t k = std::min<size_t>(n - 1, g.room);  // the run's first byte is already out
        std::memset(g.out, g.last, k);
        g.out += k;
        g.room -= k;
        if (k < n - 1) {
            hqx.run_count = static_cast<int32_t>(n - 1 - k);
            if (j < 3) return stop_in_group(hqx, g, v, at, j);
            g.pos = at + 4;
            return false;
        }
    }
    g.pos = at + 4;
    return true;
}

// At a group start: decodes whole groups from the buffer into out, run-length
// decoded, at most room bytes, while the next four characters (white space
// between them passed over) are all of the alphabet; a run mark is expanded
// here when its group and the count's are four characters in a row. The
// number of bytes out; what follows is left for the byte-wise decoder, which
// goes on from the state this leaves (inside a group, or a run owed).
// Not inlined: in its own function the loop keeps its values in registers.
[[gnu::noinline]] size_t take_groups(HqxStream& hqx, unsigned char* out, size_t room) {
    HostReader& r = hqx.reader;
    GroupRun g{r.buf, r.len, r.pos, out, room, hqx.run_byte};
    while (g.room >= 3) {
        // Whole blocks while they decode, then the group that stopped them.
        size_t blocks = std::min(g.room / (3 * BLOCK_GROUPS), (g.len - g.pos) / (4 * BLOCK_GROUPS));
        for (size_t b = 0; b < blocks; b++) {
            size_t k = decode_block(g.buf + g.pos, g.out);
            g.out += 3 * k;
            g.room -= 3 * k;
            g.pos += 4 * k;
            if (k < BLOCK_GROUPS) break;
        }
        if (g.out != out) g.last = g.out[-1];
        if (g.room < 3) break;
        size_t at = g.pos;
        unsigned v = clean_group(g, at);
        if (v != NOT_PAIR) {
            if (holds_mark(v)) {
                if (!expand_marks(hqx, g, v)) break;
                continue;
            }
            at += 4;
        } else if (feed_ahead(g, at)) {
            g.pos = close_up_lines(g.buf, g.pos, g.len);
            continue;
        } else {
            // White space elsewhere, or the buffer's end.
            int k = 0;
            for (v = 0; k < 4 && at < g.len;) {
                unsigned char d = decode_table[g.buf[at++]];
                if (d == SKIP) continue;
                if (d == 0) break;
                v = (v << 6) | (d - 1u);
                k++;
            }
            if (k < 4 || holds_mark(v)) break;
        }
        store_group(g.out, v);
        g.out += 3;
        g.room -= 3;
        g.last = static_cast<unsigned char>(v);
        g.pos = at;
    }
    r.pos = g.pos;
    hqx.run_byte = g.last;
    return static_cast<size_t>(g.out - out);
}

// The next character that is not white space, or a negative getc result.
// The next character that is no white space: 0..255, -1 at the end, -2 on
// a read error, -3 when interrupted.
int next_visible(HqxStream& hqx) {
    for (;;) {
        if (interrupted()) return -3;
        int c = next_char(hqx);
        if (c < 0 || decode_table[c] != SKIP) return c;
    }
}

// -1 with the failure in the stream for a character c from next_visible
// where another was due: a read error or an interruption as such, anything
// else as the corruption named.
int unexpected_visible(HqxStream& hqx, int c, const char* corruption) {
    if (c == -2) return fail_host(hqx, "error reading input file");
    if (c == -3) return fail(hqx, "interrupted");
    return fail(hqx, corruption);
}

// Closes what hqx_open_read opened: 0, or -1 with errno.
int close_reader(HqxStream& hqx) {
    int rc = host_reader_close(&hqx.reader);
    if (host_close(hqx.dup_fd) != 0) rc = -1;
    hqx.dup_fd = -1;
    return rc;
}

// Finds the identification text and the opening ':': 0, or -1 with the failure in the stream.
int find_start(HqxStream& hqx) {
    size_t matched = 0;
    while (matched < header_search_length) {
        // Endless input without the header (yes | qcopy -b - :) stops here.
        if (interrupted()) return fail(hqx, "interrupted");
        int c = next_char(hqx);
        if (c == -2) return fail_host(hqx, "error reading input file");
        if (c < 0) return fail(hqx, "hqx file header not found");
        if (c == header_search[matched])
            matched++;
        else
            matched = (c == header_search[0]) ? 1 : 0;  // '(' occurs only first
    }
    for (;;) {
        if (interrupted()) return fail(hqx, "interrupted");
        int c = next_char(hqx);
        if (c == -2) return fail_host(hqx, "error reading input file");
        if (c < 0) return fail(hqx, "corrupt hqx file");
        if (c == '\n' || c == '\r') break;
    }
    if (int c = next_visible(hqx); c != ':') return unexpected_visible(hqx, c, "corrupt hqx file");
    return 0;
}

void reset_stream_state(HqxStream& hqx) {
    hqx.phase = 0;
    hqx.pending = 0;
    hqx.run_byte = 0;
    hqx.run_count = 0;
    hqx.crc = 0;
    hqx.coded_length = 0;
}

}  // namespace

Status hqx_open_write(HqxStream* stream, int fd) {
    HqxStream& hqx = *stream;
    hqx.dup_fd = host_dup(fd);
    if (hqx.dup_fd < 0) return Status::failure("error duplicating output stream", errno);
    if (host_writer_attach(&hqx.writer, hqx.dup_fd, false) != 0) {
        fail_host(hqx, "error creating output buffer");
        host_close(hqx.dup_fd);
        hqx.dup_fd = -1;
        return hqx.failure;
    }
    reset_stream_state(hqx);
    hqx.line[0] = ':';
    hqx.line_length = 1;
    if (host_writer_write(&hqx.writer, identification, sizeof identification - 1) < 0) {
        fail_host(hqx, "error writing hqx header");
        close_writer(hqx);
        return hqx.failure;
    }
    return Status();
}

Status hqx_write(HqxStream* stream, const void* data, size_t length) {
    HqxStream& hqx = *stream;
    const auto* p = static_cast<const unsigned char*>(data);
    hqx.crc = crc_binhex(p, length, hqx.crc);
    // The pending run stays in locals through the loop.
    unsigned char b = hqx.run_byte;
    int32_t n = hqx.run_count;
    for (size_t i = 0; i < length;) {
        unsigned char c = p[i];
        if (n > 0 && c == b && n < 255) {
            n++;
            i++;
            continue;
        }
        if (n > 0 && code_run(hqx, b, n) < 0) {
            hqx.run_count = 0;
            return hqx.failure;
        }
        // Bytes that differ from their follower and are no run mark code
        // as themselves: they join the coded bytes as they are, so that the
        // 6-bit coder takes long stretches of whole groups and lines.
        size_t j = plain_stretch(p, i, length);
        if (j > i && add_coded(hqx, p + i, j - i) < 0) {
            hqx.run_count = 0;
            return hqx.failure;
        }
        b = p[j];
        n = 1;
        i = j + 1;
    }
    hqx.run_byte = b;
    hqx.run_count = n;
    return outcome(hqx, drain_coded(hqx));
}

Status hqx_write_crc(HqxStream* stream) {
    HqxStream& hqx = *stream;
    static const unsigned char zeros[2] = {0, 0};
    uint16_t crc = crc_binhex(zeros, 2, hqx.crc);
    const unsigned char bytes[2] = {static_cast<unsigned char>(crc >> 8),
                                    static_cast<unsigned char>(crc & 0xFF)};
    Status rc = hqx_write(&hqx, bytes, 2);
    hqx.crc = 0;
    return rc;
}

Status hqx_close_write(HqxStream* stream) {
    HqxStream& hqx = *stream;
    int rc = 0;
    if (hqx.run_count > 0 && code_run(hqx, hqx.run_byte, hqx.run_count) < 0) rc = -1;
    hqx.run_count = 0;
    if (rc == 0 && drain_coded(hqx) < 0) rc = -1;
    if (rc == 0 && hqx.phase != 0 && encode_byte(hqx, 0) < 0) rc = -1;
    hqx.line[hqx.line_length++] = ':';
    if (rc == 0) {
        hqx.line[hqx.line_length] = '\n';
        if (host_writer_write(&hqx.writer, hqx.line, static_cast<size_t>(hqx.line_length) + 1) < 0)
            rc = fail_host(hqx, "error writing output data");
    }
    if (close_writer(hqx) != 0 && rc == 0) rc = fail_host(hqx, "error flushing output data");
    return outcome(hqx, rc);
}

Status hqx_open_read(HqxStream* stream, int fd) {
    HqxStream& hqx = *stream;
    hqx.dup_fd = host_dup(fd);
    if (hqx.dup_fd < 0) return Status::failure("error duplicating input stream", errno);
    if (host_reader_attach(&hqx.reader, hqx.dup_fd, false) != 0) {
        fail_host(hqx, "error creating input buffer");
        host_close(hqx.dup_fd);
        hqx.dup_fd = -1;
        return hqx.failure;
    }
    reset_stream_state(hqx);
    if (find_start(hqx) != 0) {
        close_reader(hqx);
        return hqx.failure;
    }
    return Status();
}

Status hqx_read(HqxStream* stream, void* buffer, size_t length) {
    HqxStream& hqx = *stream;
    auto* out = static_cast<unsigned char*>(buffer);
    size_t i = 0;
    while (i < length) {
        if (hqx.run_count > 0) {
            size_t k = std::min<size_t>(static_cast<size_t>(hqx.run_count), length - i);
            std::memset(out + i, hqx.run_byte, k);
            hqx.run_count -= static_cast<int32_t>(k);
            i += k;
            continue;
        }
        if (hqx.phase == 0 && length - i >= 3) {
            // It may stop inside a group or with a run owed: the next round
            // goes on from there.
            size_t taken = take_groups(hqx, out + i, length - i);
            i += taken;
            if (taken > 0 || hqx.phase != 0) continue;
        }
        for (;;) {
            int c = decode_byte(hqx);
            if (c < 0) return hqx.failure;
            if (c != RUN_MARK) {
                out[i] = hqx.run_byte = static_cast<unsigned char>(c);
                break;
            }
            int n = decode_byte(hqx);
            if (n < 0) return hqx.failure;
            if (n == 0) {
                out[i] = hqx.run_byte = RUN_MARK;
                break;
            }
            if (n > 1) {  // the run's first byte is already out
                out[i] = hqx.run_byte;
                hqx.run_count = n - 2;
                break;
            }
            // a run of one adds nothing: this slot takes the next byte
        }
        i++;
    }
    hqx.crc = crc_binhex(out, length, hqx.crc);
    return Status();
}

Status hqx_check_crc(HqxStream* stream) {
    HqxStream& hqx = *stream;
    static const unsigned char zeros[2] = {0, 0};
    uint16_t expected = crc_binhex(zeros, 2, hqx.crc);
    unsigned char stored[2];
    if (Status s = hqx_read(&hqx, stored, 2); !s.ok()) return s;
    if (((unsigned{stored[0]} << 8) | stored[1]) != expected)
        return outcome(hqx, fail(hqx, "CRC checksum error"));
    hqx.crc = 0;
    return Status();
}

Status hqx_close_read(HqxStream* stream) {
    HqxStream& hqx = *stream;
    // The rest of the last 4-character group may follow the data: writers
    // that fill the group with zero bytes leave one or two characters of
    // padding bits unread ('!' alone after a full group is accepted too).
    int rc = 0;
    int left = hqx.phase == 1 ? 2 : hqx.phase == 2 ? 1 : 0;
    int c = next_visible(hqx);
    if (left == 0 && c == '!') c = next_visible(hqx);
    for (; left > 0 && c >= 0 && decode_table[c] != 0 && decode_table[c] != SKIP; left--)
        c = next_visible(hqx);
    if (c != ':') rc = unexpected_visible(hqx, c, "corrupt end of hqx file");
    if (close_reader(hqx) != 0 && rc == 0) rc = fail_host(hqx, "error closing input file");
    return outcome(hqx, rc);
}

}  // namespace quivane
