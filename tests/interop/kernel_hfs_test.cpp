// Interoperability with the Linux kernel's HFS driver, booted under qemu.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "guest.h"
#include "support/harness.h"
#include "support/volume_checker.h"

namespace {

// Set up once: skipped unless run through tests/interop/run.sh.
struct Env {
    std::string skip;
    interop::Kernel kernel;
};

const Env& env() {
    static Env e = [] {
        Env x;
        const char* on = getenv("QUIVANE_INTEROP");
        if (!on || std::string(on) != "1") x.skip = "run by tests/interop/run.sh";
        else x.skip = interop::find_kernel(x.kernel);
        return x;
    }();
    return e;
}

#define REQUIRE_GUEST() \
    if (!env().skip.empty()) GTEST_SKIP() << env().skip

TEST(KernelHfs, GuestBoots) {
    REQUIRE_GUEST();
    qtest::ScratchDir work;
    interop::Boot b;
    b.script = "echo hello from $(uname -r); cat /proc/filesystems | grep hfs\n";
    auto r = interop::boot(env().kernel, b, work.path());
    ASSERT_TRUE(r.ok) << r.console << r.output;
    EXPECT_NE(r.output.find("hello from"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("hfs"), std::string::npos) << r.output;
}

}  // namespace
