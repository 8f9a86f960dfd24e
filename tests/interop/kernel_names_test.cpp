// Names as UTF-8 text between our commands and the Linux kernel's HFS driver
// mounted with iocharset=utf8,codepage=macroman: what we make on a UTF-8
// host the kernel shows with the same characters, and what the kernel makes
// we show (and store) as a Mac would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "interop/guest.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

std::string guest_skip() {
    const char* on = getenv("QUIVANE_INTEROP");
    if (!on || std::string(on) != "1") return "run by tests/interop/run.sh";
    static interop::Kernel k;
    static std::string why = interop::find_kernel(k);
    return why;
}

qtest::RunOptions utf8() {
    qtest::RunOptions o;
    o.env = {{"LC_ALL", "C.UTF-8"}};
    return o;
}

std::set<std::string> lines_with(const std::string& output, const std::string& prefix) {
    std::set<std::string> out;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) out.insert(line.substr(prefix.size()));
    return out;
}

}  // namespace

TEST(KernelNames, Utf8NamesCrossBothWays) {
    if (!guest_skip().empty()) GTEST_SKIP() << guest_skip();
    interop::Kernel kernel;
    ASSERT_EQ(interop::find_kernel(kernel), "");
    qtest::Session s;
    std::string image = s.file("names.img");
    qtest::make_blank_image(image, 4096);
    auto f = s.run("qformat",
                   {"-l",
                    "Donn\xC3\xA9"
                    "es \xE2\x82\xAC",
                    image},
                   utf8());
    ASSERT_EQ(f.status, 0) << f.err;

    // Ours: every Mac Roman character from 0x80, sixteen to a name, made
    // as directories; their host form is taken from our listing, so the
    // kernel's table and ours must agree. Plus files copied in from host
    // files named in UTF-8.
    const std::vector<std::string> ours = {"Read Me", "Caf\xC3\xA9"};
    std::vector<std::string> mac_runs;
    for (int start = 0x80; start <= 0xFF; start += 16) {
        std::string mac;
        for (int b = start; b < start + 16; b++) mac += static_cast<char>(b);
        mac_runs.push_back(mac);
    }
    for (const std::string& mac : mac_runs) qtest::hfs_make_dir(image, mac);
    auto ls = s.run("qls", {"-1"}, utf8());
    ASSERT_EQ(ls.status, 0) << ls.err;
    std::set<std::string> shown;
    {
        std::istringstream in(ls.out);
        std::string line;
        while (std::getline(in, line)) shown.insert(line);
    }
    for (const std::string& n : ours) {
        qtest::write_file(s.file(n), "ours");
        auto r = s.run("qcopy", {"-r", s.file(n), ":"}, utf8());
        ASSERT_EQ(r.status, 0) << r.err;
        shown.insert(n);
    }

    // The kernel's: names it makes from UTF-8, Mac Roman characters all.
    const std::vector<std::string> theirs = {
        "\xC3\x89t\xC3\xA9 \xE2\x82\xAC",              // Été €
        "\xCE\xA9mega \xEF\xAC\x81le",                 // Ωmega ﬁle
        "na\xC3\xAFve \xE2\x80\x98quote\xE2\x80\x99",  // naïve ‘quote’
        "\xEF\xA3\xBF logo",                           // the Apple logo
    };
    std::string script =
        "mkdir -p /mnt/n\n"
        "if mount -t hfs -o iocharset=utf8,codepage=macroman /dev/vda /mnt/n; then\n"
        "for f in /mnt/n/*; do echo \"N ${f#/mnt/n/}\"; done\n";
    for (const std::string& n : theirs)
        script += "echo kernel > '/mnt/n/" + n + "' || echo 'E create " + n + "'\n";
    script += "sync\numount /mnt/n || echo 'E umount'\nelse echo 'E mount'\nfi\n";
    interop::Boot b;
    b.disks = {image};
    b.script = script;
    qtest::ScratchDir work;
    auto r = interop::boot(kernel, b, work.path());
    ASSERT_TRUE(r.ok) << r.console << r.output;
    EXPECT_EQ(lines_with(r.output, "E "), std::set<std::string>{}) << r.output;
    EXPECT_EQ(lines_with(r.output, "N "), shown) << "the kernel's UTF-8 view of our names";

    // Back on our side: the kernel's names as we show them, and as a Mac
    // stores them (one byte a character).
    auto after = s.run("qls", {"-1"}, utf8());
    ASSERT_EQ(after.status, 0) << after.err;
    for (const std::string& n : theirs) {
        EXPECT_NE(after.out.find(n + "\n"), std::string::npos) << n << " in\n" << after.out;
        auto out = s.run("qcopy", {"-r", ":" + n, s.file("back")}, utf8());
        EXPECT_EQ(out.status, 0) << out.err;
        EXPECT_EQ(qtest::read_file(s.file("back")), "kernel\n") << n;
    }
    std::vector<std::string> stored = qtest::hfs_list(image);
    EXPECT_NE(std::find(stored.begin(), stored.end(), std::string("\x83t\x8E \xDB")), stored.end());
    EXPECT_NE(std::find(stored.begin(), stored.end(), std::string("\xF0 logo")), stored.end());
    auto pwd = s.run("qpwd", {}, utf8());
    EXPECT_EQ(pwd.out,
              "Donn\xC3\xA9"
              "es \xE2\x82\xAC:\n");
    EXPECT_VOLUME_CONSISTENT(image);
}

}  // namespace quivane
