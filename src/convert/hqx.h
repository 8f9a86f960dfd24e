// The BinHex 4.0 stream codec: run-length coding, 6-bit encoding into
// 64-character lines and the per-section CRCs, over a buffered stream on a
// duplicate of the caller's descriptor. Each stream, of either direction, is
// an HqxStream of its caller's; streams do not share state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host.h"

namespace quivane {

// Text of the last codec failure; "no error" until the first one.
extern const char* hqx_error;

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
};

// Writer: open, any number of writes and section ends, close.
// Each returns 0, or -1 with hqx_error set.
int hqx_open_write(HqxStream* stream, int fd);
int hqx_write(HqxStream* stream, const void* data, size_t length);
// Ends a section: writes its CRC (two bytes, big-endian) and starts a new one.
int hqx_write_crc(HqxStream* stream);
// Writes the pending run, the last group and line and ':'; always closes.
int hqx_close_write(HqxStream* stream);

// Reader: open (positioned after the opening ':'), reads and section checks, close.
int hqx_open_read(HqxStream* stream, int fd);
// Exactly length decoded bytes: length, or -1 with hqx_error set.
long hqx_read(HqxStream* stream, void* buffer, size_t length);
// Reads the section's stored CRC and compares: 0, or -1 with hqx_error set.
int hqx_check_crc(HqxStream* stream);
// Checks the end marker; always closes: 0, or -1 with hqx_error set.
int hqx_close_read(HqxStream* stream);

}  // namespace quivane
