// The BinHex 4.0 encoder: bytes in, run-length coded, 6-bit encoded into
// lines of 64 characters (binhex_text.h), with the CRC of each section. The
// text is collected and handed to the caller's sink in pieces of at least
// BINHEX_TEXT_BUFFER characters (the last one shorter); each encoder is its
// caller's, and encoders share no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "util/result.h"

namespace quivane {

// Where the encoder's text goes; context is handed back.
struct BinHexSink {
    // Takes length characters: success, or the failure, which the encoder
    // returns as it is.
    Status (*write)(void* context, const char* text, size_t length) = nullptr;
    void* context = nullptr;
};

// One encoding's state, from its start to its finish.
struct BinHexEncoder {
    BinHexSink sink;
    std::unique_ptr<char[]> text;  // collected for the sink
    size_t text_length = 0;
    int32_t line_length = 0;    // characters of the open line, the last of the text
    int phase = 0;              // position in the 3-byte / 4-character group
    unsigned char pending = 0;  // low bits of the group not yet encoded
    unsigned char run_byte = 0;
    int32_t run_count = 0;  // the pending run, 0..255
    uint16_t crc = 0;
    unsigned char coded[4096];  // run-length coded bytes not yet encoded
    size_t coded_length = 0;
};

// Start, any number of encodings and section ends, finish; each returns
// success or the failure (the sink's as it is; at the start, ENOMEM).
//
// Starts an encoding into sink with the identification line and the ':'
// that opens the encoded data.
Status binhex_encode_start(BinHexEncoder* encoder, BinHexSink sink);
Status binhex_encode(BinHexEncoder* encoder, const void* data, size_t length);
// Ends a section: encodes its CRC (two bytes, big-endian) and starts a new one.
Status binhex_encode_crc(BinHexEncoder* encoder);
// Encodes the pending run and the last group, closes the last line with
// ':' and hands the rest of the text to the sink.
Status binhex_encode_finish(BinHexEncoder* encoder);

}  // namespace quivane
