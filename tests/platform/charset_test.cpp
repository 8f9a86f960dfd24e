/*
 * Checks conversion between UTF-8 host text and the volume's character set in Mac Roman, raw byte
 * and iconv modes. Names are converted whole, by hfs_name_from_host and host_name_from_hfs, while
 * running text goes through a TextConverter, which the stream helper feeds in chunks so that
 * characters are cut at awkward places. Both paths report failure in the error of a Converted; the
 * text path puts the line number in front. Many tests send the result back the other way and
 * compare it with the input.
 */
#include "platform/charset.h"

#include <gtest/gtest.h>

#include <string>

namespace quivane {

namespace {

// The script is passed only with CharsetMode::iconv here; the Mac Roman and byte modes leave it
// empty.
Charset mode(CharsetMode m, const char* script = "") {
    Charset cs;
    cs.mode = m;
    cs.script = script;
    return cs;
}

const Charset ROMAN = mode(CharsetMode::mac_roman);
const Charset BYTES = mode(CharsetMode::bytes);

// The whole text through a converter in chunks of size bytes.
Converted stream(TextConverter::Direction d, const Charset& cs, const std::string& in,
                 size_t size) {
    TextConverter conv(d, cs);
    Converted r;
    // The size must be above zero or the loop never advances. The last substr is shortened to what
    // remains, and the first refusal ends the loop.
    for (size_t i = 0; i < in.size(); i += size)
        if (!conv.convert(std::string_view(in).substr(i, size), r.text)) break;
    // Only finish can tell that the input ended in the middle of a character, so the error is read
    // after it. It is skipped after a refusal, which keeps the first error.
    if (conv.error().empty()) conv.finish(r.text);
    r.error = conv.error();
    return r;
}

// The counter is an int because an unsigned char would wrap from 0xFF to 0 and never end the loop.
std::string every_high_byte() {
    std::string all;
    for (int b = 0x80; b <= 0xFF; b++) all += static_cast<char>(b);
    return all;
}

}  // namespace

TEST(CharsetNames, EveryMacRomanByteCrossesBothWays) {
    for (int b = 0; b <= 0xFF; b++) {
        // The count and value constructor makes byte 0 a name of length one, not an empty string.
        std::string hfs(1, static_cast<char>(b));
        Converted host = host_name_from_hfs(hfs, ROMAN);
        ASSERT_TRUE(host.ok()) << b;
        Converted back = hfs_name_from_host(host.text, ROMAN);
        ASSERT_TRUE(back.ok()) << b << ": " << back.error;
        EXPECT_EQ(back.text, hfs) << "byte " << b;
    }
}

TEST(CharsetNames, TableOfNames) {
    struct Case {
        const char* what;
        std::string host;
        std::string hfs;  // empty: refused
        std::string error_part;
    };
    const Case cases[] = {
        {"ascii", "Read Me", "Read Me", ""},
        {"composed e-acute", "Caf\xC3\xA9", "Caf\x8E", ""},
        {"euro at 0xDB", "\xE2\x82\xAC", "\xDB", ""},
        {"apple logo at 0xF0", "\xEF\xA3\xBF", "\xF0", ""},
        {"curly quotes", "\xE2\x80\x9Cq\xE2\x80\x9D", "\xD2q\xD3", ""},
        {"snowman refused", "Snow\xE2\x98\x83", "", "U+2603"},
        {"lone combining mark refused", "\xCC\x81", "", "U+0301"},
        {"invalid utf-8 refused", "Caf\xE9", "", "UTF-8"},
    };
    for (const Case& c : cases) {
        Converted r = hfs_name_from_host(c.host, ROMAN);
        // An empty hfs selects the refusal check, so error_part needs to be only a piece of the
        // message.
        if (c.hfs.empty()) {
            EXPECT_FALSE(r.ok()) << c.what;
            EXPECT_NE(r.error.find(c.error_part), std::string::npos) << c.what << ": " << r.error;
        } else {
            EXPECT_EQ(r.error, "") << c.what;
            EXPECT_EQ(r.text, c.hfs) << c.what;
        }
    }
}

// The decoder is strict: what is not UTF-8 is refused, and the value of
// every form of a character comes out right (as the refusal names it).
TEST(CharsetNames, StrictUtf8) {
    struct Case {
        const char* what;
        std::string host;
        std::string error;
        std::string text_error = {};  // of a stream in 1-byte chunks, when not "line 1: " + error
    };
    // The accepted forms sit on the edges of each length: DF BF is 0x1F * 64 + 0x3F = U+07FF, and
    // F4 90 80 80 would be U+110000, one past the end. The literal in "missing continuation" is
    // split because a hex escape would swallow the following a as another digit.
    const Case cases[] = {
        {"overlong 2-byte", "\xC0\xAF", "not valid UTF-8"},
        {"overlong 3-byte", "\xE0\x80\xAF", "not valid UTF-8"},
        {"overlong 4-byte", "\xF0\x80\x80\xAF", "not valid UTF-8"},
        {"surrogate", "\xED\xA0\x80", "not valid UTF-8"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "not valid UTF-8"},
        {"lead byte F5", "\xF5\x80\x80\x80", "not valid UTF-8"},
        {"lone continuation", "a\x80", "not valid UTF-8"},
        {"missing continuation",
         "\xE2\x82"
         "a",
         "not valid UTF-8"},
        {"cut at the end", "a\xE2\x82", "not valid UTF-8",
         "line 1: the text ends inside a character"},
        {"largest 2-byte", "\xDF\xBF", "character U+07FF (\xDF\xBF) has no Mac Roman form"},
        {"below the surrogates", "\xED\x9F\xBF",
         "character U+D7FF (\xED\x9F\xBF) has no Mac Roman form"},
        {"above the surrogates", "\xEE\x80\x80",
         "character U+E000 (\xEE\x80\x80) has no Mac Roman form"},
        {"largest 3-byte", "\xEF\xBF\xBF", "character U+FFFF (\xEF\xBF\xBF) has no Mac Roman form"},
        {"smallest 4-byte", "\xF0\x90\x80\x80",
         "character U+10000 (\xF0\x90\x80\x80) has no Mac Roman form"},
        {"largest 4-byte", "\xF4\x8F\xBF\xBF",
         "character U+10FFFF (\xF4\x8F\xBF\xBF) has no Mac Roman form"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hfs_name_from_host(c.host, ROMAN).error, c.error) << c.what;
        Converted text = stream(TextConverter::Direction::to_hfs, ROMAN, c.host, 1);
        EXPECT_EQ(text.error, c.text_error.empty() ? "line 1: " + c.error : c.text_error) << c.what;
    }
}

// Decomposed host text is the Mac's one character, in names and in streams
// cut anywhere; without composition the mark is refused as any character
// Mac Roman lacks.
TEST(CharsetComposition, DecomposedHostTextComposes) {
    // Composition depends on the build. Without it the refusal is checked instead, and GTEST_SKIP
    // then returns, so the cases below run only where text composes.
    if (!host_text_composes()) {
        EXPECT_EQ(hfs_name_from_host("Cafe\xCC\x81", ROMAN).error,
                  "character U+0301 (\xCC\x81) has no Mac Roman form");
        // Chunks of 4 split this into "one\n" and the e with its mark, so the line count has to
        // carry over from one chunk to the next.
        EXPECT_EQ(stream(TextConverter::Direction::to_hfs, ROMAN, "one\ne\xCC\x81", 4).error,
                  "line 2: character U+0301 (\xCC\x81) has no Mac Roman form");
        GTEST_SKIP() << "built without GNU libunistring: host text is not composed";
    }
    struct Case {
        const char* what;
        std::string host;
        std::string hfs;
    };
    const Case cases[] = {
        {"decomposed e-acute", "Cafe\xCC\x81", "Caf\x8E"},
        {"ohm sign composes to omega", "\xE2\x84\xA6", "\xBD"},
        {"decomposed across lines", "one\ne\xCC\x81\nA\xCC\x8A", "one\n\x8E\n\x81"},
    };
    for (const Case& c : cases) {
        Converted name = hfs_name_from_host(c.host, ROMAN);
        EXPECT_EQ(name.error, "") << c.what;
        EXPECT_EQ(name.text, c.hfs) << c.what;
        // With chunks of 4, "Cafe" ends just before its mark, so the e can't be written out until
        // the next chunk is seen. Chunks of 1 also split the mark's own two bytes.
        for (size_t chunk : {size_t{1}, size_t{4}, size_t{4096}}) {
            Converted text = stream(TextConverter::Direction::to_hfs, ROMAN, c.host, chunk);
            EXPECT_EQ(text.error, "") << c.what << ", chunk " << chunk;
            EXPECT_EQ(text.text, c.hfs) << c.what << ", chunk " << chunk;
        }
    }
}

TEST(CharsetNames, CutsCountVolumeBytesAndNeverSplitACharacter) {
    // Seventeen characters are 34 bytes on the host but 17 on the volume, so a limit of 31 must
    // not cut them.
    std::string seventeen;
    for (int i = 0; i < 17; i++) seventeen += "\xC3\xA9";
    EXPECT_EQ(hfs_name_from_host(seventeen, ROMAN, 31).text, std::string(17, '\x8E'));
    std::string forty;
    // Forty characters are 40 volume bytes, so this name is cut, to 31 characters.
    for (int i = 0; i < 40; i++) forty += "\xC3\xA9";
    EXPECT_EQ(hfs_name_from_host(forty, ROMAN, 31).text, std::string(31, '\x8E'));
    // Sixteen kanji are 32 Shift_JIS bytes: fifteen fit in 31.
    std::string kanji;
    for (int i = 0; i < 16; i++) kanji += "\xE6\xBC\xA2";  // U+6F22
    Charset sjis = mode(CharsetMode::iconv, "SHIFT_JIS");
    ASSERT_EQ(charset_problem(sjis), "");
    Converted cut = hfs_name_from_host(kanji, sjis, 31);
    ASSERT_TRUE(cut.ok()) << cut.error;
    EXPECT_EQ(cut.text.size(), 30u);
    // Fifteen characters of three UTF-8 bytes each make the 45 bytes expected back.
    EXPECT_EQ(host_name_from_hfs(cut.text, sjis).text, kanji.substr(0, 45));
}

TEST(CharsetNames, BytesModePassesEverythingUnchanged) {
    // Holds invalid UTF-8, a control byte and a colon, none of which may be changed or refused.
    // The limit of 3 below counts plain bytes.
    std::string odd = "Caf\xE9\x8E\x01:";
    EXPECT_EQ(hfs_name_from_host(odd, BYTES).text, odd);
    EXPECT_EQ(host_name_from_hfs(odd, BYTES).text, odd);
    EXPECT_EQ(hfs_name_from_host(odd, BYTES, 3).text, "Caf");
}

TEST(CharsetNames, OtherScriptsThroughIconv) {
    Charset cyrillic = mode(CharsetMode::iconv, "MACCYRILLIC");
    // An empty answer means the character set can be used; the checks that follow depend on it.
    ASSERT_EQ(charset_problem(cyrillic), "");
    std::string privet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // Привет
    Converted hfs = hfs_name_from_host(privet, cyrillic);
    ASSERT_TRUE(hfs.ok()) << hfs.error;
    // Six letters take 12 bytes in UTF-8 but one byte each on the volume.
    EXPECT_EQ(hfs.text.size(), 6u);
    EXPECT_EQ(host_name_from_hfs(hfs.text, cyrillic).text, privet);
    // A character that is valid UTF-8 but absent from the chosen script is refused, as in Mac
    // Roman.
    EXPECT_FALSE(hfs_name_from_host("\xE6\xBC\xA2", cyrillic).ok());
    EXPECT_NE(charset_problem(mode(CharsetMode::iconv, "NO-SUCH-SCRIPT")), "");
    // A lone Shift_JIS lead byte has no character: refused for a name, shown as '?'.
    Charset sjis = mode(CharsetMode::iconv, "SHIFT_JIS");
    Converted lone = host_name_from_hfs("a\x81", sjis);
    EXPECT_NE(lone.error.find("0x81"), std::string::npos) << lone.error;
}

TEST(TextConverter, EveryMacRomanCharacterRoundTripsInAnyChunking) {
    std::string mac = every_high_byte() + "\nline two\n";
    // The high characters take two or three bytes in UTF-8, so these sizes cut them at different
    // points on the way back; 4096 takes the whole text at once.
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}}) {
        Converted host = stream(TextConverter::Direction::to_host, ROMAN, mac, chunk);
        ASSERT_TRUE(host.ok()) << host.error;
        Converted back = stream(TextConverter::Direction::to_hfs, ROMAN, host.text, chunk);
        ASSERT_TRUE(back.ok()) << chunk << ": " << back.error;
        EXPECT_EQ(back.text, mac) << "chunk " << chunk;
    }
}

TEST(TextConverter, RefusalsNameTheLine) {
    struct Case {
        const char* what;
        std::string host;
        std::string error;  // empty: converts to hfs
        std::string hfs;
    };
    // With chunks of 4, the first case is cut after F0, and its other three bytes arrive in the
    // next chunk. E0 80 can't begin any character, so it is invalid even at the end, while E2 82
    // could still have been completed and counts as cut.
    const Case cases[] = {
        {"4-byte character across chunks", "ab\n\xF0\x9F\x98\x80",
         "line 2: character U+1F600 (\xF0\x9F\x98\x80) has no Mac Roman form", ""},
        {"invalid start at the end is no cut character", "a\xE0\x80", "line 1: not valid UTF-8",
         ""},
        {"snowman on line 3", "a\nb\nc\xE2\x98\x83\n",
         "line 3: character U+2603 (\xE2\x98\x83) has no Mac Roman form", ""},
        {"invalid byte on line 2", "a\n\xFF", "line 2: not valid UTF-8", ""},
        {"cut inside a character", "a\xE2\x82", "line 1: the text ends inside a character", ""},
    };
    for (const Case& c : cases) {
        Converted r = stream(TextConverter::Direction::to_hfs, ROMAN, c.host, 4);
        EXPECT_EQ(r.error, c.error) << c.what;
        if (c.error.empty()) {
            EXPECT_EQ(r.text, c.hfs) << c.what;
        }
    }
    Charset sjis = mode(CharsetMode::iconv, "SHIFT_JIS");
    Converted bad = stream(TextConverter::Direction::to_host, sjis, "ok\n\x81", 1);
    EXPECT_EQ(bad.error, "line 2: the text ends inside a character");
}

}  // namespace quivane
