// An independent consistency checker for HFS volume images, for the tests.
// It reads the raw bytes of the image itself and shares no code with the
// library, so that it checks the library rather than agreeing with it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quivane {

namespace qtest {

struct CheckReport {
    std::vector<std::string> errors;  // one line per violated invariant
    std::vector<std::string> leaks;   // blocks marked in use that nothing owns (not errors)
    bool consistent() const { return errors.empty(); }
};

// Walks the whole volume on image: partition 0 is the whole medium, n >= 1
// the n-th "Apple_HFS" entry of the medium's partition map. Never throws;
// a damaged image only yields errors.
CheckReport check_volume(const std::string& image, int partition = 0);

// All errors and leaks of a report, one per line.
std::string format_report(const CheckReport& report);

// Success when check_volume finds no error and Apple's fsck_hfs, where it
// is built, finds nothing either; the failure lists every error.
::testing::AssertionResult volume_consistent(const std::string& image, int partition = 0);

}  // namespace qtest

#define EXPECT_VOLUME_CONSISTENT(...) EXPECT_TRUE(::quivane::qtest::volume_consistent(__VA_ARGS__))
#define ASSERT_VOLUME_CONSISTENT(...) ASSERT_TRUE(::quivane::qtest::volume_consistent(__VA_ARGS__))

}  // namespace quivane
