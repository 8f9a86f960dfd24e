// The catalog commands: qattrib, qcd, qpwd, qdel, qmkdir, qrmdir and
// qrename. All but qpwd bring the current volume back, expand their HFS
// operands, call the library once per path (a failure is reported and the
// next path is still processed) and release the volume at the end.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_helpers.h"
#include "cli/commands.h"
#include "cli/glob.h"
#include "cli/mount_state.h"
#include "hfs/format/volume_format.h"
#include "platform/charset.h"
#include "platform/interrupt.h"

namespace quivane {

namespace {

// Turns each command line into calls on the mounted volume, between a mount and a release.
// Operands are first converted in place in argv, then the volume is mounted, and only then can
// patterns be expanded against it and the paths worked through one by one. Deleting, making and
// removing folders share one loop, while the attribute and rename commands keep their own. The
// directory kept in the mount state ties separate runs together: mounting starts from it, qcd and
// qrename rewrite it, and qpwd prints it without touching the medium.
constexpr const char* PATHS_ARGS = "hfs-path [...]";
constexpr const char* QATTRIB_ARGS = "[-t TYPE] [-c CREA] [-|+i] [-|+l] hfs-path [...]";
constexpr const char* QCD_ARGS = "[hfs-path]";
constexpr const char* QRENAME_ARGS = "hfs-src-path [...] hfs-target-path";

// The null row ends the table, which is handed on without a length. An option added here also
// needs its case in parse_attrib_options.
constexpr OptionHelp QATTRIB_OPTIONS[] = {
    {"-t TYPE", "sets the file type (four characters; files only)"},
    {"-c CREA", "sets the creator (four characters; files only)"},
    {"+i", "makes the entry invisible"},
    {"-i", "makes the entry visible"},
    {"+l", "locks the file"},
    {"-l", "unlocks the file"},
    {nullptr, nullptr},
};

using Paths = std::optional<PathList>;

// Releases the volume; a failed release counts only when nothing failed
// before. The exit status.
int release(const Invocation& inv, MountedVolume vol, int result) {
    // Unmounting runs whatever result holds, because it stands in the initializer and not in the
    // condition. It is called by name since the destructor would drop a write-out that fails at
    // the end, and the command would then report success.
    if (Status s = std::move(vol).unmount(); !s.ok() && result == 0) {
        report_failure(inv, "Error closing HFS volume", s);
        result = 1;
    }
    return result;
}

// Expanded operands, or nothing after "globbing error".
Paths expand(const Invocation& inv, VolumeRef vol, int count, char* const* patterns) {
    // The failure is reported here, so a caller only turns the missing list into status 1 and
    // still goes on to release the volume.
    Paths paths = glob_paths(vol, count, patterns);
    if (!paths) report_glob_failure(inv, vol, count, patterns);
    return paths;
}

// qdel, qmkdir and qrmdir: op on every expanded operand, each failure
// reported: the exit status, 0 or 1.
int each_path(const Invocation& inv, MountState& state, int argc, char** argv,
              Status (*op)(VolumeRef, const char*)) {
    if (argc < 2) {
        report_usage(inv, PATHS_ARGS);
        return 1;
    }
    // Rewrites the operands in argv itself, so the patterns below are already in the volume's
    // form. A refused operand ends the command before anything is mounted.
    if (hfs_operands_from_host(inv, argc - 1, argv + 1) != 0) return 1;
    MountedVolume vol = mount_volume_to_change(inv, state.get(-1));
    if (!vol) return 1;
    Paths paths = expand(inv, vol, argc - 1, argv + 1);
    int result = paths ? 0 : 1;
    // An interrupt is looked at between paths, never within one, and the volume is still released
    // after it.
    for (size_t i = 0; paths && i < paths->size() && !interrupted(); i++) {
        const char* path = (*paths)[i];
        // Each path has an operation of its own, so one that fails does not take the paths before
        // it along.
        if (Status s = run_operation(vol, [&] { return op(vol, path); }); !s.ok()) {
            // The explanation looks entries up on the volume, so it has to come before the
            // release. For "Docs:File" with no volume Docs but a folder of that name in the
            // current directory, it says so instead of giving the bare error.
            report_path_failure(inv, path, explained_path_failure(vol, path, s));
            result = 1;
        }
    }
    return release(inv, std::move(vol), result);
}

// What qattrib was asked to change; -1 for "leave as it is".
struct AttribRequest {
    // Both point into argv and are not copied; null means the option was not given.
    const char* type = nullptr;
    const char* creator = nullptr;
    int invisible = -1;
    int locked = -1;
    // Zero is a request too (-i and -l), hence the comparison with 0 instead of a plain truth
    // test: otherwise "-l Doc" would be turned away as asking for nothing.
    bool any() const { return type || creator || invisible >= 0 || locked >= 0; }
};

// Reads qattrib's options into req: the index of the first path, or -1
// after a message (usage, or a value of the wrong length).
int parse_attrib_options(const Invocation& inv, int argc, char** argv, AttribRequest* req) {
    int i = 1;
    // Options end at the first argument without a sign. With "-t TEXT +l Doc", index 1 takes index
    // 2 as its value, index 3 sets locked to 1, and the loop stops at 4, the index returned.
    for (; i < argc && (argv[i][0] == '+' || argv[i][0] == '-'); i++) {
        const char sign = argv[i][0];
        const char letter = argv[i][1];
        if (letter == 'i') {
            // Stores 1 for '+' and 0 for '-'. A repeated option overwrites the earlier one, so "+i
            // -i" ends as 0.
            req->invisible = sign == '+';
        } else if (letter == 'l') {
            req->locked = sign == '+';
        } else if (sign == '-' && (letter == 't' || letter == 'c')) {
            if (i + 1 >= argc) {
                report_usage(inv, QATTRIB_ARGS);
                return -1;
            }
            // Steps over the value, so that the loop does not read it as an option or a path; it
            // may itself begin with a sign.
            const char* value = argv[++i];
            if (strlen(value) != 4) {
                report_message(inv, letter == 't' ? "file type must be 4 characters"
                                                  : "file creator must be 4 characters");
                return -1;
            }
            (letter == 't' ? req->type : req->creator) = value;
        } else {
            report_usage(inv, QATTRIB_ARGS);
            return -1;
        }
    }
    // Equals argc when no path follows the options; the caller checks for that.
    return i;
}

void apply_attrib(const AttribRequest& req, Entry& ent) {
    // Folders have no type or creator, so these are passed over without a failure and a pattern
    // matching both files and folders still succeeds.
    if (!ent.is_folder()) {
        if (req.type) ent.type = FourCC::of(req.type);
        if (req.creator) ent.creator = FourCC::of(req.creator);
    }
    if (req.invisible == 1) ent.finder_flags |= FINDER_INVISIBLE;
    // The complement is computed as an int, so it is cast back to the 16 bits of the flags. The
    // other Finder flags keep their values.
    if (req.invisible == 0) ent.finder_flags &= static_cast<uint16_t>(~FINDER_INVISIBLE);
    if (req.locked >= 0) ent.locked = req.locked == 1;
}

// Stores the volume's current directory in the record; on failure reports
// with the two texts given and returns 1.
int remember_directory(const Invocation& inv, VolumeRef vol, MountState& state, MountRecord& rec,
                       const char* path_failed, const char* store_failed) {
    // The path is built from the folder's thread records up to the root, so it is complete and
    // begins with the volume's name even if the user typed a relative path.
    Result<std::string> path = absolute_cwd_path(vol);
    if (!path.ok()) {
        report_failure(inv, path_failed, path.status());
        return 1;
    }
    if (Status stored = state.set_directory(rec, *path); !stored.ok()) {
        report_system_failure(store_failed, stored);
        return 1;
    }
    return 0;
}

// Whether renaming source to target would give the volume a name that the
// mount state cannot keep; says so.
bool unstorable_volume_name(const Invocation& inv, VolumeRef vol, const char* source,
                            const char* target) {
    // Tested first because it needs no lookup, and ordinary names end here.
    if (mount_text_storable(target)) return false;
    // A source that cannot be looked up is let through, so that the rename itself fails and
    // reports the reason.
    Result<Entry> ent = vol.stat(source);
    // Folder 2 with parent 1 is the root, and its name is the volume's name. Renaming any other
    // entry leaves the volume's name alone.
    if (!ent.ok() || ent->id != 2 || ent->parent != 1) return false;
    report_message(inv, "\"%s\": a volume name containing a TAB or newline cannot be recorded",
                   shown(host_display(source).c_str()).c_str());
    return true;
}

// Whether the target ends in ':' and so names an existing directory, never a
// new name: ":New:" and "Disk:New:" do; "Name:" alone, a volume's root, is
// how the root takes a new volume name.
bool names_directory(const char* target) {
    // Compares the first colon with the last character. In "Name:" the first colon is the last
    // character but does not lead, so the result is false; in ":New:" it leads, and in "Disk:New:"
    // it comes earlier, so both give true. An empty target gives false.
    const char* colon = strchr(target, ':');
    size_t n = strlen(target);
    return n > 0 && target[n - 1] == ':' && (colon == target || colon != target + n - 1);
}

// Several sources need an existing directory as target: 0, or 1 (reported).
int check_target_directory(const Invocation& inv, VolumeRef vol, const char* target) {
    Result<Entry> ent = vol.stat(target);
    if (ent.ok() && ent->is_folder()) return 0;
    report_path_failure(inv, target, Status::failure(nullptr, ENOTDIR));
    return 1;
}

}  // namespace

int cmd_qdel(const Invocation& inv, MountState& state, int argc, char** argv) {
    if (print_operation_help(inv, argc, argv, {PATHS_ARGS, "Deletes HFS files.", nullptr}))
        return 0;
    // The lambda captures nothing, which lets it convert to the plain function pointer each_path
    // takes.
    return each_path(inv, state, argc, argv,
                     [](VolumeRef vol, const char* path) { return vol.remove(path); });
}

int cmd_qmkdir(const Invocation& inv, MountState& state, int argc, char** argv) {
    if (print_operation_help(inv, argc, argv, {PATHS_ARGS, "Creates HFS directories.", nullptr}))
        return 0;
    return each_path(inv, state, argc, argv,
                     [](VolumeRef vol, const char* path) { return vol.make_dir(path); });
}

int cmd_qrmdir(const Invocation& inv, MountState& state, int argc, char** argv) {
    if (print_operation_help(inv, argc, argv,
                             {PATHS_ARGS, "Removes empty HFS directories.", nullptr}))
        return 0;
    return each_path(inv, state, argc, argv,
                     [](VolumeRef vol, const char* path) { return vol.remove_dir(path); });
}

int cmd_qattrib(const Invocation& inv, MountState& state, int argc, char** argv) {
    if (print_operation_help(
            inv, argc, argv,
            {QATTRIB_ARGS,
             "Sets the type, creator, invisible and locked attributes of HFS entries.",
             QATTRIB_OPTIONS}))
        return 0;
    AttribRequest req;
    int first = parse_attrib_options(inv, argc, argv, &req);
    if (first < 0) return 1;
    if (first >= argc) {
        report_usage(inv, QATTRIB_ARGS);
        return 1;
    }
    if (!req.any()) {
        report_message(inv, "no attributes specified");
        return 1;
    }
    if (hfs_operands_from_host(inv, argc - first, argv + first) != 0) return 1;
    MountedVolume vol = mount_volume_to_change(inv, state.get(-1));
    if (!vol) return 1;
    Paths paths = expand(inv, vol, argc - first, argv + first);
    int result = paths ? 0 : 1;
    for (size_t i = 0; paths && i < paths->size() && !interrupted(); i++) {
        const char* path = (*paths)[i];
        Status s = run_operation(vol, [&] {
            // set_attributes takes all the changeable attributes from the entry, dates included,
            // so the present ones are read first and only those asked for are altered. Storing a
            // fresh Entry would wipe the rest.
            Result<Entry> ent = vol.stat(path);
            if (!ent.ok()) return ent.status();
            apply_attrib(req, *ent);
            return vol.set_attributes(path, *ent);
        });
        if (s.ok()) continue;
        report_path_failure(inv, path, s);
        result = 1;
    }
    return release(inv, std::move(vol), result);
}

int cmd_qcd(const Invocation& inv, MountState& state, int argc, char** argv) {
    if (print_operation_help(
            inv, argc, argv,
            {QCD_ARGS, "Changes the current HFS directory, by default to the volume's root.",
             nullptr}))
        return 0;
    if (argc > 2) {
        report_usage(inv, QCD_ARGS);
        return 1;
    }
    if (hfs_operands_from_host(inv, argc - 1, argv + 1) != 0) return 1;
    MountRecord* rec = state.get(-1);
    // Read-only is enough, since only the mount state changes. Unlike the mount used for changes,
    // this one goes on at the root when the recorded directory has vanished, which is what lets
    // qcd choose a new one.
    MountedVolume vol = mount_current_volume(inv, rec, MountAccess::read_only);
    if (!vol) return 1;
    int result = 0;
    // target points into paths or root, so both are declared out here to outlive the branches that
    // fill them.
    Paths paths;
    std::string root;
    const char* target = nullptr;
    if (argc == 2) {
        paths = expand(inv, vol, 1, argv + 1);
        if (!paths) {
            result = 1;
        } else if (paths->size() != 1) {
            report_message(inv, "%s: ambiguous path", shown(host_display(argv[1]).c_str()).c_str());
            result = 1;
        } else {
            target = (*paths)[0];
        }
    } else {
        Result<VolumeInfo> info = vol.info();
        // The trailing colon makes it the root of that volume: "Disk" becomes "Disk:", where
        // "Disk" alone would be an entry in the current folder.
        root = (info.ok() ? info->name : std::string()) + ":";
        target = root.c_str();
    }
    if (result == 0) {
        if (Status s = vol.change_dir(target); !s.ok()) {
            report_path_failure(inv, target, explained_path_failure(vol, target, s));
            result = 1;
        } else {
            // rec cannot be null here: mounting without a record gives a null volume, and the
            // command has returned by then.
            result = remember_directory(inv, vol, state, *rec, "Can't get new HFS directory path",
                                        "Can't set new HFS directory");
        }
    }
    return release(inv, std::move(vol), result);
}

int cmd_qpwd(const Invocation& inv, MountState& state, int argc, char** argv) {
    if (print_operation_help(inv, argc, argv, {"", "Shows the current HFS directory.", nullptr}))
        return 0;
    if (argc > 1) {
        fprintf(stderr, "Usage: %s\n", inv.program_name);
        return 1;
    }
    const MountRecord* rec = state.get(-1);
    if (!rec) {
        report_message(inv, "No volume is current; use `qmount' or `qvol'");
        return 1;
    }
    std::string name = host_display(rec->volume_name);
    // The root is recorded as ":" and would otherwise print as "Disk::". A directory ":Folder"
    // prints as "Disk:Folder:".
    if (rec->directory == ":")
        printf("%s:\n", name.c_str());
    else
        printf("%s%s:\n", name.c_str(), host_display(rec->directory).c_str());
    return 0;
}

int cmd_qrename(const Invocation& inv, MountState& state, int argc, char** argv) {
    if (print_operation_help(
            inv, argc, argv,
            {QRENAME_ARGS, "Renames HFS entries, or moves them into a directory.", nullptr}))
        return 0;
    if (argc < 3) {
        report_usage(inv, QRENAME_ARGS);
        return 1;
    }
    if (hfs_operands_from_host(inv, argc - 1, argv + 1) != 0) return 1;
    MountRecord* rec = state.get(-1);
    MountedVolume vol = mount_volume_to_change(inv, rec);
    if (!vol) return 1;
    // The target is taken as typed, apart from the conversion above, and is not expanded, since it
    // may be a name that does not exist yet.
    const char* target = argv[argc - 1];
    Paths paths = expand(inv, vol, argc - 2, argv + 1);
    int result = paths ? 0 : 1;
    bool renamed = false;
    // The number of sources is known only after expansion: one pattern may match several entries.
    // The check comes before the first rename, so a bad target leaves all of them where they are.
    if (paths && (paths->size() > 1 || names_directory(target)) &&
        check_target_directory(inv, vol, target) != 0) {
        result = 1;
        paths->clear();  // nothing is moved
    }
    for (size_t i = 0; paths && i < paths->size() && !interrupted(); i++) {
        const char* path = (*paths)[i];
        // Has to precede the rename: once the root bore such a name, the record could no longer
        // follow it.
        if (unstorable_volume_name(inv, vol, path, target)) {
            result = 1;
            continue;
        }
        if (Status s = run_operation(vol, [&] { return vol.rename(path, target); }); !s.ok()) {
            report_path_failure(inv, path, s);
            result = 1;
            continue;
        }
        renamed = true;
    }
    // Any rename done may have moved or renamed the current directory or the
    // root (a new volume name), so the record follows even after a failure.
    if (renamed && remember_directory(inv, vol, state, *rec, "Can't get current HFS directory path",
                                      "Can't set current HFS directory") != 0)
        result = 1;
    return release(inv, std::move(vol), result);
}

}  // namespace quivane
