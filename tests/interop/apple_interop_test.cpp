// Interoperability of qcopy's AppleSingle and AppleDouble files with unar
// and lsar (package unar), written elsewhere: they list our files with
// their forks, type and creator, and extract the forks byte for byte; the
// "._" files unar writes come back in through our automatic mode. Skips
// with a visible message when the tools are missing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "cli/apple_fixtures.h"
#include "cli/tree_fixtures.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

using qtest::read_file;
using qtest::write_file;

bool have_unar() {
    return std::system("command -v unar >/dev/null 2>&1 && command -v lsar >/dev/null 2>&1") == 0;
}

#define NEED_UNAR()   \
    if (!have_unar()) \
    GTEST_SKIP() << "unar and lsar (package unar) not installed; interoperability not checked"

// Standard output of command run in dir; fails the test when it exits non-zero.
std::string run_in(const std::string& dir, const std::string& command) {
    std::string out = dir + "/.command-output";
    std::string line = "cd '" + dir + "' && " + command + " >'" + out + "' 2>&1";
    int status = std::system(line.c_str());
    std::string text = read_file(out);
    EXPECT_EQ(status, 0) << command << "\n" << text;
    return text;
}

struct Sample {
    std::string name, type, creator, data, rsrc;
};

const std::vector<Sample> samples = {
    {"BothForks", "APPL", "quiv", copyfx::pattern(70000, 1), copyfx::pattern(3000, 2)},
    {"DataOnly", "TEXT", "ttxt", "plain text\r", ""},
    {"RsrcOnly", "rsrc", "RSED", "", copyfx::pattern(129, 3)},
};

// A volume holding the samples, put there as AppleSingle files of the format.
struct Disk {
    qtest::Session s;
    std::string image = qtest::format_volume(s, "Disk", "disk.img", 8192);
    Disk() {
        std::vector<std::string> args = {"-s"};
        for (size_t i = 0; i < samples.size(); i++) {
            const Sample& f = samples[i];
            args.push_back(s.file("in" + std::to_string(i)));
            write_file(args.back(), applefx::file(applefx::SINGLE,
                                                  {{3, f.name},
                                                   {9, applefx::finder_info(f.type, f.creator, 0)},
                                                   {2, f.rsrc},
                                                   {1, f.data}}));
        }
        args.push_back(":");
        auto r = s.run("qcopy", args);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    std::string dir(const std::string& name) const {
        std::string p = s.file(name);
        mkdir(p.c_str(), 0755);
        return p;
    }
};

// lsar -L lists an entry of this size, with the file's type and creator.
void expect_listing(const std::string& listing, const Sample& f, size_t size) {
    std::regex sized("Size: +([^\n]*\\()?" + std::to_string(size) + " bytes");
    EXPECT_TRUE(std::regex_search(listing, sized)) << size << " bytes\n" << listing;
    EXPECT_TRUE(std::regex_search(listing, std::regex("type code: +" + f.type))) << listing;
    EXPECT_TRUE(std::regex_search(listing, std::regex("creator code: +" + f.creator))) << listing;
}

TEST(AppleInterop, UnarReadsOurAppleSingleFiles) {
    NEED_UNAR();
    Disk v;
    std::string out = v.dir("out");
    ASSERT_EQ(v.s.run("qcopy", {"-s", ":*", out}).status, 0);
    for (const Sample& f : samples) {
        SCOPED_TRACE(f.name);
        std::string file = f.name + ".as";
        std::string listing = run_in(out, "lsar -L '" + file + "'");
        EXPECT_NE(listing.find("AppleSingle"), std::string::npos) << listing;
        expect_listing(listing, f, f.data.size());
        if (!f.rsrc.empty()) expect_listing(listing, f, f.rsrc.size());
        // Extracted with the resource fork as unar's own "._" file.
        std::string x = v.dir("x-" + f.name);
        run_in(x, "unar -q -k hidden -o . '" + out + "/" + file + "'");
        EXPECT_TRUE(read_file(x + "/" + f.name) == f.data) << "data fork";
        if (!f.rsrc.empty()) {
            applefx::Parsed header = applefx::parse(read_file(x + "/._" + f.name));
            ASSERT_TRUE(header.ok);
            EXPECT_TRUE(header.entry(2) == f.rsrc) << "resource fork";
            EXPECT_EQ(header.entry(9).substr(0, 8), f.type + f.creator);
        }
    }
}

TEST(AppleInterop, UnarReadsOurAppleDoubleFilesAndWeReadUnars) {
    NEED_UNAR();
    Disk v;
    std::string out = v.dir("out");
    ASSERT_EQ(v.s.run("qcopy", {"-d", ":*", out}).status, 0);
    for (const Sample& f : samples) {
        SCOPED_TRACE(f.name);
        std::string listing = run_in(out, "lsar -L '._" + f.name + "'");
        expect_listing(listing, f, f.rsrc.size());
        EXPECT_NE(listing.find("Is a Mac OS resource fork: Yes"), std::string::npos) << listing;
        std::string x = v.dir("x-" + f.name);
        run_in(x, "unar -q -k hidden -o . '" + out + "/._" + f.name + "'");
        applefx::Parsed header = applefx::parse(read_file(x + "/._._" + f.name));
        ASSERT_TRUE(header.ok);
        EXPECT_TRUE(header.entry(2) == f.rsrc) << "resource fork";
    }

    // unar's "._" files, from our AppleSingle files, come back in whole.
    std::string as = v.dir("as");
    ASSERT_EQ(v.s.run("qcopy", {"-s", ":*", as}).status, 0);
    std::string x = v.dir("unar");
    std::vector<std::string> args;
    for (const Sample& f : samples) {
        run_in(x, "unar -q -k hidden -o . '" + as + "/" + f.name + ".as'");
        args.push_back(x + "/" + f.name);
    }
    ASSERT_EQ(v.s.run("qmkdir", {":Back"}).status, 0);
    args.push_back(":Back");
    auto r = v.s.run("qcopy", args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const Sample& f : samples) {
        SCOPED_TRACE(f.name);
        DirEntry e = qtest::hfs_stat(v.image, ":Back:" + f.name);
        EXPECT_EQ(std::string(e.type), f.type);
        EXPECT_EQ(std::string(e.creator), f.creator);
        EXPECT_TRUE(treefx::read_fork(v.image, ":Back:" + f.name, 0) == f.data);
        EXPECT_TRUE(treefx::read_fork(v.image, ":Back:" + f.name, 1) == f.rsrc);
    }
    EXPECT_VOLUME_CONSISTENT(v.image);
}

}  // namespace

}  // namespace quivane
