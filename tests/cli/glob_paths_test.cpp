// Expansion of HFS operands against a mounted volume: the current
// directory holds the visible entries Alpha and beta (files), Dir1 and Dir2
// (directories; Dir1 holds Inner) and the invisible file Hidden, on the
// volume Disk.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/glob.h"
#include "hfs/library.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/library_session.h"
#include "support/outcome.h"

namespace quivane {

namespace {

using Paths = std::vector<std::string>;

class GlobPaths : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        dir_ = new qtest::ScratchDir;
        image_ = dir_->file("disk.img");
        qtest::make_blank_image(image_, 1600);
        ASSERT_EQ(qtest::outcome(vl_format(qtest::library_session(), image_.c_str(), 0, "Disk")),
                  "ok");
        qtest::hfs_make_file(image_, "Alpha");
        qtest::hfs_make_file(image_, "beta");
        qtest::hfs_make_file(image_, "Hidden");
        qtest::hfs_change_attr(image_, "Hidden", [](DirEntry& e) { e.fdflags |= 0x4000; });
        qtest::hfs_make_dir(image_, "Dir1");
        qtest::hfs_make_dir(image_, "Dir2");
        qtest::hfs_make_file(image_, ":Dir1:Inner");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        vol_ =
            qtest::or_null(vl_mount(qtest::library_session(), image_.c_str(), 0, MOUNT_READONLY));
        ASSERT_NE(vol_, nullptr);
    }
    void TearDown() override { static_cast<void>(vl_umount(vol_)); }

    // The expansion of the patterns; {"NULL"} when glob_paths fails.
    Paths glob(const std::vector<std::string>& patterns) {
        std::vector<char*> argv;
        for (const auto& p : patterns) argv.push_back(const_cast<char*>(p.c_str()));
        std::optional<PathList> out = glob_paths(vol_, int(argv.size()), argv.data());
        if (!out) return {"NULL"};
        Paths paths;
        for (size_t i = 0; i < out->size(); i++) paths.push_back((*out)[i]);
        return paths;
    }

    static qtest::ScratchDir* dir_;
    static std::string image_;
    Volume* vol_ = nullptr;
};

qtest::ScratchDir* GlobPaths::dir_ = nullptr;
std::string GlobPaths::image_;

struct GlobRow {
    std::string pattern;
    Paths expected;
};

TEST_F(GlobPaths, Table) {
    const GlobRow rows[] = {
        {"*", {"Alpha", "beta", "Dir1", "Dir2"}},
        {"Hidden", {"Hidden"}},  // invisible, but passed through when named
        {"H*", {"H*"}},
        {":*", {":Alpha", ":beta", ":Dir1", ":Dir2"}},
        {"Disk:*", {"Disk:Alpha", "Disk:beta", "Disk:Dir1", "Disk:Dir2"}},
        {"*:Read Me", {"Disk:Read Me"}},
        {"readme", {"readme"}},
        {"README", {"README"}},
        {"ALP*", {"Alpha"}},
        {"[a-c]*", {"Alpha", "beta"}},
        {"[c-a]*", {"Alpha", "beta"}},
        {"*a", {"Alpha", "beta"}},
        {"[]x]", {"[]x]"}},
        {"x*", {"x*"}},
        {"x\\*", {"x*"}},
        {"\\{x}", {"{x}"}},
        {"{Alpha,Gamma}", {"Alpha", "Gamma"}},
        {"{}", {""}},
        {":D{ir1,ir2}:*", {":Dir1:Inner", ":Dir2:*"}},
        {"D{ir1,ir2}:*", {"NULL"}},  // Dir1: names a volume
        {"a{b", {"NULL"}},
        {":Missing:*", {"NULL"}},
        {":Alpha:*", {"NULL"}},
        {"Nodisk:*", {"NULL"}},
        {":Dir*:x*", {":Dir1:x*", ":Dir2:x*"}},
        {":Dir*:*", {":Dir1:Inner", ":Dir2:*"}},
        {"*:*:*", {"Disk:Dir1:Inner", "Disk:Dir2:*"}},
        {":*:Inner", {":Dir1:Inner", ":Dir2:Inner"}},
        {"", {""}},
        {":", {":"}},
        {"Disk:", {"Disk:"}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(glob({row.pattern}), row.expected) << "pattern " << row.pattern;
}

TEST_F(GlobPaths, PatternsExpandInArgumentOrder) {
    EXPECT_EQ(glob({"beta", "D*", "{x,y}"}), (Paths{"beta", "Dir1", "Dir2", "x", "y"}));
    EXPECT_EQ(glob({"beta", "a{b", "Alpha"}), Paths{"NULL"});
    EXPECT_EQ(glob({}), Paths{});
}

// Hostile operands end in a result or a failure, never in a crash.
TEST_F(GlobPaths, LongOperandsAreSafe) {
    std::string literal = "Dir1";
    for (int i = 0; i < 60000; i++) literal += ":x";
    EXPECT_EQ(glob({literal}), Paths{literal});

    std::string groups;
    for (int i = 0; i < 5000; i++) groups += "{a}";
    EXPECT_EQ(glob({groups}), Paths{"NULL"});

    std::string stars(100000, '*');
    EXPECT_EQ(glob({stars + "Alpha"}), Paths{"Alpha"});

    // Brace groups multiply: of 2^30 alternatives, each listing a directory,
    // a million would run before the result limit stopped them; the operand
    // fails after a bounded number of steps instead.
    std::string product;
    for (int i = 0; i < 30; i++) product += "*{a,b}";
    EXPECT_EQ(glob({product}), Paths{"NULL"});
    // A product within bounds still expands in full.
    EXPECT_EQ(glob({"{a,b}{c,d}{e,f}{g,h}"}).size(), 16u);
}

}  // namespace

}  // namespace quivane
