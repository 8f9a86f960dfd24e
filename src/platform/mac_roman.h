// Apple's Mac Roman character set, byte by byte.
#pragma once

namespace quivane {

// The character of one Mac Roman byte (every byte has one).
char32_t mac_roman_decode(unsigned char byte);
// The Mac Roman byte of c, or -1 when Mac Roman has no such character.
int mac_roman_encode(char32_t c);

}  // namespace quivane
