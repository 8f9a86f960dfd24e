// CRC-16/XMODEM in its two forms, on 16-bit arithmetic.
#include "convert/crc.h"

uint16_t crc_binhex(const unsigned char* data, size_t length, uint16_t crc) {
    unsigned c = crc;
    for (size_t i = 0; i < length; i++) c = (((c << 8) | data[i]) ^ crc_table[c >> 8]) & 0xFFFF;
    return static_cast<uint16_t>(c);
}

uint16_t crc_macbinary(const unsigned char* data, size_t length, uint16_t crc) {
    unsigned c = crc;
    for (size_t i = 0; i < length; i++) {
        c ^= unsigned{data[i]} << 8;
        c = ((c << 8) ^ crc_table[c >> 8]) & 0xFFFF;
    }
    return static_cast<uint16_t>(c);
}
