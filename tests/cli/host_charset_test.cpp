// Names and text in the host's character set: every command both ways on a
// UTF-8 host (Mac Roman on the volume), other Mac scripts by QUIVANE_CHARSET,
// and the C locale, where bytes cross unchanged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/charset.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

using qtest::read_file;
using qtest::write_file;

qtest::RunOptions with_env(std::vector<std::pair<std::string, std::string>> env) {
    qtest::RunOptions o;
    o.env = std::move(env);
    return o;
}

const qtest::RunOptions UTF8 = with_env({{"LC_ALL", "C.UTF-8"}});

qtest::RunOptions with_charset(const std::string& value, const std::string& locale = "C.UTF-8") {
    return with_env({{"LC_ALL", locale}, {"QUIVANE_CHARSET", value}});
}

struct Disk {
    qtest::Session s;
    std::string image = qtest::format_volume(s, "Disk");
    qtest::RunResult run(const std::string& name, const std::vector<std::string>& args,
                         const qtest::RunOptions& o = UTF8) const {
        return s.run(name, args, o);
    }
    std::string ok(const std::string& name, const std::vector<std::string>& args,
                   const qtest::RunOptions& o = UTF8) const {
        auto r = s.run(name, args, o);
        EXPECT_EQ(r.status, 0) << name << " " << testing::PrintToString(args) << "\n" << r.err;
        return r.out;
    }
};

// Apple's Mac Roman, 0x80-0xFF, as UTF-8: an independent transcription of
// the table, so a wrong entry in the program's copy shows here.
const char* const MAC_ROMAN_HIGH[128] = {
    "Ä",      "Å", "Ç", "É", "Ñ", "Ö", "Ü", "á", "à", "â", "ä",      "ã", "å", "ç", "é", "è",
    "ê",      "ë", "í", "ì", "î", "ï", "ñ", "ó", "ò", "ô", "ö",      "õ", "ú", "ù", "û", "ü",
    "†",      "°", "¢", "£", "§", "•", "¶", "ß", "®", "©", "™",      "´", "¨", "≠", "Æ", "Ø",
    "∞",      "±", "≤", "≥", "¥", "µ", "∂", "∑", "∏", "π", "∫",      "ª", "º", "Ω", "æ", "ø",
    "¿",      "¡", "¬", "√", "ƒ", "≈", "∆", "«", "»", "…", "\u00A0", "À", "Ã", "Õ", "Œ", "œ",
    "–",      "—", "“", "”", "‘", "’", "÷", "◊", "ÿ", "Ÿ", "⁄",      "€", "‹", "›", "ﬁ", "ﬂ",
    "‡",      "·", "‚", "„", "‰", "Â", "Ê", "Á", "Ë", "È", "Í",      "Î", "Ï", "Ì", "Ó", "Ô",
    "\uF8FF", "Ò", "Ú", "Û", "Ù", "ı", "ˆ", "˜", "¯", "˘", "˙",      "˚", "¸", "˝", "˛", "ˇ",
};

struct NameCase {
    std::string host;  // as typed on a UTF-8 host
    std::string hfs;   // the bytes on the volume
};

// Every Mac Roman byte from 0x80 in names of 16, plus composed and
// decomposed forms of the same name.
std::vector<NameCase> name_table() {
    std::vector<NameCase> rows = {
        {"Read Me", "Read Me"},
        {"Caf\xC3\xA9", "Caf\x8E"},
    };
    for (int start = 0; start < 128; start += 16) {
        NameCase c;
        for (int i = start; i < start + 16; i++) {
            c.host += MAC_ROMAN_HIGH[i];
            c.hfs += static_cast<char>(0x80 + i);
        }
        rows.push_back(c);
    }
    return rows;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

}  // namespace

TEST(HostCharset, NamesCrossEveryCommandBothWays) {
    for (const NameCase& c : name_table()) {
        Disk d;
        const std::string& n = c.host;
        d.ok("qmkdir", {n, "In"});
        EXPECT_TRUE(qtest::hfs_exists(d.image, c.hfs)) << n;
        EXPECT_EQ(d.ok("qls", {"-q", n}), "");
        EXPECT_NE(d.ok("qls", {"-q"}).find(n + "\n"), std::string::npos)
            << "printable characters stay as they are";
        d.ok("qcd", {n});
        EXPECT_EQ(d.ok("qpwd", {}), "Disk:" + n + ":\n");
        d.ok("qcd", {});
        write_file(d.s.file("src"), "data");
        d.ok("qcopy", {"-r", d.s.file("src"), ":" + n + ":f"});
        d.ok("qattrib", {"-t", "ABCD", ":" + n + ":f"});
        EXPECT_EQ(std::string(qtest::hfs_stat(d.image, ":" + c.hfs + ":f").type), "ABCD");
        d.ok("qrename", {":" + n + ":f", ":" + n + ":" + n});
        EXPECT_TRUE(qtest::hfs_exists(d.image, ":" + c.hfs + ":" + c.hfs)) << n;
        // Copied out, the host file carries the name as the Mac shows it
        // (with the usual ' ' -> '_').
        std::string host = n;
        for (char& ch : host) ch = ch == ' ' ? '_' : ch;
        mkdir(d.s.file("out").c_str(), 0755);
        d.ok("qcopy", {"-r", ":" + n + ":" + n, d.s.file("out")});
        EXPECT_EQ(read_file(d.s.file("out/" + host)), "data") << n;
        // And a host file of that name comes in under the Mac's name.
        d.ok("qcopy", {"-r", d.s.file("out/" + host), ":In"});
        EXPECT_EQ(qtest::hfs_stat(d.image, ":In:" + c.hfs).dsize, 4u) << n;
        // A wildcard in the host's characters matches the volume's: '?'
        // stands for the first character.
        size_t first = static_cast<unsigned char>(n[0]) < 0x80   ? 1
                       : static_cast<unsigned char>(n[0]) < 0xE0 ? 2
                                                                 : 3;
        EXPECT_EQ(d.ok("qls", {"-d", "?" + n.substr(first)}), n + "\n");
        d.ok("qdel", {":" + n + ":" + n, ":In:*"});
        d.ok("qrmdir", {n});
        EXPECT_FALSE(qtest::hfs_exists(d.image, c.hfs));
        EXPECT_VOLUME_CONSISTENT(d.image);
    }
}

// macOS writes "é" as "e" + U+0301: both forms name the same Mac file,
// collide as the same name, and a text's characters compose.
TEST(HostCharset, DecomposedInputComposes) {
    if (!host_text_composes())
        GTEST_SKIP() << "built without GNU libunistring: host text is not composed";
    Disk d;
    d.ok("qmkdir", {"Cafe\xCC\x81"});
    EXPECT_EQ(qtest::hfs_list(d.image), std::vector<std::string>{"Caf\x8E"});
    EXPECT_EQ(d.ok("qls", {"-d", "Caf\xC3\xA9"}), "Caf\xC3\xA9\n");
    d.ok("qrmdir", {"Caf\xC3\xA9"});
    write_file(d.s.file("Caf\xC3\xA9"), "nfc");
    write_file(d.s.file("Cafe\xCC\x81"), "nfd");
    EXPECT_EQ(d.run("qcopy", {"-r", d.s.file("Caf\xC3\xA9"), d.s.file("Cafe\xCC\x81"), ":"}).status,
              1);
    EXPECT_EQ(qtest::hfs_stat(d.image, "Caf\x8E").dsize, 3u);
    // Raw copies stay byte-exact; only text composes.
    write_file(d.s.file("nfd.txt"), "Cafe\xCC\x81\n");
    d.ok("qcopy", {"-t", d.s.file("nfd.txt"), ":Nfd"});
    d.ok("qcopy", {"-r", ":Nfd", d.s.file("nfd.raw")});
    EXPECT_EQ(read_file(d.s.file("nfd.raw")), "Caf\x8E\r");
    EXPECT_VOLUME_CONSISTENT(d.image);
}

TEST(HostCharset, UnrepresentableInput) {
    Disk d;
    d.ok("qmkdir", {"Caf\xC3\xA9"});
    struct Row {
        std::string cmd;
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {"qmkdir",
         {"Snow\xE2\x98\x83"},
         "qmkdir: \"Snow\xE2\x98\x83\": character U+2603 (\xE2\x98\x83) has no Mac Roman form\n"},
        {"qls",
         {"\xE6\xBC\xA2"},
         "qls: \"\xE6\xBC\xA2\": character U+6F22 (\xE6\xBC\xA2) has no Mac Roman form\n"},
        {"qdel", {"Caf\xE9"}, "qdel: \"Caf\xE9\": not valid UTF-8\n"},
    };
    for (const Row& r : rows) {
        auto out = d.run(r.cmd, r.args);
        EXPECT_EQ(out.status, 1) << r.cmd;
        EXPECT_EQ(out.err, r.err) << r.cmd;
    }
    // A host file whose name the volume cannot hold is refused, nothing made.
    write_file(d.s.file("Snow\xE2\x98\x83.txt"), "cold");
    auto r = d.run("qcopy", {"-r", d.s.file("Snow\xE2\x98\x83.txt"), ":"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("U+2603"), std::string::npos) << r.err;
    EXPECT_EQ(qtest::hfs_list(d.image), std::vector<std::string>{"Caf\x8E"});
    EXPECT_VOLUME_CONSISTENT(d.image);
}

TEST(HostCharset, LengthsCountMacRomanBytes) {
    Disk d;
    std::string e17, e40, e31_mac(31, '\x8E');
    for (int i = 0; i < 17; i++) e17 += "\xC3\xA9";
    for (int i = 0; i < 40; i++) e40 += "\xC3\xA9";
    write_file(d.s.file(e17), "17");
    write_file(d.s.file(e40), "40");
    // 17 "é" are 34 UTF-8 bytes but 17 on the volume: not cut.
    d.ok("qcopy", {"-r", d.s.file(e17), d.s.file(e40), ":"});
    auto names = qtest::hfs_list(d.image);
    EXPECT_EQ(names, (std::vector<std::string>{std::string(17, '\x8E'), e31_mac}));
    // Typed names are not cut: 32 Mac bytes are too long, 31 fit.
    std::string e31, e32;
    for (int i = 0; i < 31; i++) e31 += "\xC3\xA9";
    e32 = e31 + "\xC3\xA9";
    EXPECT_EQ(d.run("qmkdir", {":" + e32}).status, 1);
    d.ok("qrename", {e31, "x"});
    // A volume name holds 27 Mac bytes: 27 "é" fit, 28 do not.
    std::string v27, v28;
    for (int i = 0; i < 27; i++) v27 += "\xC3\xA9";
    v28 = v27 + "\xC3\xA9";
    d.ok("qrename", {":", v27 + ":"});
    EXPECT_EQ(d.ok("qpwd", {}), v27 + ":\n");
    EXPECT_EQ(d.run("qrename", {":", v28 + ":"}).status, 1);
    EXPECT_VOLUME_CONSISTENT(d.image);
}

TEST(HostCharset, TwoSourcesThatBecomeOneNameLoseNothing) {
    Disk d;
    std::string stem(30, 'a');
    write_file(d.s.file(stem + "_one"), "first");
    write_file(d.s.file(stem + "_two"), "second");
    // Cut to 31 ("aaa… " after '_' -> ' ') both are the same HFS name.
    auto r = d.run("qcopy", {"-r", d.s.file(stem + "_one"), d.s.file(stem + "_two"), ":"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qcopy: \"" + d.s.file(stem + "_two") +
                         "\": an earlier source of this copy became \"" + stem +
                         " \"; not replaced\n");
    EXPECT_EQ(qtest::hfs_stat(d.image, stem + " ").dsize, 5u) << "the first copy is kept";
    // In the C locale too, where only the cut can make them one.
    EXPECT_EQ(d.run("qcopy", {"-r", d.s.file(stem + "_one"), d.s.file(stem + "_two"), ":"},
                    qtest::RunOptions{})
                  .status,
              1);
    // A later run still replaces, as before.
    d.ok("qcopy", {"-r", d.s.file(stem + "_two"), ":"});
    EXPECT_EQ(qtest::hfs_stat(d.image, stem + " ").dsize, 6u);
    // Out, "a b" and "a_b" both become host "a_b": the second is refused.
    qtest::hfs_make_file(d.image, "a b", "space");
    qtest::hfs_make_file(d.image, "a_b", "underscore");
    mkdir(d.s.file("out").c_str(), 0755);
    auto out = d.run("qcopy", {"-r", ":a b", ":a_b", d.s.file("out")});
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err, "qcopy: \":a_b\": an earlier source of this copy became \"" +
                           d.s.file("out") + "/a_b\"; not overwritten\n");
    EXPECT_EQ(read_file(d.s.file("out/a_b")), "space");
    // A name quoted in the message shows its control characters escaped.
    std::string ctl = "\x01" + std::string(30, 'c');
    write_file(d.s.file(ctl + "1"), "1");
    write_file(d.s.file(ctl + "2"), "2");
    auto quoted = d.run("qcopy", {"-r", d.s.file(ctl + "1"), d.s.file(ctl + "2"), ":"});
    EXPECT_NE(quoted.err.find("became \"\\001" + std::string(30, 'c') + "\""), std::string::npos)
        << quoted.err;
    EXPECT_VOLUME_CONSISTENT(d.image);
}

TEST(HostCharset, TextModeConvertsEveryMacRomanCharacter) {
    Disk d;
    std::string mac, host;
    for (int i = 0; i < 128; i++) {
        mac += static_cast<char>(0x80 + i);
        host += MAC_ROMAN_HIGH[i];
        if (i % 16 == 15) {
            mac += '\r';
            host += '\n';
        }
    }
    qtest::hfs_make_file(d.image, "All", mac);
    d.ok("qcopy", {"-t", ":All", d.s.file("all.txt")});
    EXPECT_EQ(read_file(d.s.file("all.txt")), host);
    d.ok("qcopy", {"-t", d.s.file("all.txt"), ":Back"});
    qtest::hfs_make_file(d.image, "Probe", "");
    d.ok("qcopy", {"-r", ":Back", d.s.file("back.raw")});
    EXPECT_EQ(read_file(d.s.file("back.raw")), mac);
    // Raw copies stay byte-exact.
    d.ok("qcopy", {"-r", ":All", d.s.file("all.raw")});
    EXPECT_EQ(read_file(d.s.file("all.raw")), mac);
    // A character Mac Roman lacks fails the copy, naming the line; no file stays.
    write_file(d.s.file("snow.txt"), "one\ntwo \xE2\x98\x83\n");
    auto r = d.run("qcopy", {"-t", d.s.file("snow.txt"), ":"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qcopy: \"" + d.s.file("snow.txt") +
                         "\": line 2: character U+2603 (\xE2\x98\x83) has no Mac Roman form\n");
    EXPECT_FALSE(qtest::hfs_exists(d.image, "snow"));
    // In the C locale text keeps its bytes, as before.
    d.ok("qcopy", {"-t", ":All", d.s.file("c.txt")}, qtest::RunOptions{});
    std::string lf = mac;
    for (char& ch : lf) ch = ch == '\r' ? '\n' : ch;
    EXPECT_EQ(read_file(d.s.file("c.txt")), lf);
    EXPECT_VOLUME_CONSISTENT(d.image);
}

TEST(HostCharset, ListingEscapesControlsButNotPrintableCharacters) {
    Disk d;
    qtest::hfs_make_dir(d.image, "\x8E\x01 x");
    struct Row {
        std::string option;
        std::string out;
    } rows[] = {
        {"-b", "\xC3\xA9\\001\\ x"},
        {"-q", "\xC3\xA9? x"},
        {"-N", "\xC3\xA9\x01 x"},
        {"-Q", "\"\xC3\xA9\\001\\ x\""},
    };
    for (const Row& r : rows) EXPECT_EQ(d.ok("qls", {r.option}), r.out + "\n") << r.option;
    // Long listings and the columns of a grid count characters, not bytes.
    qtest::hfs_make_file(d.image, "\x8E\x8E", "", "\x8E\x8E\x8E\x8E", "ttxt");
    auto l = lines(d.ok("qls", {"-l"}));
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1].substr(0, 16), "f  \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9/ttxt");
    EXPECT_EQ(d.ok("qls", {"-C", "-N"}, with_env({{"LC_ALL", "C.UTF-8"}, {"COLUMNS", "20"}})),
              "\xC3\xA9\x01 x  \xC3\xA9\xC3\xA9\n");
}

TEST(HostCharset, ChoiceByEnvironmentAndTheStateFileAcrossLocales) {
    Disk d;
    // Forced on in the C locale, forced off in a UTF-8 one.
    d.ok("qmkdir", {"\xC3\x89t\xC3\xA9"}, with_charset("macroman", "C"));
    d.ok("qmkdir", {"\xC3\x89t\xC3\xA9"}, with_charset("none"));
    EXPECT_EQ(qtest::hfs_list(d.image),
              (std::vector<std::string>{"\x83t\x8E", "\xC3\x89t\xC3\xA9"}));
    // The state file keeps the volume's bytes: a directory entered in one
    // locale is still current, and shown rightly, in another.
    d.ok("qcd", {"\xC3\x89t\xC3\xA9"});
    EXPECT_EQ(d.ok("qpwd", {}, qtest::RunOptions{}), "Disk:\x83t\x8E:\n");
    EXPECT_EQ(d.ok("qpwd", {}), "Disk:\xC3\x89t\xC3\xA9:\n");
    EXPECT_EQ(d.ok("qls", {}, qtest::RunOptions{}), "");
    // Volume names: the label, qvol's list and switching by name.
    qtest::make_blank_image(d.s.file("two.img"), 1600);
    d.ok("qformat", {"-l", "\xE2\x82\xAC uro", d.s.file("two.img")});
    EXPECT_EQ(d.ok("qpwd", {}), "\xE2\x82\xAC uro:\n");
    EXPECT_NE(d.ok("qvol", {}).find("  Disk\n"), std::string::npos);
    d.ok("qvol", {"Disk"});
    EXPECT_NE(d.ok("qvol", {}).find("  \xE2\x82\xAC uro\n"), std::string::npos);
    d.ok("qvol", {"\xE2\x82\xAC URO"});
    EXPECT_EQ(d.ok("qpwd", {}), "\xE2\x82\xAC uro:\n");
    // An unknown script is refused before anything runs.
    auto r = d.run("qls", {}, with_charset("NO-SUCH-SCRIPT"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err,
        "qls: QUIVANE_CHARSET: the C library's iconv has no converter for `NO-SUCH-SCRIPT'\n");
    EXPECT_VOLUME_CONSISTENT(d.image);
    EXPECT_VOLUME_CONSISTENT(d.s.file("two.img"));
}

TEST(HostCharset, OtherMacScriptsThroughIconv) {
    Disk d;
    const std::string privet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // Привет
    auto cyr = with_charset("MACCYRILLIC");
    d.ok("qmkdir", {privet}, cyr);
    // Mac OS Cyrillic: П 0x8F, р 0xF0, и 0xE8, в 0xE2, е 0xE5, т 0xF2.
    EXPECT_EQ(qtest::hfs_list(d.image), std::vector<std::string>{"\x8F\xF0\xE8\xE2\xE5\xF2"});
    EXPECT_EQ(d.ok("qls", {}, cyr), privet + "\n");
    write_file(d.s.file("t.txt"), privet + "\n");
    d.ok("qcopy", {"-t", d.s.file("t.txt"), ":" + privet + ":" + privet}, cyr);
    d.ok("qcopy", {"-r", ":" + privet + ":" + privet, d.s.file("t.raw")}, cyr);
    EXPECT_EQ(read_file(d.s.file("t.raw")), "\x8F\xF0\xE8\xE2\xE5\xF2\r");
    d.ok("qcopy", {"-t", ":" + privet + ":" + privet, d.s.file("back.txt")}, cyr);
    EXPECT_EQ(read_file(d.s.file("back.txt")), privet + "\n");
    // Read as Mac Roman the same bytes are other characters.
    std::string roman;
    for (unsigned char b : std::string("\x8F\xF0\xE8\xE2\xE5\xF2"))
        roman += MAC_ROMAN_HIGH[b - 0x80];
    EXPECT_EQ(d.ok("qls", {}), roman + "\n");
    // MacJapanese names through Shift_JIS: a name never cut inside a character.
    auto sjis = with_charset("SHIFT_JIS");
    std::string kanji;
    for (int i = 0; i < 16; i++) kanji += "\xE6\xBC\xA2";
    write_file(d.s.file(kanji), "j");
    d.ok("qcopy", {"-r", d.s.file(kanji), ":"}, sjis);
    EXPECT_EQ(d.ok("qls", {"-d", kanji.substr(0, 45)}, sjis), kanji.substr(0, 45) + "\n");
    EXPECT_VOLUME_CONSISTENT(d.image);
}

}  // namespace quivane
