// qcheck: checks, and with -y repairs, the current volume or the one named,
// without mounting it. Its exit status follows the checkers' convention.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/check.h"
#include "cli/command_helpers.h"
#include "cli/commands.h"

namespace quivane {

namespace {

// Reads the options and the medium to check, hands both to check_volume and turns its verdict into
// an exit status. The medium comes from the operands or, without any, from the current mount
// record, of which only the source path and partition are used. Findings go to standard output,
// while usage errors and a check that could not run go to standard error with statuses of their
// own.
constexpr const char* QCHECK_ARGS = "[-n | -y] [-v] [device-path [partition-no]]";

constexpr OptionHelp QCHECK_OPTIONS[] = {
    {"-n", "only reports what is wrong, writing nothing (the default)"},
    {"-y", "repairs what is wrong, through the journal"},
    {"-v", "also says each step of the check"},
    {nullptr, nullptr},
};

// The exit statuses.
enum : int {
    // The values are those of fsck, which scripts test for, so they must not be renumbered. One is
    // returned at a time, never a sum.
    CHECK_CLEAN = 0,
    CHECK_REPAIRED = 1,
    CHECK_PROBLEMS_LEFT = 4,
    CHECK_NOT_RUN = 8,
    CHECK_USAGE = 16,
};

}  // namespace

int cmd_qcheck(const Invocation& inv, MountState& state, int argc, char** argv) {
    if (print_operation_help(inv, argc, argv,
                             {QCHECK_ARGS,
                              "Checks the HFS volume on a medium, by default the current one, "
                              "and with -y repairs it.",
                              QCHECK_OPTIONS}))
        return 0;
    VolumeCheckRequest request;
    bool only_report = false;
    int i = 1;
    // A lone "-" is not an option but ends the loop as an operand. Letters may be joined, as in
    // "-yv".
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        // Tested before the letters are read, or the second dash would be refused as an unknown
        // option.
        if (strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        for (const char* o = argv[i] + 1; *o; ++o) {
            if (*o == 'n') {
                // Kept only to refuse -n together with -y; by itself it leaves the request as it
                // is.
                only_report = true;
            } else if (*o == 'y') {
                request.repair = true;
            } else if (*o == 'v') {
                request.verbose = true;
            } else {
                report_message(inv, "unknown option -%c", *o);
                report_usage(inv, QCHECK_ARGS);
                return CHECK_USAGE;
            }
        }
    }
    int operands = argc - i;
    if ((only_report && request.repair) || operands > 2) {
        report_usage(inv, QCHECK_ARGS);
        return CHECK_USAGE;
    }
    const char* path = nullptr;
    // Applies to a medium named without a partition number; the current volume brings its own from
    // the record.
    int partition = 1;
    if (operands >= 1) {
        path = argv[i];
        if (operands == 2) partition = atoi(argv[i + 1]);
    } else if (const MountRecord* record = state.get(-1)) {
        path = record->source_path.c_str();
        partition = record->partition;
    } else {
        report_message(inv, "No volume is current: name the medium to check");
        return CHECK_NOT_RUN;
    }
    Result<VolumeCheckReport> report = check_volume(inv.session, path, partition, request);
    if (!report.ok()) {
        report_failure(inv, path, report.status());
        return CHECK_NOT_RUN;
    }
    for (const std::string& line : report->lines) printf("%s\n", line.c_str());
    switch (report->verdict) {
        case VolumeCheckVerdict::clean:
            return CHECK_CLEAN;
        case VolumeCheckVerdict::repaired:
            return CHECK_REPAIRED;
        // Leaves the switch for the return below, so a verdict that is neither clean nor repaired
        // ends as 4, not as success.
        case VolumeCheckVerdict::problems_left:
            break;
    }
    return CHECK_PROBLEMS_LEFT;
}

}  // namespace quivane
