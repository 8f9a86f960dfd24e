// Names in tree copies: exact but for '/' and ':', and refused where they
// cannot be names on the other side.
#include "convert/tree_names.h"

#include <gtest/gtest.h>

namespace quivane {

namespace {

TEST(TreeNames, CrossExactlyOrNotAtAll) {
    const struct {
        std::string hfs;
        std::string host;  // empty: refused
    } out[] = {{"a/b", "a:b"}, {"With space_", "With space_"},
               {".", ""},      {"..", ""},
               {"...", "..."}, {"._x", "._x"}};
    for (const auto& row : out) {
        std::string host, problem;
        EXPECT_EQ(tree_host_name(row.hfs, &host, &problem), !row.host.empty()) << row.hfs;
        if (!row.host.empty())
            EXPECT_EQ(host, row.host) << row.hfs;
        else
            EXPECT_EQ(problem, "name cannot be a host file name") << row.hfs;
    }
    const struct {
        std::string host;
        std::string hfs;  // empty: refused
    } in[] = {
        {"x:y", "x/y"}, {std::string(31, 'n'), std::string(31, 'n')}, {std::string(32, 'n'), ""}};
    for (const auto& row : in) {
        std::string hfs, problem;
        EXPECT_EQ(tree_hfs_name(row.host, &hfs, &problem), !row.hfs.empty()) << row.host;
        if (!row.hfs.empty())
            EXPECT_EQ(hfs, row.hfs) << row.host;
        else
            EXPECT_EQ(problem, "name longer than 31 characters") << row.host;
    }
}

}  // namespace

}  // namespace quivane
