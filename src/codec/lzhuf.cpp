// LZHUF decoding.
//
// Symbols 0-255 are literal bytes, 256 + k a match of k + 3 bytes (3 to
// 60). Their code is a Huffman tree over the symbols' counts so far, kept in
// an array ordered by count: node i's children are son[i] and son[i] + 1, a
// leaf is a node whose son is T or more (symbol son - T). After each symbol
// its count grows and the node moves up past those of lower count; when the
// root's count reaches MAX_FREQ every count is halved and the tree rebuilt.
//
// A match's position, 12 bits counting back from the byte before the next
// one, follows its symbol: the upper 6 bits in a fixed prefix code of 3 to
// 8 bits (one value of 3 bits, three of 4, eight of 5, twelve of 6, 24 of 7,
// 16 of 8, in order of value), then the lower 6 bits as they are. Bits are
// read from the most significant of each byte.
#include "codec/lzhuf.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace quivane {

namespace {

constexpr int N = 4096;       // the window
constexpr int F = 60;         // the longest match
constexpr int THRESHOLD = 2;  // matches are longer than this
constexpr int N_CHAR = 256 - THRESHOLD + F;
constexpr int T = N_CHAR * 2 - 1;  // nodes of the tree
constexpr int R = T - 1;           // the root
constexpr unsigned MAX_FREQ = 0x8000;

// For the next 8 bits of a position's prefix code: the upper 6 bits it
// codes, and the code's length.
struct PositionCode {
    std::array<uint8_t, 256> upper{};
    std::array<uint8_t, 256> length{};
};

constexpr PositionCode make_position_code() {
    // How many values have a code of each length from 3 to 8.
    constexpr int per_length[] = {1, 3, 8, 12, 24, 16};
    PositionCode p;
    int at = 0, value = 0;
    for (int l = 0; l < 6; ++l) {
        int length = l + 3;
        for (int v = 0; v < per_length[l]; ++v, ++value)
            for (int k = 0; k < 1 << (8 - length); ++k, ++at) {
                p.upper[at] = static_cast<uint8_t>(value);
                p.length[at] = static_cast<uint8_t>(length);
            }
    }
    return p;
}

constexpr PositionCode POSITION = make_position_code();
static_assert(POSITION.upper[255] == 63 && POSITION.length[0] == 3);

class BitReader {
   public:
    BitReader(const unsigned char* in, size_t size) : in_(in), size_(size) {}
    // The next bit (0 or 1), or -1 when the input has ended.
    int bit() {
        if (at_ >= size_ * 8) return -1;
        int b = in_[at_ / 8] >> (7 - at_ % 8) & 1;
        ++at_;
        return b;
    }

   private:
    const unsigned char* in_;
    size_t size_;
    size_t at_ = 0;  // in bits
};

class AdaptiveTree {
   public:
    AdaptiveTree() {
        for (int i = 0; i < N_CHAR; ++i) {
            freq_[i] = 1;
            son_[i] = i + T;
            prnt_[i + T] = i;
        }
        for (int i = 0, j = N_CHAR; j <= R; i += 2, ++j) {
            freq_[j] = freq_[i] + freq_[i + 1];
            son_[j] = i;
            prnt_[i] = prnt_[i + 1] = j;
        }
        freq_[T] = 0xFFFF;  // stops the search for a node's new place
        prnt_[R] = 0;
    }

    // The next symbol, or -1 when the input ends first.
    int decode(BitReader& bits) {
        int c = son_[R];
        while (c < T) {
            int b = bits.bit();
            if (b < 0) return -1;
            c = son_[c + b];
        }
        c -= T;
        update(c);
        return c;
    }

   private:
    void rebuild() {
        int j = 0;
        for (int i = 0; i < T; ++i)
            if (son_[i] >= T) {
                freq_[j] = (freq_[i] + 1) / 2;
                son_[j] = son_[i];
                ++j;
            }
        for (int i = 0, n = N_CHAR; n < T; i += 2, ++n) {
            unsigned f = freq_[i] + freq_[i + 1];
            int k = n - 1;
            while (f < freq_[k]) --k;
            ++k;
            size_t moved = static_cast<size_t>(n - k);
            std::memmove(&freq_[k + 1], &freq_[k], moved * sizeof freq_[0]);
            freq_[k] = f;
            std::memmove(&son_[k + 1], &son_[k], moved * sizeof son_[0]);
            son_[k] = i;
        }
        for (int i = 0; i < T; ++i) {
            int k = son_[i];
            prnt_[k] = i;
            if (k < T) prnt_[k + 1] = i;
        }
    }

    void update(int symbol) {
        if (freq_[R] == MAX_FREQ) rebuild();
        int c = prnt_[symbol + T];
        do {
            unsigned k = ++freq_[c];
            int l = c + 1;
            if (k > freq_[l]) {
                while (k > freq_[++l]) {
                }
                --l;
                freq_[c] = freq_[l];
                freq_[l] = k;
                int i = son_[c];
                prnt_[i] = l;
                if (i < T) prnt_[i + 1] = l;
                int j = son_[l];
                son_[l] = i;
                prnt_[j] = c;
                if (j < T) prnt_[j + 1] = c;
                son_[c] = j;
                c = l;
            }
        } while ((c = prnt_[c]) != 0);
    }

    std::array<unsigned, T + 1> freq_{};
    std::array<int, T + N_CHAR> prnt_{};
    std::array<int, T> son_{};
};

// The position of a match, or -1 when the input ends first.
int decode_position(BitReader& bits) {
    int i = 0;
    for (int k = 0; k < 8; ++k) {
        int b = bits.bit();
        if (b < 0) return -1;
        i = i << 1 | b;
    }
    int upper = POSITION.upper[i];
    for (int k = POSITION.length[i] - 2; k > 0; --k) {
        int b = bits.bit();
        if (b < 0) return -1;
        i = i << 1 | b;
    }
    return upper << 6 | (i & 0x3F);
}

}  // namespace

bool lzhuf_decode(const unsigned char* in, size_t in_size, unsigned char* out, size_t out_size) {
    BitReader bits(in, in_size);
    AdaptiveTree tree;
    std::array<unsigned char, N> window{};
    int r = N - F;
    size_t o = 0;
    while (o < out_size) {
        int c = tree.decode(bits);
        if (c < 0) return false;
        if (c < 256) {
            out[o++] = static_cast<unsigned char>(c);
            window[r] = static_cast<unsigned char>(c);
            r = (r + 1) & (N - 1);
            continue;
        }
        int position = decode_position(bits);
        if (position < 0) return false;
        int from = (r - position - 1) & (N - 1);
        size_t length = static_cast<size_t>(c - 255 + THRESHOLD);
        if (length > out_size - o) return false;
        for (size_t k = 0; k < length; ++k) {
            unsigned char b = window[(from + static_cast<int>(k)) & (N - 1)];
            out[o++] = b;
            window[r] = b;
            r = (r + 1) & (N - 1);
        }
    }
    return true;
}

}  // namespace quivane
