#include "support/harness.h"

#include <gtest/gtest.h>

namespace quivane {

// The harness itself: a run captures status and both streams, with its own HOME.
TEST(Harness, RunsProgramUnderAnOperationName) {
    qtest::Session s;
    auto r = s.run("qls", {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("quivane"), std::string::npos) << r.out;
}

}  // namespace quivane
