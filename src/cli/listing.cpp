// qls and qdir: options, operands, sorting and the breadth-first walk over
// directories. The output formats are in listing_formats.cpp.
#include "cli/listing.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/commands.h"
#include "cli/command_helpers.h"
#include "cli/containers.h"
#include "cli/glob.h"
#include "platform/interrupt.h"
#include "cli/program.h"
#include "platform/host.h"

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
constexpr uint16_t FINDER_INVISIBLE = 0x4000;

// Queue index of a directory's parent in the walk; operands have none.
constexpr uint32_t NO_PARENT = UINT32_MAX;

// A directory waiting in the queue: the entry to show, plus where it was
// found so that descending can be checked against its ancestors.
struct QueuedDir {
    ListEntry entry;
    uint32_t parent;
    uint32_t root;  // queue index of the operand it was found below
};

// The directories queued so far below each operand, as (operand, id) keys in
// an open-addressing table. In a valid catalog every directory lies below an
// operand once; a damaged one can file one directory in several places, and
// levels of such sharing would make the walk grow exponentially.
struct SeenDirs {
    uint64_t* slots = nullptr;  // 0 marks a free slot
    uint32_t capacity = 0;      // a power of two
    uint32_t used = 0;
};

uint32_t seen_slot(const SeenDirs* set, uint64_t key) {
    uint32_t i = static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (set->capacity - 1);
    while (set->slots[i] != 0 && set->slots[i] != key) i = (i + 1) & (set->capacity - 1);
    return i;
}

// Adds the directory id found below the operand at queue index root: 1 when
// it was not there yet, 0 when it was, -1 when memory runs out.
int seen_add(SeenDirs* set, uint32_t root, uint32_t cnid) {
    const uint64_t key = (uint64_t{root} + 1) << 32 | cnid;
    if (set->used + 1 > set->capacity / 2) {
        if (set->capacity > UINT32_MAX / 4) return -1;
        SeenDirs grown;
        grown.capacity = set->capacity ? set->capacity * 2 : 64;
        grown.slots = static_cast<uint64_t*>(calloc(grown.capacity, sizeof(uint64_t)));
        if (!grown.slots) return -1;
        for (uint32_t i = 0; i < set->capacity; i++)
            if (set->slots[i] != 0) grown.slots[seen_slot(&grown, set->slots[i])] = set->slots[i];
        grown.used = set->used;
        free(set->slots);
        *set = grown;
    }
    uint32_t i = seen_slot(set, key);
    if (set->slots[i] == key) return 0;
    set->slots[i] = key;
    set->used++;
    return 1;
}

bool stdout_is_terminal() {
    return host_is_terminal(1);
}

ListSettings default_settings() {
    ListSettings s{};
    bool tty = stdout_is_terminal();
    s.format = tty ? FORMAT_COLUMNS : FORMAT_SINGLE;
    s.hide_control = tty;
    if (strcmp(operation_name, "qdir") == 0) s.format = FORMAT_LONG;
    s.width = 80;
    if (const char* columns = getenv("COLUMNS")) s.width = atoi(columns);
    s.sort = SORT_NAME;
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

// The settings the comparisons read; qsort passes no context.
const ListSettings* sort_settings;

int sign_of(long long d) {
    return d < 0 ? -1 : d > 0;
}
int signed_result(int r) {
    return sort_settings->reverse ? -r : r;
}

int compare_name(const void* a, const void* b) {
    return signed_result(sign_of(strcasecmp(list_entry_name(static_cast<const ListEntry*>(a)),
                                            list_entry_name(static_cast<const ListEntry*>(b)))));
}

time_t sort_date(const void* e) {
    const DirEntry& d = static_cast<const ListEntry*>(e)->ent;
    return sort_settings->use_crdate ? d.crdate : d.mddate;
}

// Newest first.
int compare_time(const void* a, const void* b) {
    time_t ta = sort_date(a), tb = sort_date(b);
    return signed_result(ta < tb ? 1 : ta > tb ? -1 : 0);
}

// Largest first.
int compare_size(const void* a, const void* b) {
    uint64_t sa = list_entry_size(static_cast<const ListEntry*>(a));
    uint64_t sb = list_entry_size(static_cast<const ListEntry*>(b));
    return signed_result(sa < sb ? 1 : sa > sb ? -1 : 0);
}

using Comparison = int (*)(const void*, const void*);

// Indexed by SortKey.
constexpr Comparison comparisons[] = {compare_name, compare_time, compare_size};

// Sorts and prints one group: 0, or -1 when printing ran out of memory.
int sort_and_print(DynArray* group, const ListSettings* s) {
    sort_settings = s;
    dynarray_sort(group, comparisons[s->sort]);
    return print_group(group, s);
}

void release_entry(ListEntry* e) {
    if (e->release) e->release(e->path);
    e->path = nullptr;
    e->release = nullptr;
}

void release_group(DynArray* group) {
    auto* e = static_cast<ListEntry*>(dynarray_data(group));
    for (uint32_t i = 0, n = dynarray_count(group); i < n; i++) release_entry(&e[i]);
    dynarray_truncate(group, 0);
}

void release_queue(DynArray* queue) {
    auto* q = static_cast<QueuedDir*>(dynarray_data(queue));
    for (uint32_t i = 0, n = dynarray_count(queue); i < n; i++) release_entry(&q[i].entry);
    dynarray_truncate(queue, 0);
}

void free_path(void* p) {
    free(p);
}

void report_no_memory() {
    fprintf(stderr, "%s: not enough memory\n", program_name);
}

// The display path of a subdirectory called name inside the directory shown
// as parent: ":" then parent when parent has no colon, ":" between the two
// unless parent already ends in one. Allocated, or null.
char* child_path(const char* parent, const char* name) {
    size_t plen = strlen(parent), nlen = strlen(name);
    bool lead = strchr(parent, ':') == nullptr;
    bool sep = plen == 0 || parent[plen - 1] != ':';
    char* p = static_cast<char*>(malloc(lead + plen + sep + nlen + 1));
    if (!p) return nullptr;
    char* w = p;
    if (lead) *w++ = ':';
    memcpy(w, parent, plen);
    w += plen;
    if (sep) *w++ = ':';
    memcpy(w, name, nlen + 1);
    return p;
}

// Whether the directory with this id already lies on the way from its
// operand down to the queue entry at index: a damaged catalog whose
// directories contain their own ancestors would otherwise never end.
bool is_ancestor(const DynArray* queue, uint32_t index, uint32_t cnid) {
    auto* q = static_cast<const QueuedDir*>(dynarray_data(queue));
    for (uint32_t i = index; i != NO_PARENT; i = q[i].parent)
        if (q[i].entry.ent.cnid == cnid) return true;
    return false;
}

// Opens the queued directory at index: an operand by its path, a
// subdirectory found by the walk by its id (no path to resolve again, and
// right even for names that do not survive the trip through a path). The
// open directory, or null with the library's error state.
Dir* open_queued(Volume* vol, const QueuedDir* d) {
    if (d->parent == NO_PARENT) return vl_opendir(vol, d->entry.path);
    return vl_opendir_id(vol, d->entry.ent.cnid);
}

// Reads the open directory at queue index into the group, queueing its
// subdirectories under recursion: 0, or -1 after a message ("not enough
// memory", or the library's failure to read on: damage is not the end).
int read_directory(Dir* dir, DynArray* group, DynArray* queue, uint32_t index,
                   const ListSettings* s, SeenDirs* seen) {
    ListEntry item{};
    while (vl_readdir(dir, &item.ent) == 0) {
        if ((item.ent.fdflags & FINDER_INVISIBLE) && !s->show_all) continue;
        if (!dynarray_append(group, &item)) {
            report_no_memory();
            return -1;
        }
        if (!s->recursive || !(item.ent.flags & ENTRY_DIRECTORY)) continue;
        if (is_ancestor(queue, index, item.ent.cnid)) continue;
        const QueuedDir& parent = static_cast<QueuedDir*>(dynarray_data(queue))[index];
        int fresh = seen_add(seen, parent.root, item.ent.cnid);
        if (fresh < 0) {
            report_no_memory();
            return -1;
        }
        if (fresh == 0) continue;
        QueuedDir sub{{child_path(parent.entry.path, item.ent.name), item.ent, free_path}, index,
                      parent.root};
        if (!sub.entry.path || !dynarray_append(queue, &sub)) {
            free(sub.entry.path);
            report_no_memory();
            return -1;
        }
    }
    if (errno == ENOENT) return 0;
    report_path_error(static_cast<QueuedDir*>(dynarray_data(queue))[index].entry.path);
    return -1;
}

// Prints "<path>:" (the colon only when the path lacks one at its end):
// 0, or -1 when memory runs out.
int print_header(const char* path, const ListSettings* s) {
    DynString text;
    dynstr_init(&text);
    // Names from the volume go through the same character rendering as the
    // entries, so that a hostile name cannot drive the terminal from a header.
    int r = render_text(&text, path, s);
    if (r == 0) {
        const char* shown = dynstr_data(&text);
        size_t n = strlen(shown);
        printf("%s%s", shown, n > 0 && shown[n - 1] == ':' ? "\n" : ":\n");
    }
    dynstr_free(&text);
    return r;
}

struct Walk {
    bool print_headers = false;
    bool separate_groups = false;
    bool failed = false;
    SeenDirs seen;
};

// Lists every queued directory, the queue growing as it goes.
void walk_queue(Volume* vol, DynArray* group, DynArray* queue, const ListSettings* s, Walk* w) {
    for (uint32_t i = 0; i < dynarray_count(queue) && !interrupted(); i++) {
        release_group(group);
        const QueuedDir* d = static_cast<QueuedDir*>(dynarray_data(queue)) + i;
        Dir* dir = open_queued(vol, d);
        if (!dir) {
            report_path_error(d->entry.path);
            w->failed = true;
            continue;
        }
        int r = read_directory(dir, group, queue, i, s, &w->seen);
        vl_closedir(dir);
        if (r < 0) {
            w->failed = true;
            return;
        }
        d = static_cast<QueuedDir*>(dynarray_data(queue)) + i;
        if (w->separate_groups) putchar('\n');
        if (w->print_headers && print_header(d->entry.path, s) < 0) {
            report_no_memory();
            w->failed = true;
            return;
        }
        if (sort_and_print(group, s) < 0) w->failed = true;
        w->print_headers = w->separate_groups = true;
    }
}

// Examines each operand into the group or the queue: 0; 1 when an operand
// was missing (reported; the others are still listed); or -1 when the
// command must end without listing anything (the message is written).
int take_operands(Volume* vol, char** paths, int count, DynArray* group, DynArray* queue,
                  const ListSettings* s) {
    static char current[] = ":";
    char* self[] = {current};
    if (count == 0) {
        paths = self;
        count = 1;
    }
    int result = 0;
    for (int i = 0; i < count; i++) {
        ListEntry e{paths[i], {}, nullptr};
        if (vl_stat(vol, paths[i], &e.ent) < 0) {
            int err = errno;
            report_path_error(paths[i]);
            if (err != ENOENT) return -1;
            result = 1;
            continue;
        }
        bool queued = (e.ent.flags & ENTRY_DIRECTORY) && !s->dir_as_entry;
        QueuedDir d{e, NO_PARENT, static_cast<uint32_t>(dynarray_count(queue))};
        if (!(queued ? dynarray_append(queue, &d) : dynarray_append(group, &e))) {
            report_no_memory();
            return -1;
        }
    }
    return result;
}

// The listing itself, once the volume is mounted: 0 or 1.
int list_operands(Volume* vol, int count, char** operands, const ListSettings* s) {
    int npaths = 0;
    char** paths = glob_paths(vol, count, operands, &npaths);
    if (!paths) {
        fprintf(stderr, "%s: globbing error\n", program_name);
        return 1;
    }
    DynArray* group = dynarray_new(sizeof(ListEntry));
    DynArray* queue = dynarray_new(sizeof(QueuedDir));
    Walk w;
    if (!group || !queue) {
        report_no_memory();
        w.failed = true;
    } else if (int taken = take_operands(vol, paths, npaths, group, queue, s); taken < 0) {
        w.failed = true;
    } else {
        // A missing operand fails the run, after the others are listed.
        w.failed = taken > 0;
        if (dynarray_count(group) > 0) {
            if (sort_and_print(group, s) < 0) w.failed = true;
            w.print_headers = w.separate_groups = true;
        } else if (dynarray_count(queue) > 1) {
            w.print_headers = true;
        }
        walk_queue(vol, group, queue, s, &w);
    }
    if (group) {
        release_group(group);
        dynarray_free(group);
    }
    if (queue) {
        release_queue(queue);
        dynarray_free(queue);
    }
    free(w.seen.slots);
    free(paths);
    return w.failed ? 1 : 0;
}

}  // namespace

int cmd_qls(int argc, char** argv) {
    const char* what = strcmp(operation_name, "qdir") == 0
                           ? "Lists HFS directories on the current volume in long format."
                           : "Lists HFS directories on the current volume.";
    if (print_operation_help(argc, argv, {usage_arguments, what, QLS_OPTIONS})) return 0;
    ListSettings s = default_settings();
    int opt;
    while ((opt = getopt(argc, argv, "+1abcdfilmqrstxw:CFNQRSU")) != -1) {
        if (!apply_option(&s, opt, optarg)) {
            report_usage(usage_arguments);
            return 1;
        }
    }
    if (hfs_operands_from_host(argc - optind, argv + optind) != 0) return 1;
    Volume* vol = mount_current_volume(get_mount(-1), MOUNT_READONLY);
    if (!vol) return 1;
    int result = list_operands(vol, argc - optind, argv + optind, &s);
    if (vl_umount(vol) < 0 && result == 0) {
        report_error("Error closing HFS volume");
        result = 1;
    }
    fflush(stdout);
    return result;
}
