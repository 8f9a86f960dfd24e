// UTF-8 decoding, composition (NFC) and terminal widths for the charset
// code, private to this folder: GNU libunistring's where the build has it
// (unicode.cpp), else a strict decoder of our own, no composition and the
// C library's widths (unicode_fallback.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct uninorm_filter;  // GNU libunistring's

namespace quivane {

// The character at p (n > 0 bytes) in c: its length; -1 when the bytes are
// not UTF-8 (overlong, surrogate, beyond U+10FFFF, ...); -2 when they are
// the valid start of a character that n cuts off.
int utf8_decode(const uint8_t* p, size_t n, char32_t& c);

// The characters of UTF-8 text, composed where the build composes: false
// when it is not valid UTF-8.
bool utf8_composed(std::string_view utf8, std::u32string& out);

// chars composed (NFC) or decomposed (NFD) where the build composes, else
// as they are: false when out of memory.
bool characters_normalized(std::u32string& chars, bool compose);

// The columns c takes on a terminal: 1 where its width is unknown.
size_t character_columns(char32_t c);

// Passes a stream of characters to a sink, composed where the build
// composes: a character is held back until it is known that no combining
// mark follows.
class Composer {
   public:
    // Takes one character: 0, or nonzero to stop the stream.
    using Sink = int (*)(void* context, char32_t c);
    struct Target {
        Sink sink;
        void* context;
    };
    Composer(Sink sink, void* context);
    ~Composer();
    Composer(const Composer&) = delete;
    Composer& operator=(const Composer&) = delete;

    // False when the composer could not be made (no memory).
    bool ready() const;
    // False when out of memory or the sink stopped the stream.
    bool write(char32_t c);
    // Passes on what is held back: false as write.
    bool flush();

   private:
    Target target_;
    uninorm_filter* filter_ = nullptr;
};

}  // namespace quivane
