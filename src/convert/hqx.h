// The BinHex 4.0 stream codec: run-length coding, 6-bit encoding into
// 64-character lines and the per-section CRCs, over a buffered stream on a
// duplicate of the caller's descriptor. Each stream, of either direction, is
// an HqxStream of its caller's; streams do not share state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host.h"
#include "util/result.h"

namespace quivane {

// The 64 characters of the encoding, for the values 0 to 63.
inline constexpr char hqx_alphabet[] =
    "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
static_assert(sizeof hqx_alphabet == 65);

// One stream's state, from its open to its close.
struct HqxStream {
    HostWriter writer;
    HostReader reader;
    int dup_fd = -1;
    char line[68];  // at most 65 characters, a newline and a terminator
    int32_t line_length = 0;
    int phase = 0;              // position in the 3-byte / 4-character group
    unsigned char pending = 0;  // low bits not yet encoded (writer) or used (reader)
    unsigned char run_byte = 0;
    int32_t run_count = 0;  // writer: pending run 0..255; reader: repetitions owed
    uint16_t crc = 0;
    unsigned char coded[4096];  // writer: run-length coded bytes not yet encoded
    size_t coded_length = 0;
    Status failure;  // what stopped the stream, for the call that returns it
};

// Writer: open, any number of writes and section ends, close. Each returns
// success or the failure (with the host's error number when the host failed).
Status hqx_open_write(HqxStream* stream, int fd);
Status hqx_write(HqxStream* stream, const void* data, size_t length);
// Ends a section: writes its CRC (two bytes, big-endian) and starts a new one.
Status hqx_write_crc(HqxStream* stream);
// Writes the pending run, the last group and line and ':'; always closes.
Status hqx_close_write(HqxStream* stream);

// Reader: open (positioned after the opening ':'), reads and section checks,
// close; each returns success or the failure.
Status hqx_open_read(HqxStream* stream, int fd);
// Exactly length decoded bytes.
Status hqx_read(HqxStream* stream, void* buffer, size_t length);
// Reads the section's stored CRC and compares.
Status hqx_check_crc(HqxStream* stream);
// Checks the end marker; always closes.
Status hqx_close_read(HqxStream* stream);

}  // namespace quivane
