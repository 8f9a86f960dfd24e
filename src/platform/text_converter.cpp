// TEXT streams between host UTF-8 and the volume's script. Towards the
// volume the characters pass a composing (NFC) filter, which holds back a
// character until it knows no combining mark follows; lines are counted on
// the composed side, so a refusal names the line a reader sees.
#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "platform/charset.h"
#include "platform/mac_roman.h"
#include "platform/script_codec.h"
#include "platform/unicode.h"

namespace quivane {

namespace {

std::string line_prefix(uint64_t line) {
    char text[32];
    snprintf(text, sizeof text, "line %llu: ", static_cast<unsigned long long>(line));
    return text;
}

// Composed characters wait here and go to the codec in runs.
constexpr size_t RUN = 4096;

}  // namespace

struct TextConverter::State {
    TextConverter::Direction direction;
    Charset cs;
    ScriptCodec codec;
    std::string pending;      // the start of a character whose rest is in the next chunk
    std::u32string run;       // composed, not yet encoded (towards the volume)
    uint64_t run_line = 1;    // line of run's first character
    uint64_t line = 1;        // line after everything passed so far
    uint64_t input_line = 1;  // line of the next input character (the filter holds some back)
    std::optional<Composer> composer;  // towards the volume
    std::string* out = nullptr;        // where the current call writes
    std::string problem;

    State(TextConverter::Direction d, const Charset& c) : direction(d), cs(c), codec(c) {}

    // Encodes run into *out: false with problem set.
    bool encode_run() {
        size_t bad = codec.encode(run, *out);
        if (bad != std::u32string_view::npos) {
            uint64_t at = run_line;
            for (size_t i = 0; i < bad; i++) at += run[i] == '\n';
            problem = line_prefix(at) + "character " + describe_character(run[bad]) + " has no " +
                      charset_label(cs) + " form";
            return false;
        }
        run.clear();
        run_line = line;
        return true;
    }

    bool to_host(std::string_view in, std::string& result, std::string& error);
    bool to_hfs(std::string_view in, std::string& error);
    size_t ascii_straight(const uint8_t* p, size_t n);

    // One composed character: 0, or -1 with problem set.
    int take(char32_t c) {
        run += c;
        if (c == '\n') line++;
        if (run.size() >= RUN && !encode_run()) return -1;
        return 0;
    }
};

namespace {

int composer_sink(void* data, char32_t c) {
    return static_cast<TextConverter::State*>(data)->take(c);
}

}  // namespace

TextConverter::TextConverter(Direction direction, const Charset& cs)
    : state_(std::make_unique<State>(direction, cs)) {
    if (direction == Direction::to_hfs) state_->composer.emplace(composer_sink, state_.get());
}

TextConverter::~TextConverter() = default;

namespace {

// The UTF-8 form of each Mac Roman byte from 0x80.
const std::array<std::string, 128>& roman_forms() {
    static const std::array<std::string, 128> forms = [] {
        std::array<std::string, 128> f;
        for (int i = 0; i < 128; i++)
            append_utf8(f[i], mac_roman_decode(static_cast<unsigned char>(0x80 + i)));
        return f;
    }();
    return forms;
}

// The length of the run of ASCII bytes at p (n bytes at most).
size_t ascii_run(const uint8_t* p, size_t n) {
    size_t j = 0;
    while (j < n && p[j] < 0x80) j++;
    return j;
}

}  // namespace

// Towards the host: Mac Roman by its table, other scripts through the codec.
bool TextConverter::State::to_host(std::string_view in, std::string& result, std::string& error) {
    if (cs.mode == CharsetMode::mac_roman) {
        const auto& forms = roman_forms();
        const auto* p = reinterpret_cast<const uint8_t*>(in.data());
        for (size_t i = 0; i < in.size();) {
            size_t j = i + ascii_run(p + i, in.size() - i);
            result.append(in.data() + i, j - i);
            if (j < in.size()) result += forms[p[j] - 0x80];
            i = j + 1;
        }
        return true;
    }
    std::u32string chars;
    size_t used = codec.decode(in, chars, false);
    pending.assign(in.substr(used));
    for (char32_t c : chars) {
        if (c >= HFS_UNDECODED && c <= HFS_UNDECODED + 0xFF) {
            char byte[8];
            snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned>(c - HFS_UNDECODED));
            error =
                line_prefix(line) + "byte " + byte + " is no " + charset_label(cs) + " character";
            return false;
        }
        if (c == '\n') line++;
        append_utf8(result, c);
    }
    return true;
}

// Passes all but the last of an ASCII run straight out in Mac Roman: each is
// followed by ASCII, which composes with nothing before it, so the filter
// may be flushed first. The number of bytes taken.
size_t TextConverter::State::ascii_straight(const uint8_t* p, size_t n) {
    size_t run_length = ascii_run(p, n);
    if (cs.mode != CharsetMode::mac_roman || run_length < 2) return 0;
    if (!composer->flush() || !encode_run()) return SIZE_MAX;
    size_t straight = run_length - 1;
    uint64_t lines = static_cast<uint64_t>(std::count(p, p + straight, '\n'));
    out->append(reinterpret_cast<const char*>(p), straight);
    line += lines;
    input_line += lines;
    run_line = line;
    return straight;
}

// Towards the volume: decoded, composed, encoded.
bool TextConverter::State::to_hfs(std::string_view in, std::string& error) {
    const auto* p = reinterpret_cast<const uint8_t*>(in.data());
    size_t n = in.size();
    for (size_t i = 0; i < n;) {
        size_t straight = ascii_straight(p + i, n - i);
        if (straight == SIZE_MAX) {
            error = problem.empty() ? "not enough memory" : problem;
            return false;
        }
        i += straight;
        char32_t c;
        int len = utf8_decode(p + i, n - i, c);
        if (len == -2) {
            pending.assign(in.substr(i));
            break;
        }
        if (len < 0) {
            error = line_prefix(input_line) + "not valid UTF-8";
            return false;
        }
        if (!composer->write(c)) {
            error = problem.empty() ? "not enough memory" : problem;
            return false;
        }
        input_line += c == '\n';
        i += static_cast<size_t>(len);
    }
    return true;
}

bool TextConverter::convert(std::string_view in, std::string& out) {
    State& s = *state_;
    if (!error_.empty()) return false;
    s.out = &out;
    std::string joined;
    if (!s.pending.empty()) {
        joined = s.pending;
        joined.append(in);
        in = joined;
        s.pending.clear();
    }
    if (s.direction == Direction::to_host) return s.to_host(in, out, error_);
    if (!s.composer->ready()) {
        error_ = "not enough memory";
        return false;
    }
    return s.to_hfs(in, error_);
}

bool TextConverter::finish(std::string& out) {
    State& s = *state_;
    if (!error_.empty()) return false;
    s.out = &out;
    if (!s.pending.empty()) {
        error_ = line_prefix(s.direction == Direction::to_hfs ? s.input_line : s.line) +
                 "the text ends inside a character";
        return false;
    }
    if (s.direction == Direction::to_host) return true;
    if (!s.composer->ready() || !s.composer->flush() || !s.encode_run()) {
        error_ = s.problem.empty() ? "not enough memory" : s.problem;
        return false;
    }
    return true;
}

}  // namespace quivane
