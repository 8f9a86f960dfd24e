// Names between the host and the volume: Mac Roman's characters, the swap
// of '/' and ':', and what cannot cross.
#include "fuse/host_names.h"

#include <gtest/gtest.h>

namespace quivane {

namespace {

std::string outcome(const Result<std::string>& r) {
    if (r.ok()) return *r;
    return std::string("errno ") + std::to_string(r.status().error());
}

TEST(HostNames, CrossInMacRomanWithSlashAndColonSwapped) {
    Charset mac{CharsetMode::mac_roman, ""};
    const std::pair<std::string, std::string> both_ways[] = {
        {"plain", "plain"},       {"caf\xC3\xA9 \xC3\xB1", "caf\x8E \x96"},     {"a:b", "a/b"},
        {"\xE2\x84\xA2", "\xAA"}, {std::string(31, 'n'), std::string(31, 'n')},
    };
    for (const auto& [host, hfs] : both_ways) {
        EXPECT_EQ(outcome(hfs_name_of(host, mac)), hfs) << host;
        EXPECT_EQ(outcome(host_name_of(hfs, mac)), host) << host;
    }
    const std::pair<std::string, std::string> refused[] = {
        {std::string(32, 'n'), "errno 36"},  // ENAMETOOLONG
        {"\xE6\x97\xA5", "errno 22"},        // no Mac Roman character: EINVAL
        {"\xFF", "errno 22"},                // not UTF-8
        {"", "errno 22"},
    };
    for (const auto& [host, expect] : refused) EXPECT_EQ(outcome(hfs_name_of(host, mac)), expect);
    // Another writer's names the host cannot show are left out of listings.
    for (std::string hfs :
         {std::string("a:b"), std::string("a\0b", 3), std::string(".."), std::string("")})
        EXPECT_EQ(outcome(host_name_of(hfs, mac)), "errno 84") << hfs;  // EILSEQ
}

}  // namespace

}  // namespace quivane
