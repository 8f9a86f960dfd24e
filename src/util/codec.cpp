// Big-endian fields, length-prefixed strings, Macintosh dates and name order.
//
// On the medium every word (16 bits) and long (32 bits) is big-endian and may
// start at any byte. A length-prefixed string field of width N is one length
// byte L followed by N-1 bytes, the first L of which are the characters.
// A Macintosh date counts seconds since 1904-01-01 00:00:00 local time.
#include "util/codec.h"

#include <cstring>

namespace quivane {

int8_t get_byte(const unsigned char* p) {
    return static_cast<int8_t>(p[0]);
}

int16_t get_word(const unsigned char* p) {
    return static_cast<int16_t>(static_cast<uint16_t>((p[0] << 8) | p[1]));
}

int32_t get_long(const unsigned char* p) {
    uint32_t v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    return static_cast<int32_t>(v);
}

void put_byte(unsigned char* p, uint32_t value) {
    p[0] = static_cast<unsigned char>(value);
}

void put_word(unsigned char* p, uint32_t value) {
    p[0] = static_cast<unsigned char>(value >> 8);
    p[1] = static_cast<unsigned char>(value);
}

void put_long(unsigned char* p, uint32_t value) {
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

void fetch_byte(const unsigned char** cursor, uint8_t* dest) {
    *dest = **cursor;
    *cursor += 1;
}

void fetch_byte(const unsigned char** cursor, int8_t* dest) {
    *dest = get_byte(*cursor);
    *cursor += 1;
}

void fetch_word(const unsigned char** cursor, uint16_t* dest) {
    *dest = static_cast<uint16_t>(get_word(*cursor));
    *cursor += 2;
}

void fetch_word(const unsigned char** cursor, int16_t* dest) {
    *dest = get_word(*cursor);
    *cursor += 2;
}

void fetch_long(const unsigned char** cursor, uint32_t* dest) {
    *dest = static_cast<uint32_t>(get_long(*cursor));
    *cursor += 4;
}

void fetch_long(const unsigned char** cursor, int32_t* dest) {
    *dest = get_long(*cursor);
    *cursor += 4;
}

void fetch_pstring(const unsigned char** cursor, char* dest, int width) {
    int8_t len;
    fetch_byte(cursor, &len);
    // A length of 0, of the field width or more, or above 127 is malformed: empty.
    int n = (len >= 1 && len < width) ? len : 0;
    std::memcpy(dest, *cursor, static_cast<size_t>(n));
    dest[n] = 0;
    *cursor += width - 1;
}

void store_byte(unsigned char** cursor, uint32_t value) {
    put_byte(*cursor, value);
    *cursor += 1;
}

void store_word(unsigned char** cursor, uint32_t value) {
    put_word(*cursor, value);
    *cursor += 2;
}

void store_long(unsigned char** cursor, uint32_t value) {
    put_long(*cursor, value);
    *cursor += 4;
}

void store_pstring(unsigned char** cursor, const char* src, int width) {
    size_t len = std::strlen(src);
    // An over-long string is stored as the empty string rather than truncated.
    if (len > static_cast<size_t>(width - 1)) len = 0;
    store_byte(cursor, static_cast<uint32_t>(len));
    std::memcpy(*cursor, src, len);
    std::memset(*cursor + len, 0, static_cast<size_t>(width - 1) - len);
    *cursor += width - 1;
}

// clang-format off
const unsigned char mac_order_table[256] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
    0x20, 0x22, 0x23, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2F, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46,
    0x47, 0x48, 0x58, 0x5A, 0x5E, 0x60, 0x67, 0x69, 0x6B, 0x6D, 0x73, 0x75, 0x77, 0x79, 0x7B, 0x7F,
    0x8D, 0x8F, 0x91, 0x93, 0x96, 0x98, 0x9F, 0xA1, 0xA3, 0xA5, 0xA8, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE,
    0x54, 0x48, 0x58, 0x5A, 0x5E, 0x60, 0x67, 0x69, 0x6B, 0x6D, 0x73, 0x75, 0x77, 0x79, 0x7B, 0x7F,
    0x8D, 0x8F, 0x91, 0x93, 0x96, 0x98, 0x9F, 0xA1, 0xA3, 0xA5, 0xA8, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3,
    0x4C, 0x50, 0x5C, 0x62, 0x7D, 0x81, 0x9A, 0x55, 0x4A, 0x56, 0x4C, 0x4E, 0x50, 0x5C, 0x62, 0x64,
    0x65, 0x66, 0x6F, 0x70, 0x71, 0x72, 0x7D, 0x89, 0x8A, 0x8B, 0x81, 0x83, 0x9C, 0x9D, 0x9E, 0x9A,
    0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0x95, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0x52, 0x85,
    0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0x57, 0x8C, 0xCC, 0x52, 0x85,
    0xCD, 0xCE, 0xCF, 0xD0, 0xD1, 0xD2, 0xD3, 0x26, 0x27, 0xD4, 0x20, 0x4A, 0x4E, 0x83, 0x87, 0x87,
    0xD5, 0xD6, 0x24, 0x25, 0x2D, 0x2E, 0xD7, 0xD8, 0xA7, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF,
    0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,
};
// clang-format on

int mac_name_compare(const char* a, const char* b) {
    auto pa = reinterpret_cast<const unsigned char*>(a);
    auto pb = reinterpret_cast<const unsigned char*>(b);
    for (; *pa && *pb; ++pa, ++pb) {
        int d = mac_order_table[*pa] - mac_order_table[*pb];
        if (d != 0) return d;
    }
    if (*pa == *pb) return 0;
    return *pa ? 1 : -1;
}

namespace {

// Seconds local time is ahead of UTC; -1 until the first conversion.
int32_t zone_offset = -1;
bool zone_known = false;

constexpr int64_t MAC_EPOCH_OFFSET = 2082844800;  // 1904-01-01 to 1970-01-01

int32_t current_zone_offset() {
    if (zone_known) return zone_offset;
    time_t t = time(nullptr);
    struct tm local {};
    struct tm utc {};
    int dst = localtime_r(&t, &local) ? local.tm_isdst : 0;
    if (!gmtime_r(&t, &utc)) {
        zone_offset = 0;
    } else {
        utc.tm_isdst = dst;
        zone_offset = static_cast<int32_t>(t - mktime(&utc));
    }
    zone_known = true;
    return zone_offset;
}

}  // namespace

uint32_t mac_time_from_host(time_t t) {
    return static_cast<uint32_t>(static_cast<int64_t>(t) + current_zone_offset() +
                                 MAC_EPOCH_OFFSET);
}

// Every Macintosh date (1904 to 2040) maps to its own host time: the
// arithmetic is done in 64 bits so that dates past 2038 do not wrap.
time_t host_time_from_mac(uint32_t m) {
    return static_cast<time_t>(static_cast<int64_t>(m) - current_zone_offset() - MAC_EPOCH_OFFSET);
}

uint32_t mac_time_now() {
    return mac_time_from_host(time(nullptr));
}

}  // namespace quivane
