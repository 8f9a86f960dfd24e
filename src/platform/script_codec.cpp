// Character-by-character conversions of a Macintosh script. iconv works on
// UTF-32 in the machine's byte order, so one unit is one character.
#include "platform/script_codec.h"

#include <cerrno>

#include "platform/mac_roman.h"

namespace quivane {

namespace {

// Converts between characters and script bytes in one of three ways, chosen by the mode: byte
// values taken as they are, the Mac Roman table, or a pair of iconv descriptors held for the
// object's lifetime. Encoding goes one character at a time and stops at the first without a form;
// decoding goes in blocks and marks unreadable bytes instead of stopping. The iconv paths exchange
// four-byte units through put_unit and get_unit.
constexpr const char* UNICODE_UNITS = "UTF-32LE";
const iconv_t NO_ICONV = reinterpret_cast<iconv_t>(-1);

// c as four little-endian bytes, the form UNICODE_UNITS names.
void put_unit(char* p, char32_t c) {
    // U+00E9 becomes E9 00 00 00.
    for (int i = 0; i < 4; i++) p[i] = static_cast<char>((c >> (8 * i)) & 0xFF);
}

char32_t get_unit(const char* p) {
    char32_t c = 0;
    // Starts at the highest byte; the unsigned cast keeps a byte from 0x80 up from sign-extending
    // into the bits above it.
    for (int i = 3; i >= 0; i--) c = c << 8 | static_cast<unsigned char>(p[i]);
    return c;
}

}  // namespace

ScriptCodec::ScriptCodec(const Charset& cs) : mode_(cs.mode) {
    // Both descriptors stay NO_ICONV here, so the destructor has nothing to close.
    if (mode_ != CharsetMode::iconv) return;
    to_script_ = iconv_open(cs.script.c_str(), UNICODE_UNITS);
    from_script_ = iconv_open(UNICODE_UNITS, cs.script.c_str());
}

ScriptCodec::~ScriptCodec() {
    if (to_script_ != NO_ICONV) iconv_close(to_script_);
    if (from_script_ != NO_ICONV) iconv_close(from_script_);
}

bool ScriptCodec::ready() const {
    return mode_ != CharsetMode::iconv || (to_script_ != NO_ICONV && from_script_ != NO_ICONV);
}

size_t ScriptCodec::encode(std::u32string_view text, std::string& out) {
    for (size_t i = 0; i < text.size(); i++) {
        char32_t c = text[i];
        if (mode_ == CharsetMode::bytes) {
            if (c > 0xFF) return i;
            out.push_back(static_cast<char>(c));
        } else if (mode_ == CharsetMode::mac_roman) {
            int b = mac_roman_encode(c);
            if (b < 0) return i;
            out.push_back(static_cast<char>(b));
        } else {
            // One character per call, so a refusal names it exactly.
            char unit[4], bytes[16];
            put_unit(unit, c);
            char* in = unit;
            size_t in_left = sizeof unit;
            char* o = bytes;
            size_t o_left = sizeof bytes;
            // The second iconv call, without input, writes whatever returns a stateful script to
            // its initial shift state, so each character's bytes stand alone.
            if (!ready() ||
                iconv(to_script_, &in, &in_left, &o, &o_left) == static_cast<size_t>(-1) ||
                iconv(to_script_, nullptr, nullptr, &o, &o_left) == static_cast<size_t>(-1)) {
                // Drops any shift state left by the refused character, so the next encode starts
                // afresh.
                if (ready()) iconv(to_script_, nullptr, nullptr, nullptr, nullptr);
                return i;
            }
            out.append(bytes, sizeof bytes - o_left);
        }
    }
    return std::u32string_view::npos;
}

size_t ScriptCodec::decode(std::string_view bytes, std::u32string& out, bool at_end) {
    // When iconv does not know the script, every byte comes out as HFS_UNDECODED plus its value.
    if (mode_ != CharsetMode::iconv || !ready()) {
        for (unsigned char b : bytes) {
            if (mode_ == CharsetMode::mac_roman)
                out.push_back(mac_roman_decode(b));
            else if (mode_ == CharsetMode::bytes)
                out.push_back(b);
            else
                out.push_back(HFS_UNDECODED + b);
        }
        return bytes.size();
    }
    char units[4096];
    size_t pos = 0;
    while (pos < bytes.size()) {
        char* in = const_cast<char*>(bytes.data() + pos);
        size_t in_left = bytes.size() - pos;
        char* o = units;
        size_t o_left = sizeof units;
        size_t r = iconv(from_script_, &in, &in_left, &o, &o_left);
        // Kept at once, since the push_back calls below may change errno.
        int err = errno;
        for (const char* p = units; p < o; p += 4) out.push_back(get_unit(p));
        // With 10 bytes in all and 4 left unread, pos becomes 6.
        pos = bytes.size() - in_left;
        // E2BIG only means that units is full (1024 characters); the next pass goes on from pos.
        if (r != static_cast<size_t>(-1) || err == E2BIG) continue;
        // EINVAL is a character cut off by the end of the input; pos stays at its first byte, so
        // the caller can pass it again with more.
        if (err == EINVAL && !at_end) break;
        // A byte that starts no character: keep it, and go on after it.
        out.push_back(HFS_UNDECODED + static_cast<unsigned char>(bytes[pos]));
        pos++;
        iconv(from_script_, nullptr, nullptr, nullptr, nullptr);
    }
    return pos;
}

}  // namespace quivane
