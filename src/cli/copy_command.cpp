// qcopy: copies files between the host and the current HFS volume. The last
// operand decides the direction: an HFS path copies host files onto the
// volume, a host path copies HFS files (expanded by globbing) to the host.
// The conversion is chosen by option, or per file in automatic mode.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/check.h"
#include "cli/command_helpers.h"
#include "cli/commands.h"
#include "cli/copy_tree.h"
#include "cli/glob.h"
#include "cli/mount_state.h"
#include "convert/apple_files.h"
#include "convert/automatic.h"
#include "convert/convert.h"
#include "hfs/format/volume_format.h"
#include "platform/host.h"
#include "platform/host_tree.h"
#include "platform/interrupt.h"

namespace quivane {

namespace {

constexpr const char* QCOPY_ARGS = "[-m|-b|-t|-r|-s|-d|-a] [-R [-L]] source-path [...] target-path";

constexpr OptionHelp QCOPY_OPTIONS[] = {
    {"-m", "MacBinary II: both forks and the Finder information in one host file"},
    {"-b", "BinHex 4.0: the same, as 7-bit text"},
    {"-t", "text: the data fork, line ends and characters translated"},
    {"-r", "raw: the data fork unchanged"},
    {"-s", "AppleSingle: both forks, the Finder information and the dates in one host file"},
    {"-d", "AppleDouble: the data fork as the host file, the rest in \"._name\" beside it"},
    {"-a",
     "automatic, file by file (the default): AppleSingle and AppleDouble by content, else by "
     "extension in, by type out; AppleDouble for trees"},
    {"-R", "copy folders and host directories whole, with everything below them"},
    {"-L", "with -R: copy what host symbolic links point to instead of skipping them"},
    {nullptr, nullptr},
};

constexpr OperationHelp QCOPY_HELP = {
    QCOPY_ARGS, "Copies files between the host and the current HFS volume.", QCOPY_OPTIONS};

// Whether a known volume is named by the one letter c.
bool letter_names_volume(const MountState& state, char c) {
    for (const MountRecord& r : state.records())
        if (r.volume_name.size() == 1 && (r.volume_name[0] | 0x20) == (c | 0x20)) return true;
    return false;
}

// Whether the target names a host path rather than an HFS path: no ':', a
// leading '.' or '/', or a drive path (letter, ':', no further ':') unless
// a known volume carries that letter as its name.
bool is_host_path(const MountState& state, const char* target) {
    if (!strchr(target, ':')) return true;
    if (target[0] == '.' || target[0] == '/') return true;
    char letter = static_cast<char>(target[0] | 0x20);
    return letter >= 'a' && letter <= 'z' && target[1] == ':' && !strchr(target + 2, ':') &&
           !letter_names_volume(state, target[0]);
}

bool names_directory(const char* target) {
    size_t n = strlen(target);
    return n > 0 && target[n - 1] == ':';
}

// One line about a failed source (a host path when host_side): the
// conversion's message, or the system's text for its error number when the
// message is null.
void report_source(const Invocation& inv, const char* source, const Status& failure,
                   bool host_side) {
    host_side ? report_host_path_failure(inv, source, failure.message_alone())
              : report_path_failure(inv, source, failure.message_alone());
}

void report_not_directory(const Invocation& inv, const char* target, bool host_side) {
    Status failure = Status::failure(nullptr, ENOTDIR);
    host_side ? report_host_path_failure(inv, target, failure)
              : report_path_failure(inv, target, failure);
}

// How one run copies: the conversion's letter, whether folders are copied
// whole (-R, with -L following host symbolic links) and the progress line.
struct CopyRun {
    char mode = 'a';
    bool recursive = false;
    TreeOptions tree;
    CopyProgress* progress = nullptr;
};

bool names_host_directory(const char* path) {
    HostNode node;
    return strcmp(path, "-") != 0 && host_inspect(path, true, &node) == 0 &&
           node.kind == HostKind::directory;
}

// In the automatic mode, "._name" beside name is the header of the pair,
// not a file: copied with name, or as its pair when name is no source.
bool consumed_header(char mode, int count, char** sources, int i) {
    if (mode != 'a') return false;
    std::string path = sources[i];
    size_t at = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
    if (path.compare(at, 2, "._") != 0 || !host_file_has_magic(path, APPLEDOUBLE_MAGIC))
        return false;
    std::string data = path.substr(0, at) + path.substr(at + 2);
    for (int j = 0; j < count; j++)
        if (j != i && data == sources[j]) return true;
    return false;
}

// Copies one host source in: success, or the failure.
Status copy_one_in(VolumeRef vol, char* source, const char* target, char mode, CopyInNames* names) {
    std::string path = source;
    size_t at = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
    if (mode == 'a' && path.compare(at, 2, "._") == 0 &&
        host_file_has_magic(path, APPLEDOUBLE_MAGIC)) {
        std::string data = path.substr(0, at) + path.substr(at + 2);
        return copyin_appledouble(data.data(), vol, target, names);
    }
    return chosen_copyin(mode, source)(source, vol, target, names);
}

// Whether the target names a new file by a name longer than HFS allows,
// rather than a folder that receives the file under a name of its own.
bool target_name_too_long(VolumeRef vol, const char* target) {
    const char* colon = strrchr(target, ':');
    const char* name = colon ? colon + 1 : target;
    if (strlen(name) <= HFS_NAME_MAX) return false;
    Result<Entry> ent = vol.stat(target);
    return !ent.ok() || !ent->is_folder();
}

// Copies each host source onto the volume, reporting each failure: the exit
// status, 0 or 1. copy_out likewise copies HFS sources to the host.
int copy_in(const Invocation& inv, VolumeRef vol, int count, char** sources, const char* target,
            const CopyRun& run) {
    if (Status why = folder_taken_for_volume(vol, target); !why.ok()) {
        report_path_failure(inv, target, why);
        return 1;
    }
    // A target ending in ':' names a directory: never a new file of that name.
    if (count > 1 || names_directory(target)) {
        Result<Entry> ent = vol.stat(target);
        if (!ent.ok() || !ent->is_folder()) {
            report_not_directory(inv, target, false);
            return 1;
        }
    }
    int result = 0;
    CopyInNames names;
    for (int i = 0; i < count && !interrupted(); i++) {
        if (run.recursive && names_host_directory(sources[i])) {
            if (copy_tree_in(inv, vol, sources[i], target, run.tree, *run.progress) != 0)
                result = 1;
            continue;
        }
        if (consumed_header(run.mode, count, sources, i)) continue;
        // A failed copy is undone whole: a file it would replace stays.
        Status r = run_operation(
            vol, [&] { return copy_one_in(vol, sources[i], target, run.mode, &names); });
        if (!r.ok()) {
            run.progress->clear();
            if (r.error() == ENAMETOOLONG && target_name_too_long(vol, target))
                report_path_failure(inv, target, r.message_alone());
            else if (!interrupted())
                report_source(inv, sources[i], r, true);
            result = 1;
            continue;
        }
        HostStat st;
        run.progress->file_done(host_stat(sources[i], &st) == 0 ? static_cast<uint64_t>(st.size)
                                                                : 0);
    }
    return result;
}

int copy_out(const Invocation& inv, VolumeRef vol, const PathList& sources, const char* target,
             const CopyRun& run) {
    if (sources.size() > 1) {
        HostStat st;
        if (host_stat(target, &st) != 0 || !st.is_directory) {
            report_not_directory(inv, target, true);
            return 1;
        }
    }
    int result = 0;
    CopyOutNames names;
    for (size_t i = 0; i < sources.size() && !interrupted(); i++) {
        const char* source = sources[i];
        Result<Entry> ent = vol.stat(source);
        bool found = ent.ok();
        if (run.recursive && found && ent->is_folder()) {
            if (copy_tree_out(inv, vol, source, target, run.tree, *run.progress) != 0) result = 1;
            continue;
        }
        if (Status copied = chosen_copyout(run.mode, vol, source)(vol, source, target, &names);
            !copied.ok()) {
            run.progress->clear();
            if (!interrupted())
                report_source(inv, source, explained_path_failure(vol, source, copied), false);
            result = 1;
            continue;
        }
        run.progress->file_done(found ? uint64_t{ent->data_size} + ent->resource_size : 0);
    }
    return result;
}

// The current volume for a copy out. A tree copy (-R) out of a damaged
// volume (one the check finds problems in) reads a repaired copy of it
// made in memory instead (*salvaged holds it), saying so and what the
// repair found, so that it reaches what the repair recovers; the medium is
// only read.
MountedVolume mount_to_copy_out(const Invocation& inv, MountState& state, bool tree,
                                std::optional<SalvagedVolume>* salvaged) {
    const MountRecord* rec = state.get(-1);
    if (tree && rec) {
        const char* path = rec->source_path.c_str();
        // A mount first finishes what a killed run left in the journal, so
        // that the check sees the volume as every mount does.
        if (Result<MountedVolume> probe =
                inv.session.mount(path, rec->partition, MountAccess::read_only);
            probe.ok())
            static_cast<void>(std::move(*probe).unmount());
        Result<VolumeCheckReport> checked = check_volume(inv.session, path, rec->partition, {});
        if (checked.ok() && checked->verdict != VolumeCheckVerdict::clean) {
            Result<SalvagedVolume> copy = salvage_volume(inv.session, path, rec->partition);
            if (copy.ok()) {
                report_message(inv,
                               "%s: damaged; copying from a repair of it made in memory:", path);
                for (const std::string& line : copy->report().lines)
                    report_message(inv, "%s: %s", path, line.c_str());
                MountRecord in_memory = *rec;
                in_memory.source_path = copy->path();
                in_memory.partition = 0;
                salvaged->emplace(std::move(*copy));
                return mount_current_volume(inv, &in_memory, MountAccess::read_only);
            }
        }
    }
    return mount_current_volume(inv, rec, MountAccess::read_only);
}

}  // namespace

int cmd_qcopy(const Invocation& inv, MountState& state, int argc, char** argv) {
    if (print_operation_help(inv, argc, argv, QCOPY_HELP)) return 0;
    CopyRun run;
    int opt;
    while ((opt = getopt(argc, argv, "+mbtrasdRL")) != -1) {
        if (opt == 'R') {
            run.recursive = true;
        } else if (opt == 'L') {
            run.tree.follow_links = true;
        } else if (strchr("mbtrasd", opt)) {
            run.mode = static_cast<char>(opt);
        } else {
            report_usage(inv, QCOPY_ARGS);
            return 1;
        }
    }
    run.tree.mode = run.mode;
    CopyProgress progress(host_is_terminal(2));
    run.progress = &progress;
    int operands = argc - optind;
    if (operands < 2) {
        report_usage(inv, QCOPY_ARGS);
        return 1;
    }
    char** sources = argv + optind;
    int count = operands - 1;
    const char* target = argv[argc - 1];
    int result;
    std::optional<SalvagedVolume> salvaged;  // outlives the volume mounted from it
    MountedVolume vol;
    bool in = !is_host_path(state, target);
    if (hfs_operands_from_host(inv, in ? 1 : count, in ? argv + argc - 1 : sources) != 0) return 1;
    if (in) {
        vol = mount_volume_to_change(inv, state.get(-1));
        if (!vol) return 1;
        result = copy_in(inv, vol, count, sources, target, run);
    } else {
        vol = mount_to_copy_out(inv, state, run.recursive, &salvaged);
        if (!vol) return 1;
        std::optional<PathList> expanded = glob_paths(vol, count, sources);
        if (!expanded) {
            report_glob_failure(inv, vol, count, sources);
            result = 1;
        } else {
            result = copy_out(inv, vol, *expanded, target, run);
        }
    }
    progress.clear();
    if (Status s = std::move(vol).unmount(); !s.ok() && result == 0) {
        report_failure(inv, "Error closing HFS volume", s);
        result = 1;
    }
    return result;
}

}  // namespace quivane
