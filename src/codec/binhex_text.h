// BinHex 4.0 text, as the encoder (binhex_encode.h) writes it and the
// decoder (binhex_decode.h) reads it.
//
// A BinHex 4.0 file is text:
//   (This file must be converted with BinHex 4.0)      identification line
//   :<encoded data, 64 characters a line>:             one continuous stream
// The encoded data is a byte sequence, run-length coded and then 6-bit
// encoded; runs and 6-bit groups run across section boundaries.
//   Run-length coding: a byte b repeated n (4..255) times is b 0x90 n; the
//   byte 0x90 itself is 0x90 0x00; a run of 0x90 (n >= 3) is 0x90 0x00 0x90 n.
//   6-bit coding: three bytes become four characters of binhex_alphabet, most
//   significant bits first; a last group of one byte gives two characters,
//   of two bytes four characters (the last one '!', value 0).
// The sections of the byte sequence and their CRCs are laid out by
// binhex_header.cpp; each section ends in the two-byte CRC of its bytes
// before run-length coding.
#pragma once

#include <array>
#include <cstddef>

namespace quivane {

// The 64 characters of the encoding, for the values 0 to 63.
inline constexpr char binhex_alphabet[] =
    "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
static_assert(sizeof binhex_alphabet == 65);

// The line our encoder starts with; the decoder looks for its first words.
inline constexpr char binhex_identification[] = "(This file must be converted with BinHex 4.0)\n";

inline constexpr unsigned char BINHEX_RUN_MARK = 0x90;
inline constexpr int BINHEX_LINE_CHARS = 64;  // characters of each full line

// Characters the encoder collects for its sink, and the decoder asks its
// source for, at a time.
inline constexpr size_t BINHEX_TEXT_BUFFER = 65536;

// binhex_value[c]: the value of character c plus one (1..64), BINHEX_SKIP for
// white space, which the decoder passes over wherever it stands, and 0 for
// a character that has no place in the encoded data.
inline constexpr unsigned char BINHEX_SKIP = 0xFF;
constexpr std::array<unsigned char, 256> make_binhex_values() {
    std::array<unsigned char, 256> t{};
    for (int i = 0; i < 64; i++)
        t[static_cast<unsigned char>(binhex_alphabet[i])] = static_cast<unsigned char>(i + 1);
    t['\t'] = t['\n'] = t['\r'] = t[' '] = BINHEX_SKIP;
    return t;
}
inline constexpr std::array<unsigned char, 256> binhex_value = make_binhex_values();

}  // namespace quivane
