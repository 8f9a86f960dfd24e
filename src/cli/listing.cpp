// qls and qdir: options, operands, sorting and the breadth-first walk over
// directories. The output formats are in listing_formats.cpp.
#include "cli/listing.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cli/command_helpers.h"
#include "cli/commands.h"
#include "cli/glob.h"
#include "cli/program.h"
#include "hfs/format/volume_format.h"
#include "platform/host.h"
#include "platform/interrupt.h"

namespace quivane {

namespace {

constexpr const char* usage_arguments = "[options] [hfs-path ...]";

constexpr OptionHelp QLS_OPTIONS[] = {
    {"-1", "one entry per line"},
    {"-a", "also lists invisible entries"},
    {"-b", "shows unusual characters as backslash escapes"},
    {"-c", "sorts by creation date, newest first, and shows it with -l"},
    {"-d", "lists directory operands as entries, not their contents"},
    {"-f", "lists invisible entries too, sorted by name, not in the long format"},
    {"-i", "shows each entry's catalog id"},
    {"-l", "long format: flags, type, creator, fork sizes, date"},
    {"-m", "names separated by commas"},
    {"-q", "shows non-printable characters as '?'"},
    {"-r", "reverses the sort order"},
    {"-s", "shows each entry's size in kilobytes"},
    {"-t", "sorts by modification date, newest first"},
    {"-x", "columns across"},
    {"-w width", "line width for the column formats (default COLUMNS, else 80)"},
    {"-C", "columns down (the default on a terminal)"},
    {"-F", "appends ':' to directories and '*' to applications"},
    {"-N", "shows names unchanged: no escapes, no '?'"},
    {"-Q", "puts names in double quotes, with backslash escapes"},
    {"-R", "lists subdirectories too"},
    {"-S", "sorts by size, largest first"},
    {"-U", "sorts by name (the default)"},
    {nullptr, nullptr},
};

// Queue index of a directory's parent in the walk; operands have none.
constexpr uint32_t NO_PARENT = UINT32_MAX;

// A directory waiting in the queue: the entry to show, plus where it was
// found so that descending can be checked against its ancestors.
struct QueuedDir {
    ListEntry entry;
    uint32_t parent;
    uint32_t root;  // queue index of the operand it was found below
};

// The directories queued so far below each operand, as (operand, id) keys.
// In a valid catalog every directory lies below an operand once; a damaged
// one can file one directory in several places, and levels of such sharing
// would make the walk grow exponentially.
class SeenDirs {
   public:
    // Adds the directory id found below the operand at queue index root:
    // whether it was not there yet.
    bool add(uint32_t root, uint32_t cnid) {
        return keys_.insert((uint64_t{root} + 1) << 32 | cnid).second;
    }

   private:
    std::unordered_set<uint64_t> keys_;
};

bool stdout_is_terminal() {
    return host_is_terminal(1);
}

ListSettings default_settings(const Invocation& inv) {
    ListSettings s{};
    bool tty = stdout_is_terminal();
    s.format = tty ? FORMAT_COLUMNS : FORMAT_SINGLE;
    s.hide_control = tty;
    if (strcmp(inv.operation_name, "qdir") == 0) s.format = FORMAT_LONG;
    s.width = 80;
    if (const char* columns = getenv("COLUMNS")) s.width = atoi(columns);
    s.sort = SORT_NAME;
    s.charset = charset_in_force();
    return s;
}

// Applies one option letter; false for a letter getopt rejected.
bool apply_option(ListSettings* s, int opt, const char* arg) {
    // One row per option, as in the option table.
    // clang-format off
    switch (opt) {
    case '1': s->format = FORMAT_SINGLE; break;
    case 'C': s->format = FORMAT_COLUMNS; break;
    case 'x': s->format = FORMAT_ACROSS; break;
    case 'm': s->format = FORMAT_COMMAS; break;
    case 'l': s->format = FORMAT_LONG; break;
    case 't': s->sort = SORT_TIME; break;
    case 'c': s->sort = SORT_TIME; s->use_crdate = true; break;
    case 'S': s->sort = SORT_SIZE; break;
    case 'U': s->sort = SORT_NAME; break;
    case 'f':
        s->show_all = true;
        s->show_blocks = false;
        s->sort = SORT_NAME;
        if (s->format == FORMAT_LONG)
            s->format = stdout_is_terminal() ? FORMAT_COLUMNS : FORMAT_SINGLE;
        break;
    case 'a': s->show_all = true; break;
    case 'b': s->escape = true; s->hide_control = false; break;
    case 'q': s->hide_control = true; s->escape = false; break;
    case 'Q': s->quote = true; s->escape = true; s->hide_control = false; break;
    case 'N': s->escape = false; s->hide_control = false; break;
    case 'd': s->dir_as_entry = true; break;
    case 'i': s->show_id = true; break;
    case 'r': s->reverse = true; break;
    case 's': s->show_blocks = true; break;
    case 'F': s->indicators = true; break;
    case 'R': s->recursive = true; break;
    case 'w': s->width = atoi(arg); break;
    default: return false;
    }
    // clang-format on
    return true;
}

// Each byte as tolower folds it in the locale, asked once per listing: a
// call of tolower for every byte compared cost a listing more than the rest
// of its sort.
struct ByteFolding {
    std::array<int, 256> folded;
    ByteFolding() {
        for (int c = 0; c < 256; c++) folded[c] = tolower(c);
    }
    int operator()(char c) const { return folded[static_cast<unsigned char>(c)]; }
};

// strcasecmp's order over whole names, a NUL in one being a byte like any
// other: negative, 0 or positive.
int compare_folded(std::string_view a, std::string_view b, const ByteFolding& fold) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++) {
        int d = fold(a[i]) - fold(b[i]);
        if (d != 0) return d;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Sorts one group by the settings' key. Stable, so that entries the key
// cannot tell apart stay in the order they were read.
void sort_group(std::vector<ListEntry>& group, const ListSettings& s, const ByteFolding& fold) {
    auto date = [&s](const ListEntry& e) { return s.use_crdate ? e.ent.created : e.ent.modified; };
    // Negative, 0 or positive as a goes before, beside or after b; dates
    // and sizes newest and largest first.
    auto compare = [&](const ListEntry& a, const ListEntry& b) {
        switch (s.sort) {
            case SORT_TIME:
                return date(a) < date(b) ? 1 : date(a) > date(b) ? -1 : 0;
            case SORT_SIZE: {
                uint64_t sa = list_entry_size(a), sb = list_entry_size(b);
                return sa < sb ? 1 : sa > sb ? -1 : 0;
            }
            default:
                return compare_folded(list_entry_name(a), list_entry_name(b), fold);
        }
    };
    // The entries' numbers are sorted, not the entries: a stable sort of
    // the entries themselves would take a buffer of half their size, fresh
    // pages for each large directory.
    std::vector<uint32_t> order(group.size());
    std::iota(order.begin(), order.end(), 0u);
    auto before = [&](uint32_t a, uint32_t b) {
        int r = compare(group[a], group[b]);
        return s.reverse ? r > 0 : r < 0;
    };
    // A directory is read in the catalog's order, which is mostly the order
    // by name already: checking that costs one comparison per entry, where
    // the sort takes one per entry for each halving.
    if (std::is_sorted(order.begin(), order.end(), before)) return;
    std::stable_sort(order.begin(), order.end(), before);
    // Entry order[i] goes to place i: each cycle of the permutation moved
    // round once.
    for (uint32_t i = 0; i < order.size(); i++) {
        if (order[i] == i) continue;
        ListEntry held = std::move(group[i]);
        uint32_t at = i;
        while (order[at] != i) {
            uint32_t from = order[at];
            group[at] = std::move(group[from]);
            order[at] = at;
            at = from;
        }
        group[at] = std::move(held);
        order[at] = at;
    }
}

void report_no_memory(const Invocation& inv) {
    fprintf(stderr, "%s: not enough memory\n", inv.program_name);
}

// The display path of a subdirectory called name inside the directory shown
// as parent: ":" then parent when parent has no colon, ":" between the two
// unless parent already ends in one.
std::string child_path(const std::string& parent, std::string_view name) {
    std::string path;
    if (parent.find(':') == std::string::npos) path += ':';
    path += parent;
    if (parent.empty() || parent.back() != ':') path += ':';
    path += name;
    return path;
}

// Opens a queued directory: an operand by its path, a subdirectory found by
// the walk by its id (no path to resolve again, and right even for names
// that do not survive the trip through a path). The open directory, or the
// failure.
Result<DirListing> open_queued(VolumeRef vol, const QueuedDir& d) {
    if (d.parent == NO_PARENT) return vol.list(d.entry.path->c_str());
    return vol.list(d.entry.ent.id);
}

// Prints "<path>:" (the colon only when the path lacks one at its end).
void print_header(const std::string& path, const ListSettings& s) {
    // Names from the volume go through the same character rendering as the
    // entries, so that a hostile name cannot drive the terminal from a header.
    std::string text;
    render_text(text, path, s);
    printf("%s%s", text.c_str(), !text.empty() && text.back() == ':' ? "\n" : ":\n");
}

// One listing: the operands' group, then every queued directory, the queue
// growing as the walk goes.
class Listing {
   public:
    Listing(const Invocation& inv, VolumeRef vol, const ListSettings& s)
        : inv_(inv), vol_(vol), s_(s) {}

    // Lists the expanded operands (none: the current directory): 0 or 1.
    int run(const PathList& paths);

   private:
    int take_operands(const PathList& paths);
    bool is_ancestor(uint32_t index, uint32_t cnid) const;
    int read_directory(DirListing& dir, uint32_t index);
    void walk_queue();
    void sort_and_print() {
        sort_group(group_, s_, fold_);
        print_group(group_, s_);
    }

    const Invocation& inv_;
    VolumeRef vol_;
    const ListSettings& s_;
    const ByteFolding fold_;
    std::vector<ListEntry> group_;
    std::vector<QueuedDir> queue_;
    SeenDirs seen_;
    bool print_headers_ = false;
    bool separate_groups_ = false;
    bool failed_ = false;
};

// Examines each operand into the group or the queue: 0; 1 when an operand
// was missing (reported; the others are still listed); or -1 when the
// command must end without listing anything (the message is written).
int Listing::take_operands(const PathList& paths) {
    PathList current;
    if (paths.empty()) current.push_back(":");
    const PathList& operands = paths.empty() ? current : paths;
    int result = 0;
    for (size_t i = 0; i < operands.size(); i++) {
        const char* path = operands[i];
        Result<Entry> found = vol_.stat(path);
        if (!found.ok()) {
            const Status& s = found.status();
            report_path_failure(inv_, path, explained_path_failure(vol_, path, s));
            if (s.error() != ENOENT) return -1;
            result = 1;
            continue;
        }
        ListEntry e{std::make_unique<std::string>(path), ShownEntry(*found)};
        if (e.ent.is_folder() && !s_.dir_as_entry)
            queue_.push_back({std::move(e), NO_PARENT, static_cast<uint32_t>(queue_.size())});
        else
            group_.push_back(std::move(e));
    }
    return result;
}

// Whether the directory with this id already lies on the way from its
// operand down to the queue entry at index: a damaged catalog whose
// directories contain their own ancestors would otherwise never end.
bool Listing::is_ancestor(uint32_t index, uint32_t cnid) const {
    for (uint32_t i = index; i != NO_PARENT; i = queue_[i].parent)
        if (queue_[i].entry.ent.id == cnid) return true;
    return false;
}

// Reads the open directory at queue index into the group, queueing its
// subdirectories under recursion: 0, or -1 after the library's failure to
// read on (damage is not the end).
int Listing::read_directory(DirListing& dir, uint32_t index) {
    // Room for all at once, as the directory counts them: grown by
    // doubling, a large directory's group would be copied into fresh
    // pages several times.
    group_.reserve(group_.size() + queue_[index].entry.ent.valence);
    Entry ent;
    for (;;) {
        Result<bool> next = dir.next(ent);
        if (!next.ok()) {
            report_path_failure(inv_, queue_[index].entry.path->c_str(), next.status());
            return -1;
        }
        if (!*next) return 0;
        if ((ent.finder_flags & FINDER_INVISIBLE) && !s_.show_all) continue;
        group_.push_back({nullptr, ShownEntry(ent)});
        if (!s_.recursive || !ent.is_folder()) continue;
        if (is_ancestor(index, ent.id)) continue;
        const QueuedDir& parent = queue_[index];
        if (!seen_.add(parent.root, ent.id)) continue;
        QueuedDir sub{{std::make_unique<std::string>(child_path(*parent.entry.path, ent.name)),
                       ShownEntry(ent)},
                      index,
                      parent.root};
        queue_.push_back(std::move(sub));
    }
}

void Listing::walk_queue() {
    for (uint32_t i = 0; i < queue_.size() && !interrupted(); i++) {
        group_.clear();
        Result<DirListing> opened = open_queued(vol_, queue_[i]);
        if (!opened.ok()) {
            report_path_failure(inv_, queue_[i].entry.path->c_str(), opened.status());
            failed_ = true;
            continue;
        }
        int r = read_directory(*opened, i);
        opened->close();
        if (r < 0) {
            failed_ = true;
            return;
        }
        if (separate_groups_) putchar('\n');
        if (print_headers_) print_header(*queue_[i].entry.path, s_);
        sort_and_print();
        print_headers_ = separate_groups_ = true;
    }
}

int Listing::run(const PathList& paths) {
    int taken = take_operands(paths);
    if (taken < 0) return 1;
    // A missing operand fails the run, after the others are listed.
    failed_ = taken > 0;
    if (!group_.empty()) {
        sort_and_print();
        print_headers_ = separate_groups_ = true;
    } else if (queue_.size() > 1) {
        print_headers_ = true;
    }
    walk_queue();
    return failed_ ? 1 : 0;
}

// The listing itself, once the volume is mounted: 0 or 1.
int list_operands(const Invocation& inv, VolumeRef vol, int count, char** operands,
                  const ListSettings& s) {
    std::optional<PathList> paths = glob_paths(vol, count, operands);
    if (!paths) {
        report_glob_failure(inv, vol, count, operands);
        return 1;
    }
    try {
        return Listing(inv, vol, s).run(*paths);
    } catch (const std::bad_alloc&) {
        report_no_memory(inv);
        return 1;
    }
}

}  // namespace

int cmd_qls(const Invocation& inv, MountState& state, int argc, char** argv) {
    const char* what = strcmp(inv.operation_name, "qdir") == 0
                           ? "Lists HFS directories on the current volume in long format."
                           : "Lists HFS directories on the current volume.";
    if (print_operation_help(inv, argc, argv, {usage_arguments, what, QLS_OPTIONS})) return 0;
    ListSettings s = default_settings(inv);
    int opt;
    while ((opt = getopt(argc, argv, "+1abcdfilmqrstxw:CFNQRSU")) != -1) {
        if (!apply_option(&s, opt, optarg)) {
            report_usage(inv, usage_arguments);
            return 1;
        }
    }
    if (hfs_operands_from_host(inv, argc - optind, argv + optind) != 0) return 1;
    MountedVolume vol = mount_current_volume(inv, state.get(-1), MountAccess::read_only);
    if (!vol) return 1;
    int result = list_operands(inv, vol, argc - optind, argv + optind, s);
    if (Status released = std::move(vol).unmount(); !released.ok() && result == 0) {
        report_failure(inv, "Error closing HFS volume", released);
        result = 1;
    }
    fflush(stdout);
    return result;
}

}  // namespace quivane
