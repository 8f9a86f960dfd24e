// The volume commands: qmount introduces a medium, qformat writes a new
// volume and introduces it, qvol shows the known volumes or switches the
// current one, qumount forgets one. Each mounts a medium at most for the
// length of its own run; what lasts is the mount state.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cli/command_helpers.h"
#include "cli/commands.h"
#include "cli/mount_state.h"
#include "hfs/format/volume_format.h"
#include "platform/charset.h"
#include "platform/host.h"

namespace quivane {

namespace {

constexpr const char* QMOUNT_ARGS = "source-path [partition-no] | -l source-path ...";
constexpr const char* QFORMAT_ARGS =
    "[-l label] [-s size] [-d | -p count [-D image]] device-path [partition-no]";
constexpr const char* QVOL_ARGS = "[volume-name-or-path]";
// What qformat is asked to make.
struct FormatRequest {
    const char* label = "Untitled";
    int label_arg = 0;    // index of -l's value in argv; 0: none
    uint64_t blocks = 0;  // -s, in 512-byte blocks; 0: not given
    bool diskcopy = false;
    int partitions = 0;             // -p
    const char* drivers = nullptr;  // -D: the device image whose drivers are copied
};

// A size in 512-byte blocks: a number of blocks, or of K, M or G bytes that
// come to whole blocks: true, or false.
bool parse_size(const char* text, uint64_t* blocks) {
    char* end = nullptr;
    errno = 0;
    unsigned long long n = strtoull(text, &end, 10);
    if (errno != 0 || end == text || *text == '-' || n == 0) return false;
    int shift = 0;
    switch (*end) {
        case '\0':
            break;
        case 'k':
        case 'K':
            shift = 10;
            break;
        case 'm':
        case 'M':
            shift = 20;
            break;
        case 'g':
        case 'G':
            shift = 30;
            break;
        default:
            return false;
    }
    if (*end && end[1] != '\0') return false;
    if (shift == 0) {
        *blocks = n;
        return n <= UINT32_MAX;
    }
    if (n > (uint64_t{UINT32_MAX} * BLOCK_SIZE) >> shift) return false;
    uint64_t bytes = uint64_t{n} << shift;
    *blocks = bytes / BLOCK_SIZE;
    return bytes % BLOCK_SIZE == 0 && *blocks <= UINT32_MAX;
}

// Reads the options before the operands; a lone option letter with nothing
// after it is an operand: true, or false after a message.
bool parse_format_options(const Invocation& inv, int argc, char** argv, int* first,
                          FormatRequest* req) {
    int i = 1;
    while (i + 1 < argc) {
        const char* opt = argv[i];
        if (strcmp(opt, "-d") == 0) {
            req->diskcopy = true;
            i += 1;
            continue;
        }
        if (strcmp(opt, "-l") != 0 && strcmp(opt, "-s") != 0 && strcmp(opt, "-p") != 0 &&
            strcmp(opt, "-D") != 0)
            break;
        const char* value = argv[i + 1];
        if (opt[1] == 'l') {
            req->label = value;
            req->label_arg = i + 1;
        } else if (opt[1] == 's' && !parse_size(value, &req->blocks)) {
            report_message(inv, "bad size \"%s\": give 512-byte blocks, or a number with K, M or G",
                           value);
            return false;
        } else if (opt[1] == 'p' && (req->partitions = atoi(value)) < 1) {
            report_message(inv, "bad partition count \"%s\"", value);
            return false;
        } else if (opt[1] == 'D') {
            req->drivers = value;
        }
        i += 2;
    }
    if (req->drivers && req->partitions == 0) {
        report_message(inv, "-D copies drivers into a new partition map: give -p as well");
        return false;
    }
    if (req->diskcopy && req->partitions > 0) {
        report_message(inv, "-d makes a floppy image, which has no partition map: give -d or -p");
        return false;
    }
    *first = i;
    return true;
}

// Whether the device image named for its drivers has a driver partition to
// copy; says why not. Checked before the medium is touched.
bool drivers_usable(const Invocation& inv, const char* image) {
    Result<MediumPartitions> map = list_partitions(image);
    if (!map.ok()) {
        report_failure(inv, image, map.status());
        return false;
    }
    for (const PartitionInfo& p : map->partitions)
        if (p.driver) return true;
    report_message(inv,
                   "%s: holds no driver partition to copy (Apple_Driver*, Apple_FWDriver, "
                   "Apple_Patches)",
                   image);
    return false;
}

// Makes the image file the request asks for.
Status make_image(const Invocation& inv, const char* path, const FormatRequest& req) {
    if (req.diskcopy) return make_diskcopy(path, req.blocks ? req.blocks : 2880, req.label);
    if (req.blocks) {
        if (Status s = size_image(path, req.blocks); !s.ok()) return s;
    }
    return req.partitions > 0 ? inv.session.make_partition_map(path, req.partitions, req.drivers)
                              : Status{};
}

// Formats the partition asked for, or with -p every partition made.
Status format_partitions(const Invocation& inv, const char* path, int partition,
                         const FormatRequest& req) {
    if (req.partitions == 0) return inv.session.format(path, partition, req.label);
    for (int p = 1; p <= req.partitions; ++p) {
        if (Status s = inv.session.format(path, p, req.label); !s.ok()) return s;
    }
    return {};
}

constexpr OptionHelp QFORMAT_OPTIONS[] = {
    {"-l label", "names the new volume (default Untitled)"},
    {"-s size",
     "creates the image file, or extends it, to size: 512-byte blocks, or a number with K, M or G "
     "(800K, 1440K, 20M, 2G); without it the file keeps its size"},
    {"-d", "writes a new DiskCopy 4.2 floppy image (-s 800K or 1440K, default 1440K)"},
    {"-p count",
     "makes a device image: a driver descriptor, an Apple partition map, room for drivers and "
     "count Apple_HFS partitions of equal size, each formatted; partition-no (default 1) is made "
     "current"},
    {"-D image",
     "with -p, copies the driver partitions and driver descriptor entries of the device image "
     "into the new map, so that a Mac starts from it"},
    {nullptr, nullptr},
};

// Whether the source path can be kept in the mount state; says why not.
bool path_storable(const Invocation& inv, const char* path) {
    if (mount_text_storable(path)) return true;
    report_message(inv, "a source path containing a TAB or newline cannot be recorded");
    return false;
}

// Whether the volume name can be kept in the mount state; says why not.
bool name_storable(const Invocation& inv, const char* path, const char* name) {
    if (mount_text_storable(name)) return true;
    report_message(inv, "%s: a volume name containing a TAB or newline cannot be recorded",
                   shown(path).c_str());
    return false;
}

// The medium's path as the state file keeps it: absolute, so that the record
// still works from another working directory and two spellings of one path
// share a record. As typed when the host cannot resolve it.
std::string recorded_path(const char* path) {
    std::string absolute = host_absolute_path(path);
    return absolute.empty() ? path : absolute;
}

// Shows the freshly mounted volume, records it as current and releases it:
// the exit status.
int record_and_release(const Invocation& inv, MountState& state, MountedVolume vol,
                       const char* path, int partition) {
    int result = 0;
    const std::string source = recorded_path(path);
    Result<VolumeInfo> info = vol.info();
    if (!info.ok()) {
        report_failure(inv, path, info.status());
        result = 1;
    } else {
        const char* name = info->name.c_str();
        if (!name_storable(inv, path, name) || !path_storable(inv, source.c_str())) {
            result = 1;
        } else {
            set_unicode_names(info->names_utf8);
            print_volume_info(*info);
            if (Status recorded = state.record_mount(name, static_cast<uint32_t>(info->created),
                                                     source, partition, info->names_utf8);
                !recorded.ok()) {
                fflush(stdout);
                report_system_failure("Failed to record mount", recorded);
                result = 1;
            }
        }
    }
    if (Status s = std::move(vol).unmount(); !s.ok() && result == 0) {
        report_failure(inv, "Error closing HFS volume", s);
        result = 1;
    }
    return result;
}

// Tells what the medium's image container had to say of it (a stale
// DiskCopy 4.2 checksum), if anything, in one line.
void report_medium_note(const Invocation& inv, const char* path, const VolumeInfo& info) {
    if (!info.medium_note.empty()) report_message(inv, "%s: %s", path, info.medium_note.c_str());
}

// path made absolute from the working directory without the host's help,
// for a medium that is gone: "." and ".." components are resolved as
// written; "" when the working directory is unknown.
std::string lexically_absolute(const char* path) {
    std::string joined;
    if (!*path || path[strlen(path) - 1] == '/') return {};  // a directory, never a medium
    if (path[0] != '/') {
        std::vector<char> cwd(PATH_MAX + 1);
        if (!host_getcwd(cwd.data(), cwd.size())) return {};
        joined = cwd.data();
    }
    joined += '/';
    joined += path;
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= joined.size()) {
        size_t end = std::min(joined.find('/', at), joined.size());
        std::string part = joined.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        at = end + 1;
    }
    std::string out;
    for (const std::string& part : parts) out += "/" + part;
    return out.empty() ? "/" : out;
}

// Whether the recorded path ends in the components of the relative path
// arg ("a.img" and "sub/a.img" end "/x/sub/a.img").
bool ends_in_components(const std::string& recorded, std::string_view arg) {
    if (arg.empty() || arg[0] == '/' || recorded.size() <= arg.size()) return false;
    size_t at = recorded.size() - arg.size();
    return recorded.compare(at, arg.size(), arg) == 0 && recorded[at - 1] == '/';
}

// The indexes of the records arg names: those whose source path is arg (as
// typed, or made absolute by the host or, for a medium that is gone, as
// written); else those whose volume name is arg in any ASCII case; else
// those whose source path ends in the relative path arg, so that a medium
// recorded in another directory is named as it was typed there.
std::vector<int32_t> matching_records(const MountState& state, const char* arg) {
    errno = 0;
    std::string absolute = host_absolute_path(arg);
    if (absolute.empty() && errno == ENOENT) absolute = lexically_absolute(arg);
    std::vector<int32_t> by_path, by_name, by_end;
    // arg may be a host path or a volume name typed in the host's characters.
    Converted name = hfs_name_from_host(arg);
    for (int32_t i = 0; i < state.count(); i++) {
        const MountRecord* r = state.get(i);
        if (r->source_path == arg || (!absolute.empty() && absolute == r->source_path))
            by_path.push_back(i);
        else if (name.ok() && strcasecmp(r->volume_name.c_str(), name.text.c_str()) == 0)
            by_name.push_back(i);
        else if (ends_in_components(r->source_path, arg))
            by_end.push_back(i);
    }
    return !by_path.empty() ? by_path : !by_name.empty() ? by_name : by_end;
}

// "PATH" or "PATH partition N" of a record.
std::string medium_of(const MountRecord& r) {
    std::string text = shown(r.source_path.c_str());
    if (r.partition > 1) text += " partition " + std::to_string(r.partition);
    return text;
}

// The index of the one record arg names, or -1 after a message: none, or
// several (two volumes of one name, two partitions of one medium), which
// are named rather than one of them picked.
int find_record(const Invocation& inv, const MountState& state, const char* arg) {
    std::vector<int32_t> found = matching_records(state, arg);
    if (found.empty()) {
        report_message(inv, "Unknown volume \"%s\"", shown(arg).c_str());
        return -1;
    }
    if (found.size() == 1) return found[0];
    std::string which;
    for (int32_t i : found) {
        const MountRecord* r = state.get(i);
        which += (which.empty() ? "" : ", ") + std::string("\"") +
                 shown(host_display(r->volume_name).c_str()) + "\" on " + medium_of(*r);
    }
    report_message(inv,
                   "\"%s\" names %zu known volumes: %s; name the medium, or qmount it with its "
                   "partition",
                   shown(arg).c_str(), found.size(), which.c_str());
    return -1;
}

// "Current volume is mounted from PATH", with its partition on a medium with
// a partition map; info is null when the volume could not be mounted.
void print_current_medium(const MountRecord& rec, const VolumeInfo* info) {
    int partition = info ? info->partition : rec.partition > 1 ? rec.partition : 0;
    printf("Current volume is mounted from %s", rec.source_path.c_str());
    if (partition > 0) printf(", partition %d", partition);
    printf("\n");
}

// Mounts the current record again and shows it: 0, or 1 (reported).
int show_current(const Invocation& inv, const MountRecord* rec, bool report_release) {
    MountedVolume vol = mount_current_volume(inv, rec, MountAccess::read_write_wanted);
    if (!vol) {
        print_current_medium(*rec, nullptr);
        return 1;
    }
    Result<VolumeInfo> info = vol.info();
    print_current_medium(*rec, info.ok() ? &*info : nullptr);
    if (info.ok()) {
        print_volume_info(*info);
        fflush(stdout);
        report_medium_note(inv, rec->source_path.c_str(), *info);
    }
    if (Status s = std::move(vol).unmount(); !s.ok() && report_release) {
        report_failure(inv, "Error closing HFS volume", s);
        return 1;
    }
    return 0;
}

// Lists the known volumes other than current, their paths, partitions and
// names each in a column of its own.
void list_other_volumes(const MountState& state, const MountRecord* current) {
    // A path's column counts characters: a UTF-8 path's continuation bytes
    // take no room of their own.
    auto columns = [](const std::string& text) {
        return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
            return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        }));
    };
    size_t width = 0;
    bool partitions = false;
    for (const MountRecord& r : state.records()) {
        if (&r == current) continue;
        width = std::max(width, columns(r.source_path));
        partitions = partitions || r.partition > 1;
    }
    bool header = false;
    for (const MountRecord& r : state.records()) {
        if (&r == current) continue;
        if (!header) printf("%s volumes:\n", current ? "\nOther known" : "Known");
        header = true;
        std::string name = host_display(r.volume_name);
        std::string partition = r.partition > 1 ? std::to_string(r.partition) : "";
        const std::string pad(width - columns(r.source_path), ' ');
        printf("  %s%s  %*s%s%s\n", r.source_path.c_str(), pad.c_str(), partitions ? 3 : 0,
               partition.c_str(), partitions ? "  " : "", name.c_str());
    }
}

// Shows the current volume and lists the other known ones: 0, also when the
// current volume could not be mounted again (that is reported).
int list_volumes(const Invocation& inv, const MountState& state) {
    const MountRecord* current = state.get(-1);
    if (current) show_current(inv, current, false);
    list_other_volumes(state, current);
    if (!current && state.count() == 0)
        printf("No known volumes; use `qmount' to introduce new volumes\n");
    return 0;
}

// Makes the record that arg names current and shows it: 0, or 1 (reported).
int switch_volume(const Invocation& inv, MountState& state, const char* arg) {
    int index = find_record(inv, state, arg);
    if (index < 0) return 1;
    const MountRecord* rec = state.get(index);
    static_cast<void>(state.set_current(index));  // found above, so in range
    return show_current(inv, rec, true);
}

constexpr OptionHelp QMOUNT_OPTIONS[] = {
    {"-l",
     "lists the driver descriptor and partition map of a device image (types, names, blocks, the "
     "partition-no of each Apple_HFS partition) instead of mounting it"},
    {nullptr, nullptr},
};

// Prints the partition map of the medium at path: 0, or 1 (reported).
int list_partition_map(const Invocation& inv, const char* path) {
    Result<MediumPartitions> map = list_partitions(path);
    if (!map.ok()) {
        report_failure(inv, path, map.status());
        return 1;
    }
    printf("Device blocks of %u bytes", map->device_block_size);
    if (map->device_blocks) printf(", %u of them", map->device_blocks);
    printf("; %zu driver%s\n", map->drivers.size(), map->drivers.size() == 1 ? "" : "s");
    for (const DriverInfo& d : map->drivers)
        printf("  driver at block %u, %u blocks, type %u\n", d.block, d.blocks, d.type);
    if (map->map_block_size != map->device_block_size)
        printf("Map blocks of %u bytes\n", map->map_block_size);
    printf("%3s %-24s %-24s %10s %10s  %s\n", "#", "type", "name", "start", "blocks",
           "partition-no");
    int n = 0;
    for (const PartitionInfo& p : map->partitions) {
        printf("%3d %-24s %-24s %10u %10u", ++n, host_display(p.type).c_str(),
               host_display(p.name).c_str(), p.start, p.blocks);
        if (p.hfs_partition) printf("  %d", p.hfs_partition);
        printf("\n");
    }
    return 0;
}

// qmount -l: prints the partition map of each medium named, each under its
// name when there are several: 0, or 1 when one could not be read
// (reported).
int list_partition_maps(const Invocation& inv, int argc, char** argv) {
    if (argc == 2) {
        report_usage(inv, QMOUNT_ARGS);
        return 1;
    }
    int result = 0;
    for (int i = 2; i < argc; ++i) {
        if (argc > 3) printf("%s%s:\n", i > 2 ? "\n" : "", argv[i]);
        if (list_partition_map(inv, argv[i]) != 0) result = 1;
    }
    return result;
}

// A qmount or qvol that fails leaves no volume current, so that the
// commands after it in a script refuse instead of changing the volume that
// was current before: status, with the state changed so when it is not 0.
int leave_none_current_on_failure(MountState& state, int status) {
    if (status != 0) state.clear_current();
    return status;
}

int qmount(const Invocation& inv, MountState& state, int argc, char** argv) {
    if (print_operation_help(
            inv, argc, argv,
            {QMOUNT_ARGS,
             "Introduces the HFS volume on a medium or image file and makes it current.",
             QMOUNT_OPTIONS}))
        return 0;
    if (argc < 2 || argc > 3) {
        report_usage(inv, QMOUNT_ARGS);
        return 1;
    }
    const char* path = argv[1];
    int partition = argc == 3 ? atoi(argv[2]) : 1;
    if (!path_storable(inv, path)) return 1;
    Result<MountedVolume> mounted =
        inv.session.mount(path, partition, MountAccess::read_write_wanted);
    if (!mounted.ok()) {
        report_failure(inv, path, mounted.status());
        return 1;
    }
    if (const char* why = mounted->readonly_reason()) report_message(inv, "%s: %s", path, why);
    if (Result<VolumeInfo> info = mounted->info(); info.ok()) report_medium_note(inv, path, *info);
    return record_and_release(inv, state, std::move(*mounted), path, partition);
}

}  // namespace

int cmd_qformat(const Invocation& inv, MountState& state, int argc, char** argv) {
    if (print_operation_help(
            inv, argc, argv,
            {QFORMAT_ARGS, "Writes a new, empty HFS volume onto a medium and makes it current.",
             QFORMAT_OPTIONS}))
        return 0;
    FormatRequest req;
    int first = 1;
    if (!parse_format_options(inv, argc, argv, &first, &req)) return 1;
    int operands = argc - first;
    if (operands < 1 || operands > 2) {
        report_usage(inv, QFORMAT_ARGS);
        return 1;
    }
    const char* path = argv[first];
    int partition = operands == 2 ? atoi(argv[first + 1]) : req.partitions > 0 ? 1 : 0;
    if (req.diskcopy && operands == 2) {
        report_message(inv, "%s: a DiskCopy 4.2 floppy image has no partitions", path);
        return 1;
    }
    if (req.partitions > 0 && (partition < 1 || partition > req.partitions)) {
        report_message(inv, "%s: partition %d is not one of the %d made", path, partition,
                       req.partitions);
        return 1;
    }
    if (req.label_arg > 0) {
        if (hfs_operands_from_host(inv, 1, argv + req.label_arg) != 0) return 1;
        req.label = argv[req.label_arg];
    }
    // Refused before the medium is written: a volume we could not record
    // would be formatted for nothing.
    if (!path_storable(inv, path) || !name_storable(inv, path, req.label)) return 1;
    if (req.drivers && !drivers_usable(inv, req.drivers)) return 1;
    Status made = make_image(inv, path, req);
    if (made.ok()) made = format_partitions(inv, path, partition, req);
    if (!made.ok()) {
        report_failure(inv, path, made);
        return 1;
    }
    Result<MountedVolume> mounted =
        inv.session.mount(path, partition, MountAccess::read_write_wanted);
    if (!mounted.ok()) {
        report_failure(inv, path, mounted.status());
        return 1;
    }
    return record_and_release(inv, state, std::move(*mounted), path, partition);
}

int cmd_qmount(const Invocation& inv, MountState& state, int argc, char** argv) {
    // A listing leaves the state as it is, whatever it finds.
    if (argc >= 2 && strcmp(argv[1], "-l") == 0) return list_partition_maps(inv, argc, argv);
    return leave_none_current_on_failure(state, qmount(inv, state, argc, argv));
}

int cmd_qvol(const Invocation& inv, MountState& state, int argc, char** argv) {
    if (print_operation_help(
            inv, argc, argv,
            {QVOL_ARGS, "Shows the known HFS volumes, or makes the named one current.", nullptr}))
        return 0;
    if (argc > 2) {
        report_usage(inv, QVOL_ARGS);
        return 1;
    }
    return argc == 2 ? leave_none_current_on_failure(state, switch_volume(inv, state, argv[1]))
                     : list_volumes(inv, state);
}

int cmd_qumount(const Invocation& inv, MountState& state, int argc, char** argv) {
    if (print_operation_help(
            inv, argc, argv,
            {QVOL_ARGS, "Forgets a known HFS volume, by default the current one.", nullptr}))
        return 0;
    if (argc > 2) {
        report_usage(inv, QVOL_ARGS);
        return 1;
    }
    if (argc == 1) {
        if (!state.forget(-1).ok()) {
            report_message(inv, "No volume is current");
            return 1;
        }
        return 0;
    }
    int index = find_record(inv, state, argv[1]);
    if (index < 0) return 1;
    static_cast<void>(state.forget(index));  // found above, so in range
    return 0;
}

}  // namespace quivane
