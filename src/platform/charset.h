// Names and text between the host's character set and the volume's. HFS
// stores names and TEXT files as bytes of a Macintosh script (Mac Roman on
// most volumes); a UTF-8 host must see and type the characters a Mac shows.
// Where the host is not UTF-8 (the C locale), bytes cross unchanged.
//
// The choice, made afresh from the environment at each call:
//   QUIVANE_CHARSET=none      bytes cross unchanged
//   QUIVANE_CHARSET=macroman  host UTF-8 <-> Apple's Mac Roman
//   QUIVANE_CHARSET=<name>    host UTF-8 <-> that Mac script through iconv
//                             (MACCYRILLIC, MAC-CENTRALEUROPE, SHIFT_JIS, ...)
//   unset or empty            macroman when the locale's codeset is UTF-8,
//                             none otherwise
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quivane {

constexpr const char* CHARSET_VARIABLE = "QUIVANE_CHARSET";

enum class CharsetMode { bytes, mac_roman, iconv };

struct Charset {
    CharsetMode mode = CharsetMode::bytes;
    std::string script;  // iconv's name of the volume's script (CharsetMode::iconv)
    bool converts() const { return mode != CharsetMode::bytes; }
};

// The charset in force, from CHARSET_VARIABLE and the locale (LC_CTYPE);
// for a run on a volume whose names are Unicode, UTF-8 itself in place of
// any script that converts (set_unicode_names).
Charset charset_in_force();
// Tells the charset that the volume a run works on keeps its names as
// Unicode (HFS Plus), so that names cross as UTF-8, composed, rather than
// through a Macintosh script: the one choice of the run that does not
// come from the environment, made by the commands once they know the
// volume.
void set_unicode_names(bool unicode);
// Empty when the charset can be used, else a one-line reason.
std::string charset_problem(const Charset& cs);
// A short name for messages: "Mac Roman", or the iconv name.
std::string charset_label(const Charset& cs);

// A conversion result: text when error is empty, else what failed.
struct Converted {
    std::string text;
    std::string error;
    bool ok() const { return error.empty(); }
};

// Whether host names and text are composed (NFC) before encoding: not in a
// build without GNU libunistring, where "e" + U+0301 stays two characters.
bool host_text_composes();

// A host name as HFS bytes, composed (NFC) first. The error names the
// character the volume's script lacks or the invalid UTF-8. With max_bytes,
// the result is cut to at most that many bytes, never inside a character.
Converted hfs_name_from_host(std::string_view host, const Charset& cs, size_t max_bytes = SIZE_MAX);
Converted hfs_name_from_host(std::string_view host, size_t max_bytes = SIZE_MAX);
// HFS bytes as a host name; the error names the first byte without a character.
Converted host_name_from_hfs(std::string_view hfs, const Charset& cs);
Converted host_name_from_hfs(std::string_view hfs);
// HFS bytes for showing: never fails; a byte without a character shows as '?'.
std::string host_display(std::string_view hfs, const Charset& cs);
std::string host_display(std::string_view hfs);

// The characters of HFS bytes, for listings that escape some of them. A byte
// without a character comes as HFS_UNDECODED + the byte.
constexpr char32_t HFS_UNDECODED = 0xDC00;
std::u32string hfs_characters(std::string_view hfs, const Charset& cs);
// "U+00E9 (é)" for messages; "U+0007" for a character that would not show.
std::string describe_character(char32_t c);
// One character as UTF-8, appended to out.
void append_utf8(std::string& out, char32_t c);
// Columns a host text takes on a terminal (wide East Asian characters take two).
size_t host_text_columns(std::string_view host, const Charset& cs);
size_t host_text_columns(std::string_view host);

// Converts a TEXT stream chunk by chunk in one direction, keeping a partial
// character between chunks; line ends pass unchanged (LF on both sides).
// The error gives the line (counted by LF) of the character without form.
class TextConverter {
   public:
    enum class Direction { to_hfs, to_host };
    TextConverter(Direction direction, const Charset& cs);
    ~TextConverter();
    TextConverter(const TextConverter&) = delete;
    TextConverter& operator=(const TextConverter&) = delete;

    // Appends the converted form of in to out: false with error() set.
    bool convert(std::string_view in, std::string& out);
    // The end of the stream (an unfinished character is an error): false with error() set.
    bool finish(std::string& out);
    const std::string& error() const { return error_; }

    struct State;

   private:
    std::unique_ptr<State> state_;
    std::string error_;
};

}  // namespace quivane
