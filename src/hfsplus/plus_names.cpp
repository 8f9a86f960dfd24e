// Names: UTF-16 in the catalog, UTF-8 on the host. The catalog keeps names
// decomposed, except the characters of U+2000..U+2FFF, U+F900..U+FAFF and
// U+2F800..U+2FAFF, which are stored as they are; a name comes out
// composed (NFC), those characters again left as they are, so that a name
// typed back as it was shown finds its entry.
#include "hfsplus/plus_names.h"

#include <cerrno>

#include "platform/charset.h"
#include "platform/unicode.h"

namespace quivane {

namespace {

bool kept_as_is(char32_t c) {
    return (c >= 0x2000 && c <= 0x2FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x2F800 && c <= 0x2FAFF);
}

// chars normalized outside the characters kept as they are: false when
// out of memory.
bool normalized_outside_kept(std::u32string& chars, bool compose) {
    std::u32string out, run;
    for (char32_t c : chars) {
        if (!kept_as_is(c)) {
            run += c;
            continue;
        }
        if (!characters_normalized(run, compose)) return false;
        out += run;
        run.clear();
        out += c;
    }
    if (!characters_normalized(run, compose)) return false;
    out += run;
    chars = std::move(out);
    return true;
}

// Whether the name is composed as it stands: no unit from U+0300 on, where
// every character that composes with the one before it lies.
bool plainly_composed(const PlusName& name) {
    for (char16_t c : name)
        if (c >= 0x300) return false;
    return true;
}

}  // namespace

std::string utf8_from_plus(const PlusName& name) {
    if (plainly_composed(name)) {
        std::string out;
        out.reserve(name.size());
        for (char16_t c : name) append_utf8(out, c);
        return out;
    }
    std::u32string chars;
    for (size_t i = 0; i < name.size(); i++) {
        char32_t c = name[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
            name[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (name[++i] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        chars += c;
    }
    normalized_outside_kept(chars, true);
    std::string out;
    for (char32_t c : chars) append_utf8(out, c);
    return out;
}

Result<PlusName> plus_from_utf8(std::string_view utf8) {
    std::u32string chars;
    const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
    for (size_t i = 0; i < utf8.size();) {
        char32_t c;
        int len = utf8_decode(p + i, utf8.size() - i, c);
        if (len <= 0) return Status::failure("name is not UTF-8", EINVAL);
        chars += c;
        i += static_cast<size_t>(len);
    }
    if (!normalized_outside_kept(chars, false)) return Status::failure(nullptr, ENOMEM);
    PlusName name;
    for (char32_t c : chars) {
        if (c >= 0x10000) {
            name += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            name += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            name += static_cast<char16_t>(c);
        }
    }
    if (name.size() > PLUS_NAME_MAX) return Status::failure(nullptr, ENAMETOOLONG);
    return name;
}

PlusName ascii_name(std::string_view text) {
    return PlusName(text.begin(), text.end());
}

const PlusName& file_links_name() {
    static const PlusName name = PlusName(4, u'\0') + ascii_name("HFS+ Private Data");
    return name;
}

const PlusName& folder_links_name() {
    static const PlusName name = ascii_name(".HFS+ Private Directory Data\r");
    return name;
}

}  // namespace quivane
