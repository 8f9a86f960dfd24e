// Unicode in a build without GNU libunistring: a strict UTF-8 decoder, no
// composition (a decomposed "e" + U+0301 reaches the codec as two
// characters), and the C library's widths.
#if !QUIVANE_HAVE_UNISTRING
#include <wchar.h>

#include "platform/charset.h"
#include "platform/unicode.h"

namespace quivane {

int utf8_decode(const uint8_t* p, size_t n, char32_t& c) {
    uint8_t b = p[0];
    if (b < 0x80) {
        c = b;
        return 1;
    }
    size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    // A continuation byte, an overlong lead, or beyond U+10FFFF.
    if (b < 0xC2 || b > 0xF4) return -1;
    // The second byte's range also rules out overlong forms (E0, F0),
    // surrogates (ED) and what lies beyond U+10FFFF (F4).
    uint8_t low = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
    uint8_t high = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
    char32_t value = b & (0x7F >> len);
    for (size_t i = 1; i < len; i++) {
        if (i == n) return -2;
        if (p[i] < low || p[i] > high) return -1;
        value = value << 6 | (p[i] & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    c = value;
    return static_cast<int>(len);
}

bool utf8_composed(std::string_view utf8, std::u32string& out) {
    const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
    out.clear();
    for (size_t i = 0; i < utf8.size();) {
        char32_t c;
        int len = utf8_decode(p + i, utf8.size() - i, c);
        if (len < 0) return false;
        out += c;
        i += static_cast<size_t>(len);
    }
    return true;
}

bool characters_normalized(std::u32string&, bool) {
    return true;
}

size_t character_columns(char32_t c) {
    int w = wcwidth(static_cast<wchar_t>(c));
    return w < 0 ? 1 : static_cast<size_t>(w);
}

bool host_text_composes() {
    return false;
}

Composer::Composer(Sink sink, void* context) : target_{sink, context} {}

Composer::~Composer() = default;

bool Composer::ready() const {
    return true;
}

bool Composer::write(char32_t c) {
    return target_.sink(target_.context, c) == 0;
}

bool Composer::flush() {
    return true;
}

}  // namespace quivane
#endif
