// Big-endian field codec, length-prefixed strings, Macintosh dates and the
// Macintosh name order. The one place where on-disk bytes become host values.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace quivane {

// Readers and writers at a pointer, and their cursor forms, each of which
// handles one field and advances the cursor past it. Inline: every record
// codec and key comparison calls them for each field.
inline int8_t get_byte(const unsigned char* p) {
    return static_cast<int8_t>(p[0]);
}

inline int16_t get_word(const unsigned char* p) {
    return static_cast<int16_t>(static_cast<uint16_t>((p[0] << 8) | p[1]));
}

inline int32_t get_long(const unsigned char* p) {
    uint32_t v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    return static_cast<int32_t>(v);
}

inline void put_byte(unsigned char* p, uint32_t value) {
    p[0] = static_cast<unsigned char>(value);
}

inline void put_word(unsigned char* p, uint32_t value) {
    p[0] = static_cast<unsigned char>(value >> 8);
    p[1] = static_cast<unsigned char>(value);
}

inline void put_long(unsigned char* p, uint32_t value) {
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

inline void fetch_byte(const unsigned char** cursor, uint8_t* dest) {
    *dest = **cursor;
    *cursor += 1;
}

inline void fetch_byte(const unsigned char** cursor, int8_t* dest) {
    *dest = get_byte(*cursor);
    *cursor += 1;
}

inline void fetch_word(const unsigned char** cursor, uint16_t* dest) {
    *dest = static_cast<uint16_t>(get_word(*cursor));
    *cursor += 2;
}

inline void fetch_word(const unsigned char** cursor, int16_t* dest) {
    *dest = get_word(*cursor);
    *cursor += 2;
}

inline void fetch_long(const unsigned char** cursor, uint32_t* dest) {
    *dest = static_cast<uint32_t>(get_long(*cursor));
    *cursor += 4;
}

inline void fetch_long(const unsigned char** cursor, int32_t* dest) {
    *dest = get_long(*cursor);
    *cursor += 4;
}

inline void store_byte(unsigned char** cursor, uint32_t value) {
    put_byte(*cursor, value);
    *cursor += 1;
}

inline void store_word(unsigned char** cursor, uint32_t value) {
    put_word(*cursor, value);
    *cursor += 2;
}

inline void store_long(unsigned char** cursor, uint32_t value) {
    put_long(*cursor, value);
    *cursor += 4;
}

// dest holds at least width bytes; the cursor always moves by width.
void fetch_pstring(const unsigned char** cursor, char* dest, int width);
void store_pstring(unsigned char** cursor, const char* src, int width);

// Sort value of each Macintosh Roman character.
extern const unsigned char mac_order_table[256];

// Case-insensitive Macintosh name order: negative, zero or positive.
int mac_name_compare(const char* a, const char* b);
// The same order of two names given by their characters.
int mac_name_compare(std::string_view a, std::string_view b);
// The name in the form that order compares: two names compare equal exactly
// when their keys are equal, so that a hash set can tell a name taken.
std::string mac_name_key(std::string_view name);

// Seconds since 1904 local time <-> host seconds since 1970 UTC; the zone
// offset is taken once, on the first conversion in the process.
uint32_t mac_time_from_host(time_t t);
time_t host_time_from_mac(uint32_t m);
// The current host time as a Macintosh date.
uint32_t mac_time_now();

}  // namespace quivane
