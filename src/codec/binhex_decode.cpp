// The BinHex 4.0 decoder (the text: binhex_text.h): the search for the
// encoded data, the byte-wise 6-bit and run-length decoding, and the end
// marker. Long stretches of whole groups go by the quick path of
// binhex_groups.cpp, which leaves the state as this decoder would.
#include "codec/binhex_decode.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "codec/binhex_groups.h"
#include "codec/binhex_text.h"
#include "codec/crc.h"

namespace quivane {

namespace {

constexpr unsigned char RUN_MARK = BINHEX_RUN_MARK;

// What the search takes for the identification line: its first words, so
// that the line of any version of the format is found.
constexpr char header_search[] = "(This file must be converted with BinHex";
constexpr size_t header_search_length = sizeof header_search - 1;

// next_char and next_visible: the text has ended.
constexpr int END = -1;

// Reads the next text into the buffer, all of which is read: success (none
// read at the end), or the source's failure. After the end or a failure the
// source is not asked again; a failure is met again by every later read.
Status refill(BinHexDecoder& dec) {
    if (!dec.read_failure.ok()) return dec.read_failure;
    if (dec.at_end) return Status();
    Result<size_t> n = dec.source.read(dec.source.context, dec.text.get(), BINHEX_TEXT_BUFFER);
    if (!n.ok()) {
        dec.read_failure = n.status();
        return dec.read_failure;
    }
    dec.pos = 0;
    dec.len = std::min<size_t>(*n, BINHEX_TEXT_BUFFER);
    dec.at_end = dec.len == 0;
    return Status();
}

// The next character of the text: 0..255, END, or the source's failure.
Result<int> next_char(BinHexDecoder& dec) {
    if (dec.pos == dec.len)
        if (Status s = refill(dec); !s.ok()) return s;
    if (dec.pos == dec.len) return END;
    return dec.text[dec.pos++];
}

// The next character that is no white space: 0..255, END, or the source's
// failure.
Result<int> next_visible(BinHexDecoder& dec) {
    for (;;) {
        Result<int> c = next_char(dec);
        if (!c.ok() || *c == END || binhex_value[*c] != BINHEX_SKIP) return c;
    }
}

// The failure for a character c from next_visible where another was due:
// the source's failure as such, anything else as the corruption named.
Status unexpected(const Result<int>& c, const char* corruption) {
    return c.ok() ? Status::failure(corruption, 0) : c.status();
}

// The next 6-bit value: 0..63, or the failure.
Result<int> next_value(BinHexDecoder& dec) {
    for (;;) {
        Result<int> c = next_char(dec);
        if (!c.ok()) return c;
        if (*c == END) return Status::failure("unexpected end of file", 0);
        unsigned char v = binhex_value[*c];
        if (v == BINHEX_SKIP) continue;
        if (v == 0) return Status::failure("illegal character in hqx file", 0);
        return v - 1;
    }
}

// The next byte before run-length decoding: 0..255, or the failure.
Result<int> decode_byte(BinHexDecoder& dec) {
    switch (dec.phase) {
        case 0: {
            Result<int> p = next_value(dec);
            if (!p.ok()) return p;
            Result<int> q = next_value(dec);
            if (!q.ok()) return q;
            dec.pending = static_cast<unsigned char>(*q & 15);
            dec.phase = 1;
            return ((*p << 2) | (*q >> 4)) & 0xFF;
        }
        case 1: {
            Result<int> v = next_value(dec);
            if (!v.ok()) return v;
            int b = ((dec.pending << 4) | (*v >> 2)) & 0xFF;
            dec.pending = static_cast<unsigned char>(*v & 3);
            dec.phase = 2;
            return b;
        }
        default: {
            Result<int> v = next_value(dec);
            if (!v.ok()) return v;
            dec.phase = 0;
            return ((dec.pending << 6) | *v) & 0xFF;
        }
    }
}

// Decodes the next byte after run-length decoding into *out: success, or
// the failure.
Status decode_run_byte(BinHexDecoder& dec, unsigned char* out) {
    for (;;) {
        Result<int> c = decode_byte(dec);
        if (!c.ok()) return c.status();
        if (*c != RUN_MARK) {
            *out = dec.run_byte = static_cast<unsigned char>(*c);
            return Status();
        }
        Result<int> n = decode_byte(dec);
        if (!n.ok()) return n.status();
        if (*n == 0) {
            *out = dec.run_byte = RUN_MARK;
            return Status();
        }
        if (*n > 1) {  // the run's first byte is already out
            *out = dec.run_byte;
            dec.run_count = *n - 2;
            return Status();
        }
        // a run of one adds nothing: this byte is the next one
    }
}

// Finds the identification text and the opening ':': success, or the failure.
Status find_start(BinHexDecoder& dec) {
    size_t matched = 0;
    while (matched < header_search_length) {
        Result<int> c = next_char(dec);
        if (!c.ok()) return c.status();
        if (*c == END) return Status::failure("hqx file header not found", 0);
        if (*c == header_search[matched])
            matched++;
        else
            matched = (*c == header_search[0]) ? 1 : 0;  // '(' occurs only first
    }
    for (;;) {
        Result<int> c = next_char(dec);
        if (!c.ok()) return c.status();
        if (*c == END) return Status::failure("corrupt hqx file", 0);
        if (*c == '\n' || *c == '\r') break;
    }
    if (Result<int> c = next_visible(dec); !c.ok() || *c != ':')
        return unexpected(c, "corrupt hqx file");
    return Status();
}

}  // namespace

Status binhex_decode_start(BinHexDecoder* decoder, BinHexSource source) {
    BinHexDecoder& dec = *decoder;
    dec.source = source;
    dec.text.reset(new (std::nothrow) unsigned char[BINHEX_TEXT_BUFFER]);
    if (!dec.text) return Status::failure("error creating input buffer", ENOMEM);
    dec.pos = 0;
    dec.len = 0;
    dec.at_end = false;
    dec.read_failure = Status();
    dec.phase = 0;
    dec.pending = 0;
    dec.run_byte = 0;
    dec.run_count = 0;
    dec.crc = 0;
    return find_start(dec);
}

Status binhex_decode(BinHexDecoder* decoder, void* buffer, size_t length) {
    BinHexDecoder& dec = *decoder;
    auto* out = static_cast<unsigned char*>(buffer);
    size_t i = 0;
    while (i < length) {
        if (dec.run_count > 0) {
            size_t k = std::min<size_t>(static_cast<size_t>(dec.run_count), length - i);
            std::memset(out + i, dec.run_byte, k);
            dec.run_count -= static_cast<int32_t>(k);
            i += k;
            continue;
        }
        if (dec.phase == 0 && length - i >= 3) {
            // It may stop inside a group or with a run owed: the next round
            // goes on from there.
            size_t taken = binhex_take_groups(dec, out + i, length - i);
            i += taken;
            if (taken > 0 || dec.phase != 0) continue;
        }
        if (Status s = decode_run_byte(dec, out + i); !s.ok()) return s;
        i++;
    }
    dec.crc = crc_binhex(out, length, dec.crc);
    return Status();
}

Status binhex_decode_crc(BinHexDecoder* decoder) {
    BinHexDecoder& dec = *decoder;
    static const unsigned char zeros[2] = {0, 0};
    uint16_t expected = crc_binhex(zeros, 2, dec.crc);
    unsigned char stored[2];
    if (Status s = binhex_decode(&dec, stored, 2); !s.ok()) return s;
    if (((unsigned{stored[0]} << 8) | stored[1]) != expected)
        return Status::failure("CRC checksum error", 0);
    dec.crc = 0;
    return Status();
}

Status binhex_decode_finish(BinHexDecoder* decoder) {
    BinHexDecoder& dec = *decoder;
    // The rest of the last 4-character group may follow the data: writers
    // that fill the group with zero bytes leave one or two characters of
    // padding bits unread ('!' alone after a full group is accepted too).
    int left = dec.phase == 1 ? 2 : dec.phase == 2 ? 1 : 0;
    Result<int> c = next_visible(dec);
    if (left == 0 && c.ok() && *c == '!') c = next_visible(dec);
    for (; left > 0 && c.ok() && *c != END && binhex_value[*c] != 0; left--) c = next_visible(dec);
    if (!c.ok() || *c != ':') return unexpected(c, "corrupt end of hqx file");
    return Status();
}

}  // namespace quivane
