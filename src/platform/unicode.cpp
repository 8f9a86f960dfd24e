// Unicode through GNU libunistring; unicode_fallback.cpp stands in for a
// build without it.
#if QUIVANE_HAVE_UNISTRING
#include "platform/unicode.h"

#include <uninorm.h>
#include <unistr.h>
#include <uniwidth.h>

#include <cstdlib>
#include <memory>

#include "platform/charset.h"

namespace quivane {

namespace {

// libunistring hands its results out of malloc: they go back to free.
struct FreeUnits {
    void operator()(uint32_t* units) const { std::free(units); }
};
using Units = std::unique_ptr<uint32_t[], FreeUnits>;

}  // namespace

int utf8_decode(const uint8_t* p, size_t n, char32_t& c) {
    ucs4_t u;
    // The library's own codes, -1 for malformed and -2 for cut off, are the ones callers test, so
    // len passes through unchanged.
    int len = u8_mbtoucr(&u, p, n);
    c = static_cast<char32_t>(u);
    return len;
}

bool utf8_composed(std::string_view utf8, std::u32string& out) {
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    // u8_check gives null for valid text, else a pointer to the first bad unit.
    if (u8_check(s, utf8.size())) return false;
    size_t n = 0;
    Units units(u8_to_u32(s, utf8.size(), nullptr, &n));
    if (!units && n) return false;
    size_t m = 0;
    Units composed(u32_normalize(UNINORM_NFC, units.get(), n, nullptr, &m));
    units.reset();
    if (!composed && m) return false;
    out.assign(composed.get(), composed.get() + m);
    return true;
}

bool characters_normalized(std::u32string& chars, bool compose) {
    // Answered here so that a null result below can only mean failure.
    if (chars.empty()) return true;
    size_t m = 0;
    const auto* in = reinterpret_cast<const uint32_t*>(chars.data());
    Units done(u32_normalize(compose ? UNINORM_NFC : UNINORM_NFD, in, chars.size(), nullptr, &m));
    if (!done) return false;
    chars.assign(done.get(), done.get() + m);
    return true;
}

size_t character_columns(char32_t c) {
    // Control characters have width -1 and count as one column; a combining mark keeps its 0.
    int w = uc_width(c, "UTF-8");
    return w < 0 ? 1 : static_cast<size_t>(w);
}

bool host_text_composes() {
    return true;
}

namespace {

// Adapts the sink to the filter's callback; a nonzero result travels back and makes write or flush
// return false.
int to_sink(void* data, ucs4_t c) {
    const auto* target = static_cast<const Composer::Target*>(data);
    return target->sink(target->context, static_cast<char32_t>(c));
}

}  // namespace

Composer::Composer(Sink sink, void* context) : target_{sink, context} {
    // The filter keeps the address of target_, so a Composer must stay where it was built.
    filter_ = uninorm_filter_create(UNINORM_NFC, to_sink, &target_);
}

Composer::~Composer() {
    if (filter_) uninorm_filter_free(filter_);
}

bool Composer::ready() const {
    return filter_ != nullptr;
}

// Needs ready() to be true, since a null filter would be dereferenced.
bool Composer::write(char32_t c) {
    return uninorm_filter_write(filter_, c) == 0;
}

// Ends composition at this point: "e", flush, then U+0301 leaves two characters, so flush only
// where no combining mark can follow.
bool Composer::flush() {
    return uninorm_filter_flush(filter_) == 0;
}

}  // namespace quivane
#endif
