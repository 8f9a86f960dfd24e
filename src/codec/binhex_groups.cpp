// The decoder's quick path (binhex_groups.h): the text of a BinHex file is
// nearly all whole groups of four characters of the alphabet, in lines of
// 64. Such groups are looked up two characters at a time, tested four
// groups together and stored as twelve bytes; line ends are taken out of
// their way ahead of them, and run marks expanded among them. Whatever else
// stands in the way stops the quick path where the byte-wise decoder
// (binhex_decode.cpp) takes over with the state it would have reached.
#include "codec/binhex_groups.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "codec/binhex_text.h"
#include "codec/byte_lanes.h"

namespace quivane {

namespace {

constexpr unsigned char RUN_MARK = BINHEX_RUN_MARK;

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
        unsigned a = binhex_value[i & 0xFF], b = binhex_value[i >> 8];
        bool ok = a != 0 && a != BINHEX_SKIP && b != 0 && b != BINHEX_SKIP;
        t.v[i] = ok ? static_cast<uint16_t>((a - 1) << 6 | (b - 1)) : NOT_PAIR;
    }
    return t;
}
constexpr PairValues pair_values = make_pair_values();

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
bool stop_in_group(BinHexDecoder& dec, GroupRun& g, unsigned v, size_t at, int used) {
    static constexpr size_t chars_taken[] = {0, 2, 3};
    g.pos = at + chars_taken[used];
    dec.phase = used;
    dec.pending = static_cast<unsigned char>(used == 1 ? v >> 12 & 15 : v >> 6 & 3);
    return false;
}

// Run-length decodes the clean group v at g.pos, which holds a run mark, as
// the byte-wise decoder does: a mark with the count after it (in the next
// group when the mark ends this one, which must then be clean too). True
// when done with the group, g.pos after it; false when it stopped inside
// (room used up, a run owed, or the count not in a clean group), the stream
// left for the byte-wise decoder.
bool expand_marks(BinHexDecoder& dec, GroupRun& g, unsigned v) {
    size_t at = g.pos;
    for (int j = 0; j < 3;) {
        auto b = static_cast<unsigned char>(v >> (16 - 8 * j));
        if (b != RUN_MARK) {
            if (g.room == 0) return stop_in_group(dec, g, v, at, j);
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
            if (next == NOT_PAIR) return stop_in_group(dec, g, v, at, 2);
            n = next >> 16;
            v = next;
            at += 4;
            j = 1;
        }
        if (n == 1) continue;  // a run of one adds nothing
        if (g.room == 0) return stop_in_group(dec, g, mark_v, mark_at, mark_j);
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
            dec.run_count = static_cast<int32_t>(n - 1 - k);
            if (j < 3) return stop_in_group(dec, g, v, at, j);
            g.pos = at + 4;
            return false;
        }
    }
    g.pos = at + 4;
    return true;
}

}  // namespace

// Not inlined: in its own function the loop keeps its values in registers.
[[gnu::noinline]] size_t binhex_take_groups(BinHexDecoder& dec, unsigned char* out, size_t room) {
    GroupRun g{dec.text.get(), dec.len, dec.pos, out, room, dec.run_byte};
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
                if (!expand_marks(dec, g, v)) break;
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
                unsigned char d = binhex_value[g.buf[at++]];
                if (d == BINHEX_SKIP) continue;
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
    dec.pos = g.pos;
    dec.run_byte = g.last;
    return static_cast<size_t>(g.out - out);
}

}  // namespace quivane
