// The tests' checker as a program, for the Python module's tests: judges
// the volume on IMAGE (partition n >= 1 of a partitioned medium) with our
// checker (tests/support) and, where QUIVANE_APPLE_HFS names it, Apple's
// fsck_hfs. Prints what each finds; exit status 0 when both find nothing.
//   check_volume IMAGE [PARTITION]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/apple_checker.h"
#include "support/volume_checker.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: check_volume IMAGE [PARTITION]\n");
        return 2;
    }
    std::string image = argv[1];
    int partition = argc == 3 ? std::atoi(argv[2]) : 0;
    quivane::qtest::CheckReport report = quivane::qtest::check_volume(image, partition);
    int status = 0;
    if (!report.consistent()) {
        std::printf("%s", quivane::qtest::format_report(report).c_str());
        status = 1;
    }
    if (!quivane::qtest::apple_hfs_dir().empty()) {
        std::string problems = quivane::qtest::apple_fsck_problems(image, partition);
        if (!problems.empty()) {
            std::printf("fsck_hfs:\n%s", problems.c_str());
            status = 1;
        }
    }
    return status;
}
