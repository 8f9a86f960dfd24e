// qcopy: copies files between the host and the current HFS volume. The last
// operand decides the direction: an HFS path copies host files onto the
// volume, a host path copies HFS files (expanded by globbing) to the host.
// The conversion is chosen by option, or per file in automatic mode.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "commands/commands.h"
#include "convert/convert.h"
#include "front/command_helpers.h"
#include "front/glob.h"
#include "front/interrupt.h"
#include "front/mount_state.h"
#include "hfs/library.h"
#include "platform/host.h"

namespace {

constexpr const char* QCOPY_ARGS = "[-m|-b|-t|-r|-a] source-path [...] target-path";

constexpr OptionHelp QCOPY_OPTIONS[] = {
    {"-m", "MacBinary II: both forks and the Finder information in one host file"},
    {"-b", "BinHex 4.0: the same, as 7-bit text"},
    {"-t", "text: the data fork, line ends and characters translated"},
    {"-r", "raw: the data fork unchanged"},
    {"-a", "automatic, file by file (the default): by extension in, by type out"},
    {nullptr, nullptr},
};

constexpr OperationHelp QCOPY_HELP = {QCOPY_ARGS, "Copies files between the host and the current HFS volume.",
                                      QCOPY_OPTIONS};

// Whether a known volume is named by the one letter c.
bool letter_names_volume(char c) {
    for (int32_t i = 0; i < mount_state.count; i++) {
        const char* name = mount_state.records[i].volume_name;
        if ((name[0] | 0x20) == (c | 0x20) && name[1] == '\0') return true;
    }
    return false;
}

// Whether the target names a host path rather than an HFS path: no ':', a
// leading '.' or '/', or a drive path (letter, ':', no further ':') unless
// a known volume carries that letter as its name.
bool is_host_path(const char* target) {
    if (!strchr(target, ':')) return true;
    if (target[0] == '.' || target[0] == '/') return true;
    char letter = static_cast<char>(target[0] | 0x20);
    return letter >= 'a' && letter <= 'z' && target[1] == ':' && !strchr(target + 2, ':') &&
           !letter_names_volume(target[0]);
}

bool names_directory(const char* target) {
    size_t n = strlen(target);
    return n > 0 && target[n - 1] == ':';
}

bool ends_with(const char* path, const char* extension) {
    size_t n = strlen(path), m = strlen(extension);
    return n >= m && strcasecmp(path + n - m, extension) == 0;
}

struct ExtensionRule {
    const char* extension;
    CopyInConversion conversion;
};

constexpr ExtensionRule copyin_rules[] = {
    {".bin", copyin_macbinary}, {".hqx", copyin_binhex}, {".txt", copyin_text},
    {".c", copyin_text},        {".h", copyin_text},
};

CopyInConversion choose_copyin(char mode, const char* source) {
    switch (mode) {
    case 'm': return copyin_macbinary;
    case 'b': return copyin_binhex;
    case 't': return copyin_text;
    case 'r': return copyin_raw;
    default: break;
    }
    for (const auto& rule : copyin_rules)
        if (ends_with(source, rule.extension)) return rule.conversion;
    return copyin_raw;
}

CopyOutConversion choose_copyout(char mode, Volume* vol, const char* source) {
    switch (mode) {
    case 'm': return copyout_macbinary;
    case 'b': return copyout_binhex;
    case 't': return copyout_text;
    case 'r': return copyout_raw;
    default: break;
    }
    DirEntry ent;
    if (vl_stat(vol, source, &ent) != 0) return copyout_macbinary;  // its own open reports
    if (strcmp(ent.type, "TEXT") == 0 || strcmp(ent.type, "ttro") == 0) return copyout_text;
    return ent.rsize == 0 ? copyout_raw : copyout_macbinary;
}

// One line about a failed source (a host path when host_side): the
// conversion's message, or the library's errno when the message is null.
void report_source(const char* source, const char* message, bool host_side) {
    last_error_message = message;
    if (message) errno = 0;
    host_side ? report_host_path_error(source) : report_path_error(source);
}

void report_not_directory(const char* target, bool host_side) {
    last_error_message = nullptr;
    errno = ENOTDIR;
    host_side ? report_host_path_error(target) : report_path_error(target);
}

// Copies each host source onto the volume, reporting each failure: the exit
// status, 0 or 1. copy_out likewise copies HFS sources to the host.
int copy_in(Volume* vol, int count, char** sources, const char* target, char mode) {
    // A target ending in ':' names a directory: never a new file of that name.
    if (count > 1 || names_directory(target)) {
        DirEntry ent;
        if (vl_stat(vol, target, &ent) != 0 || ent.flags != ENTRY_DIRECTORY) {
            report_not_directory(target, false);
            return 1;
        }
    }
    int result = 0;
    CopyInNames names;
    for (int i = 0; i < count && !interrupted(); i++) {
        CopyInConversion convert = choose_copyin(mode, sources[i]);
        bool ran = false;
        int err = 0;
        // A failed copy is undone whole: a file it would replace stays.
        auto copy = [&] {
            ran = true;
            int c = convert(sources[i], vol, target, &names);
            err = errno;
            return c;
        };
        names.replaced = false;
        int r = run_operation(vol, copy);
        // No room for the new file beside the old one: said so, the old one
        // goes first (a source read from standard input cannot be read again).
        if (r != 0 && ran && err == ENOSPC && names.replaced && strcmp(sources[i], "-") != 0 && !interrupted()) {
            report_message("\"%s\": no room for both the old and the new file; the old one is deleted first",
                           sources[i]);
            names.delete_first = true;
            ran = false;
            r = run_operation(vol, copy);
            names.delete_first = false;
        }
        if (r != 0) {
            if (!interrupted()) report_source(sources[i], ran ? copyin_error : last_error_message, true);
            result = 1;
        }
    }
    return result;
}

int copy_out(Volume* vol, int count, char** sources, const char* target, char mode) {
    if (count > 1) {
        HostStat st;
        if (host_stat(target, &st) != 0 || !st.is_directory) {
            report_not_directory(target, true);
            return 1;
        }
    }
    int result = 0;
    CopyOutNames names;
    for (int i = 0; i < count && !interrupted(); i++) {
        if (choose_copyout(mode, vol, sources[i])(vol, sources[i], target, &names) != 0) {
            if (!interrupted()) report_source(sources[i], copyout_error, false);
            result = 1;
        }
    }
    return result;
}

}  // namespace

int cmd_qcopy(int argc, char** argv) {
    if (print_operation_help(argc, argv, QCOPY_HELP)) return 0;
    char mode = 'a';
    int opt;
    while ((opt = getopt(argc, argv, "+mbtra")) != -1) {
        if (!strchr("mbtra", opt)) {
            report_usage(QCOPY_ARGS);
            return 1;
        }
        mode = static_cast<char>(opt);
    }
    int operands = argc - optind;
    if (operands < 2) {
        report_usage(QCOPY_ARGS);
        return 1;
    }
    char** sources = argv + optind;
    int count = operands - 1;
    const char* target = argv[argc - 1];
    int result;
    Volume* vol;
    char** expanded = nullptr;
    bool in = !is_host_path(target);
    if (hfs_operands_from_host(in ? 1 : count, in ? argv + argc - 1 : sources) != 0) return 1;
    if (in) {
        vol = mount_volume_to_change(get_mount(-1));
        if (!vol) return 1;
        result = copy_in(vol, count, sources, target, mode);
    } else {
        vol = mount_current_volume(get_mount(-1), MOUNT_READONLY);
        if (!vol) return 1;
        int n = 0;
        expanded = glob_paths(vol, count, sources, &n);
        if (!expanded) {
            report_message("globbing error");
            result = 1;
        } else {
            result = copy_out(vol, n, expanded, target, mode);
        }
    }
    if (vl_umount(vol) != 0 && result == 0) {
        report_error("Error closing HFS volume");
        result = 1;
    }
    free(expanded);
    return result;
}
