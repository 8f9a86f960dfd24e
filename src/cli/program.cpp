// The operation table and the entry point. The name after argv[0]'s last
// '/' or '\\' is lower-cased and cut of its extension in place, and selects
// the operation; the directories before it stay as typed. Started as `quivane` itself, the first
// argument names the operation and becomes the program name.
#include "cli/program.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/command_helpers.h"
#include "cli/commands.h"
#include "cli/journal_dir.h"
#include "cli/license.h"
#include "cli/mount_state.h"
#include "cli/sync_setting.h"
#include "operation_list.h"
#include "platform/charset.h"
#include "platform/interrupt.h"
#include "version.h"

namespace quivane {

// One row per line of the operations' list (src/cli/operations.txt).
#define QUIVANE_OPERATION_ROW(name, served, says) {#name, cmd_##served, says},
const Operation operation_table[] = {
    QUIVANE_OPERATIONS(QUIVANE_OPERATION_ROW)  // the list's rows
    {nullptr, nullptr, nullptr},
};
#undef QUIVANE_OPERATION_ROW

OperationHandler find_operation(const char* name) {
    for (const Operation* op = operation_table; op->name; op++)
        if (strcmp(op->name, name) == 0) return op->handler;
    return nullptr;
}

namespace {

constexpr const char* DISPATCHER_NAME = "quivane";

// Handles --version and --license: true when argument was one of them.
bool informational_switch(const char* argument) {
    if (strcmp(argument, "--version") == 0) {
        printf("quivane %s\n", QUIVANE_VERSION);
        printf("%s. Released under the MIT License; see --license.\n", QUIVANE_COPYRIGHT);
        return true;
    }
    if (strcmp(argument, "--license") == 0) {
        fputs(QUIVANE_LICENSE_TEXT, stdout);
        return true;
    }
    return false;
}

// Lower-cases the operation name (after name's last '/' or '\\') in place
// and cuts the extension of its last component: where the operation name
// starts. The directories before it are a host path, printed as typed.
char* normalise_name(char* name) {
    char* op = name;
    char* component = name;
    for (char* p = name; *p; p++) {
        if (*p == '/' || *p == '\\') op = p + 1;
        if (*p == '/' || *p == '\\' || *p == ':') component = p + 1;
    }
    for (char* p = op; *p; p++)
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    char* dot = strrchr(component, '.');
    if (dot && dot != component) *dot = 0;
    return op;
}

// Mac scripts offered by their iconv names; --help lists those this C
// library can convert.
constexpr const char* MAC_SCRIPTS[] = {
    "MACCYRILLIC", "MACUKRAINIAN", "MAC-CENTRALEUROPE", "MAC-IS", "MAC-SAMI", "SHIFT_JIS", "BIG5",
    "EUC-KR",      "GB2312",
};

void print_operations() {
    printf("Usage: quivane OPERATION [ARGUMENT...], or OPERATION [ARGUMENT...]\n");
    printf("Operations:\n");
    int width = 0;
    for (const Operation* op = operation_table; op->name; op++)
        width = std::max(width, static_cast<int>(strlen(op->name)));
    for (const Operation* op = operation_table; op->name; op++)
        printf("  %-*s  %s\n", width, op->name, op->says);
    printf("On a UTF-8 host, HFS names and qcopy -t text are converted to and from Mac Roman.\n");
    printf("%s chooses: none (bytes unchanged), macroman, or the iconv name of another\n",
           CHARSET_VARIABLE);
    printf("Mac script; this system offers:");
    for (const char* script : MAC_SCRIPTS) {
        Charset cs;
        cs.mode = CharsetMode::iconv;
        cs.script = script;
        if (charset_problem(cs).empty()) printf(" %s", script);
    }
    printf("\n");
}

// A run that waits for another one's lock on the medium would otherwise
// look hung.
void report_lock_wait(void* context, const char* path) {
    fprintf(stderr, "%s: %s: waiting for another run to release the medium\n",
            static_cast<const Invocation*>(context)->program_name, path);
}

// Blocks of files marked free would have been handed out again.
void report_bitmap_repair(void* context, const char* path, uint32_t blocks) {
    fprintf(stderr, "%s: %s: volume bitmap repaired: %lu blocks in use were marked free\n",
            static_cast<const Invocation*>(context)->program_name, shown(path).c_str(),
            static_cast<unsigned long>(blocks));
}

// A journal that did not fit was not applied: the user should know that
// the other writer's volume stands, and what the file left beside it is.
void report_journal_set_aside(void* context, const char* path, const char* aside, const char* why) {
    fprintf(stderr,
            "%s: %s: %s was found and set aside as \"%s\", unused; the volume is as "
            "the medium holds it (delete that file once you no longer need it)\n",
            static_cast<const Invocation*>(context)->program_name, shown(path).c_str(), why,
            shown(aside).c_str());
}

// Loads the mount state, runs the handler and saves the state: the exit status.
int run_operation(Invocation& inv, OperationHandler handler, int argc, char** argv) {
    // The single --help only describes the operation: the state file is
    // neither read nor created.
    MountState state;
    if (argc == 2 && strcmp(argv[1], "--help") == 0) return handler(inv, state, argc, argv);
    std::string problem = charset_problem(charset_in_force());
    if (!problem.empty()) {
        fprintf(stderr, "%s: %s\n", inv.program_name, problem.c_str());
        return 1;
    }
    Result<bool> synced = synced_write_out_in_force();
    if (!synced.ok()) {
        fprintf(stderr, "%s: %s\n", inv.program_name, synced.status().message());
        return 1;
    }
    if (install_interrupt_handlers() != 0) {
        perror("Failed to install signal handlers");
        return 1;
    }
    if (Status loaded = state.load(); !loaded.ok()) {
        report_system_failure("Failed to initialize HFS working directories", loaded);
        return 1;
    }
    // Operands are converted before the volume is mounted: the record says
    // whether its names are Unicode.
    if (const MountRecord* current = state.get(-1)) set_unicode_names(current->names_utf8);
    Result<MountSession> begun = MountSession::begin();
    if (!begun.ok()) {
        fprintf(stderr, "%s: not enough memory\n", inv.program_name);
        return 1;
    }
    MountSession& session = *begun;
    session.on_lock_wait([&inv](const char* path) { report_lock_wait(&inv, path); });
    session.on_bitmap_repair(
        [&inv](const char* path, uint32_t blocks) { report_bitmap_repair(&inv, path, blocks); });
    session.on_journal_set_aside([&inv](const char* path, const char* aside, const char* why) {
        report_journal_set_aside(&inv, path, aside, why);
    });
    // Worked out only when a medium is mounted or formatted.
    session.journal_dir_from(journal_dir_in_force);
    session.set_synced_write_out(*synced);
    // QUIVANE_WRAPPER=hfs: an HFS wrapper is opened itself rather than the
    // HFS+ volume inside it.
    const char* wrapper = getenv("QUIVANE_WRAPPER");
    session.set_open_wrappers(wrapper && strcmp(wrapper, "hfs") == 0);
    inv.session = session;
    int status = handler(inv, state, argc, argv);
    inv.session = {};
    session.end();
    fflush(stdout);
    // The handler stopped at a safe point and released its volume; the state
    // is still saved below.
    if (interrupted()) {
        fprintf(stderr, "%s: interrupted\n", inv.program_name);
        status = 1;
    }
    if (Status saved = state.save(); !saved.ok()) {
        report_system_failure("Failed to save working directory state", saved);
        return 1;
    }
    return status;
}

int unknown_operation(const Invocation& inv) {
    fprintf(stderr, "%s: Unknown operation `%s'\n", inv.program_name, inv.operation_name);
    return 1;
}

// Names the run after argv[0] and runs what it names: the exit status.
int dispatch(Invocation& inv, int argc, char** argv) {
    if (argc < 1 || !argv[0]) {
        fprintf(stderr, "quivane: no program name\n");
        return 1;
    }
    if (argc == 2 && informational_switch(argv[1])) return 0;
    inv.program_name = argv[0];
    inv.operation_name = normalise_name(argv[0]);
    if (OperationHandler handler = find_operation(inv.operation_name))
        return run_operation(inv, handler, argc, argv);
    if (strcmp(inv.operation_name, DISPATCHER_NAME) != 0) return unknown_operation(inv);
    if (argc == 1 || (argc == 2 && strcmp(argv[1], "--help") == 0)) {
        print_operations();
        return 0;
    }
    // `quivane qls -l` runs as if started as qls, under the name "qls".
    if (!find_operation(argv[1])) {
        inv.operation_name = argv[1];
        return unknown_operation(inv);
    }
    return dispatch(inv, argc - 1, argv + 1);
}

// Flushes standard output at the end of the run: status, or 1 after a
// message when anything written to it was lost.
int finish_standard_output(const Invocation& inv, int status) {
    if (fflush(stdout) == 0 && !ferror(stdout)) return status;
    int err = errno;
    fprintf(stderr, "%s: error writing standard output: %s\n", inv.program_name,
            err ? strerror(err) : "write failed");
    return 1;
}

}  // namespace

int run_program(int argc, char** argv) {
    Invocation inv;
    return finish_standard_output(inv, dispatch(inv, argc, argv));
}

}  // namespace quivane
