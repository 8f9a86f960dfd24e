// Apple's own HFS checker (fsck_hfs, built from the oracles) as a second,
// independent judge of the volumes the tests write. The harness finds it in
// the directory named by QUIVANE_APPLE_HFS; without it, the check is skipped.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace quivane {

namespace qtest {

// Directory holding fsck_hfs and newfs_hfs; empty when QUIVANE_APPLE_HFS is
// unset or does not hold them.
const std::string& apple_hfs_dir();

// Why the oracle is not run (empty when it is).
std::string apple_hfs_skip_reason();

// Runs `fsck_hfs -n -f` on the volume (partition n >= 1 is cut out of the
// medium first). Success when it says the volume appears to be OK and
// reports no problem line; also success, once noting the skip on stderr,
// when the oracle is absent.
::testing::AssertionResult apple_fsck_clean(const std::string& image, int partition = 0);

// The problem lines `fsck_hfs -n -f` prints of the volume, each with its
// newline; empty when it appears to be OK. A line "fsck_hfs: ..." when it
// could not be run or ended without either. Needs the oracle.
std::string apple_fsck_problems(const std::string& image, int partition = 0);

}  // namespace qtest

}  // namespace quivane
