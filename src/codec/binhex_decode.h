// The BinHex 4.0 decoder: finds the encoded data in text (binhex_text.h)
// that may begin with mail headers and other lines, passes over white space
// and any line ends, and gives back the bytes before run-length coding
// section by section, checking each section's CRC. The text comes from the
// caller's source; each decoder is its caller's, and decoders share no
// state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/binhex_text.h"
#include "util/result.h"

namespace quivane {

// Where the decoder's text comes from; context is handed back.
struct BinHexSource {
    // Reads up to room characters into text: the number read, 0 at the end
    // of the text, or the failure, which the decoder returns as it is. After
    // the end or a failure the source is not asked again.
    Result<size_t> (*read)(void* context, unsigned char* text, size_t room) = nullptr;
    void* context = nullptr;
};

// One decoding's state, from its start to its finish.
struct BinHexDecoder {
    BinHexSource source;
    std::unique_ptr<unsigned char[]> text;  // BINHEX_TEXT_BUFFER characters
    size_t pos = 0;                         // the next unread character
    size_t len = 0;                         // characters in text
    bool at_end = false;                    // the source has told the end
    Status read_failure;                    // the source's failure, met again by every later read
    int phase = 0;                          // position in the 3-byte / 4-character group
    unsigned char pending = 0;              // low bits of the group not yet used
    unsigned char run_byte = 0;             // the last byte, which a run repeats
    int32_t run_count = 0;                  // repetitions owed
    uint16_t crc = 0;
};

// Start, decodings and section checks, finish; each returns success or the
// failure (the source's, or the text's).
//
// Starts a decoding from source: finds the identification line and the
// ':' that opens the encoded data.
Status binhex_decode_start(BinHexDecoder* decoder, BinHexSource source);
// Exactly length decoded bytes.
Status binhex_decode(BinHexDecoder* decoder, void* buffer, size_t length);
// Reads the section's stored CRC and compares.
Status binhex_decode_crc(BinHexDecoder* decoder);
// Checks the end of the encoded data: the rest of its last group and the
// closing ':'.
Status binhex_decode_finish(BinHexDecoder* decoder);

}  // namespace quivane
