// Big-endian field codec, length-prefixed strings, Macintosh dates and the
// Macintosh name order. The one place where on-disk bytes become host values.
#pragma once

#include <cstdint>
#include <ctime>

namespace quivane {

// Readers and writers at a pointer.
int8_t get_byte(const unsigned char* p);
int16_t get_word(const unsigned char* p);
int32_t get_long(const unsigned char* p);
void put_byte(unsigned char* p, uint32_t value);
void put_word(unsigned char* p, uint32_t value);
void put_long(unsigned char* p, uint32_t value);

// Cursor forms: each handles one field and advances the cursor past it.
void fetch_byte(const unsigned char** cursor, uint8_t* dest);
void fetch_byte(const unsigned char** cursor, int8_t* dest);
void fetch_word(const unsigned char** cursor, uint16_t* dest);
void fetch_word(const unsigned char** cursor, int16_t* dest);
void fetch_long(const unsigned char** cursor, uint32_t* dest);
void fetch_long(const unsigned char** cursor, int32_t* dest);
// dest holds at least width bytes; the cursor always moves by width.
void fetch_pstring(const unsigned char** cursor, char* dest, int width);
void store_byte(unsigned char** cursor, uint32_t value);
void store_word(unsigned char** cursor, uint32_t value);
void store_long(unsigned char** cursor, uint32_t value);
void store_pstring(unsigned char** cursor, const char* src, int width);

// Sort value of each Macintosh Roman character.
extern const unsigned char mac_order_table[256];

// Case-insensitive Macintosh name order: negative, zero or positive.
int mac_name_compare(const char* a, const char* b);

// Seconds since 1904 local time <-> host seconds since 1970 UTC; the zone
// offset is taken once, on the first conversion in the process.
uint32_t mac_time_from_host(time_t t);
time_t host_time_from_mac(uint32_t m);
// The current host time as a Macintosh date.
uint32_t mac_time_now();

}  // namespace quivane
