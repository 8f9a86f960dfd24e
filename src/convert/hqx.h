// The BinHex 4.0 stream codec: run-length coding, 6-bit encoding into
// 64-character lines and the per-section CRCs, over a buffered stream on a
// duplicate of the caller's descriptor. One stream, of either direction, is
// open at a time in the process.
#pragma once

#include <cstddef>

// Text of the last codec failure; "no error" until the first one.
extern const char* hqx_error;

// The 64 characters of the encoding, for the values 0 to 63.
inline constexpr char hqx_alphabet[] =
    "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
static_assert(sizeof hqx_alphabet == 65);

// Writer: open, any number of writes and section ends, close.
// Each returns 0, or -1 with hqx_error set.
int hqx_open_write(int fd);
int hqx_write(const void* data, size_t length);
// Ends a section: writes its CRC (two bytes, big-endian) and starts a new one.
int hqx_write_crc();
// Writes the pending run, the last group and line and ':'; always closes.
int hqx_close_write();

// Reader: open (positioned after the opening ':'), reads and section checks, close.
int hqx_open_read(int fd);
// Exactly length decoded bytes: length, or -1 with hqx_error set.
long hqx_read(void* buffer, size_t length);
// Reads the section's stored CRC and compares: 0, or -1 with hqx_error set.
int hqx_check_crc();
// Checks the end marker; always closes: 0, or -1 with hqx_error set.
int hqx_close_read();
