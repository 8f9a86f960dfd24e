// The charset in force, and names between host and volume. Host names are
// UTF-8 whenever a conversion is in force; they are composed (NFC) before
// encoding, since macOS and some archivers write "e" + U+0301 for "é"
// (where the build composes: see unicode.h).
#include "platform/charset.h"

#include <langinfo.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/script_codec.h"
#include "platform/unicode.h"

namespace quivane {

namespace {

bool locale_is_utf8() {
    // nl_langinfo answers for the locale set with setlocale, not for the environment itself.
    const char* codeset = nl_langinfo(CODESET);
    return codeset && (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "utf8") == 0);
}

std::string describe_byte(unsigned char b) {
    char text[8];
    snprintf(text, sizeof text, "0x%02X", b);
    return text;
}

}  // namespace

namespace {

// Set by the commands for their run (set_unicode_names).
bool unicode_names = false;

}  // namespace

void set_unicode_names(bool unicode) {
    // Affects later calls of charset_in_force; a Charset already handed out keeps its mode.
    unicode_names = unicode;
}

Charset charset_in_force() {
    Charset cs;
    const char* chosen = getenv(CHARSET_VARIABLE);
    if (!chosen || !*chosen) {
        if (locale_is_utf8()) cs.mode = CharsetMode::mac_roman;
    } else if (strcasecmp(chosen, "none") == 0) {
        cs.mode = CharsetMode::bytes;
    } else if (strcasecmp(chosen, "macroman") == 0) {
        cs.mode = CharsetMode::mac_roman;
    } else {
        // Any other value is taken as an iconv name unchecked; charset_problem tells whether a
        // converter exists.
        cs.mode = CharsetMode::iconv;
        cs.script = chosen;
    }
    // Replaces Mac Roman and iconv scripts alike, but leaves bytes mode alone, so a choice of
    // "none" still holds on a volume with Unicode names.
    if (unicode_names && cs.converts()) return {CharsetMode::iconv, "UTF-8"};
    return cs;
}

std::string charset_problem(const Charset& cs) {
    // Finds out by building a codec for the charset and dropping it again.
    if (ScriptCodec(cs).ready()) return {};
    return std::string(CHARSET_VARIABLE) + ": the C library's iconv has no converter for `" +
           cs.script + "'";
}

std::string charset_label(const Charset& cs) {
    switch (cs.mode) {
        case CharsetMode::bytes:
            return "bytes";
        case CharsetMode::mac_roman:
            return "Mac Roman";
        case CharsetMode::iconv:
            return cs.script;
    }
    return {};
}

Converted hfs_name_from_host(std::string_view host, const Charset& cs, size_t max_bytes) {
    Converted r;
    if (!cs.converts()) {
        // Without conversion the characters are unknown, so the cut counts bytes alone.
        r.text = host.substr(0, max_bytes);
        return r;
    }
    std::u32string chars;
    if (!utf8_composed(host, chars)) {
        r.error = "not valid UTF-8";
        return r;
    }
    ScriptCodec codec(cs);
    std::string bytes;
    size_t cut = 0;  // bytes of the characters that fit max_bytes
    // Goes on past max_bytes, so a character without a form is an error even where the cut would
    // have dropped it.
    for (char32_t c : chars) {
        size_t before = bytes.size();
        // Encoding one character at a time shows where each ends in bytes and which one failed;
        // npos means it was encoded.
        if (codec.encode(std::u32string_view(&c, 1), bytes) != std::u32string_view::npos) {
            r.error =
                "character " + describe_character(c) + " has no " + charset_label(cs) + " form";
            return r;
        }
        // Moves the cut only to the end of a whole character. With max_bytes 4 and characters of
        // 1, 2 and 2 bytes, the cut goes to 1, then 3, and stays there since 5 is too many.
        if (before == cut && bytes.size() <= max_bytes) cut = bytes.size();
    }
    bytes.resize(cut);
    r.text = std::move(bytes);
    return r;
}

Converted hfs_name_from_host(std::string_view host, size_t max_bytes) {
    return hfs_name_from_host(host, charset_in_force(), max_bytes);
}

Converted host_name_from_hfs(std::string_view hfs, const Charset& cs) {
    Converted r;
    if (!cs.converts()) {
        r.text = hfs;
        return r;
    }
    for (char32_t c : hfs_characters(hfs, cs)) {
        // The marks 0xDC00 to 0xDCFF are surrogates, which stand for no character, so they cannot
        // be mistaken for decoded text. Byte 0xD8 arrives as 0xDCD8, and the subtraction gets it
        // back for the message.
        if (c >= HFS_UNDECODED && c <= HFS_UNDECODED + 0xFF) {
            r.error = "byte " + describe_byte(static_cast<unsigned char>(c - HFS_UNDECODED)) +
                      " is no " + charset_label(cs) + " character";
            // Drops the part converted so far, so that a failed result carries no half name.
            r.text.clear();
            return r;
        }
        append_utf8(r.text, c);
    }
    return r;
}

Converted host_name_from_hfs(std::string_view hfs) {
    return host_name_from_hfs(hfs, charset_in_force());
}

std::string host_display(std::string_view hfs) {
    return host_display(hfs, charset_in_force());
}

// Decodes as host_name_from_hfs does but puts '?' for a mark and goes on, so the result suits
// display and not finding the file again.
std::string host_display(std::string_view hfs, const Charset& cs) {
    if (!cs.converts()) return std::string(hfs);
    std::string out;
    for (char32_t c : hfs_characters(hfs, cs)) {
        if (c >= HFS_UNDECODED && c <= HFS_UNDECODED + 0xFF)
            out += '?';
        else
            append_utf8(out, c);
    }
    return out;
}

std::u32string hfs_characters(std::string_view hfs, const Charset& cs) {
    std::u32string out;
    ScriptCodec(cs).decode(hfs, out, true);
    return out;
}

std::string describe_character(char32_t c) {
    char code[16];
    snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    std::string text = code;
    // Leaves out the control characters, DEL and the surrogates; the last would also make invalid
    // UTF-8.
    if (c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0) && !(c >= 0xD800 && c < 0xE000)) {
        text += " (";
        append_utf8(text, c);
        text += ")";
    }
    return text;
}

// Does not check c: surrogates must be kept out by the caller, as the callers here do.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // The shift binds tighter than the or: U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3
        // A9.
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+20AC gives E2 82 AC: its top 4 bits, then two groups of 6.
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

size_t host_text_columns(std::string_view host) {
    return host_text_columns(host, charset_in_force());
}

size_t host_text_columns(std::string_view host, const Charset& cs) {
    // Without conversion each byte is taken as one column.
    if (!cs.converts()) return host.size();
    size_t columns = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(host.data());
    for (size_t i = 0; i < host.size();) {
        char32_t c;
        int len = utf8_decode(p + i, host.size() - i, c);
        // Stepping a single byte keeps the loop moving and lets decoding pick up again at the next
        // valid character.
        if (len <= 0) {  // a raw byte, as shown with -N
            columns++;
            i++;
            continue;
        }
        // ASCII counts as one column without a lookup, control characters included.
        columns += c < 0x80 ? 1 : character_columns(c);
        i += static_cast<size_t>(len);
    }
    return columns;
}

}  // namespace quivane
