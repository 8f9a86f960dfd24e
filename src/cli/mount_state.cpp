// The mount-state file $HOME/hfs.cfg.
//
//   line 1      current index, signed decimal ("%d\n"); -1: none
//   each next   volume_name TAB created TAB source_path TAB partition TAB directory LF
//               ("%s\t%lu\t%s\t%d\t%s\n")
//
// The reader is lenient: fields missing from a line take empty or zero
// values, a directory that is empty skips the line, numbers are read as the
// C library reads them, and whatever it reads is written back normalised.
// Lines are read whole, so a long source path survives the round trip; a
// line beyond MAX_LINE bytes is not something this program writes and is
// dropped, and reading stops after MAX_FILE bytes (hfs.cfg might be a link
// to an endless device). As in text mode, CR LF ends a line like LF.
#include "cli/mount_state.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/host.h"

MountState mount_state = {nullptr, nullptr, 0, 0, -1, false};

namespace {

constexpr int32_t CAPACITY_STEP = 8;
constexpr size_t MAX_LINE = 1 << 20;
constexpr size_t MAX_FILE = 16 << 20;
constexpr size_t VOLUME_NAME_MAX = sizeof(MountRecord::volume_name) - 1;

// A malloc'd, terminated copy of len bytes of text, or null.
char* copy_text(const char* text, size_t len) {
    auto* s = static_cast<char*>(malloc(len + 1));
    if (!s) return nullptr;
    memcpy(s, text, len);
    s[len] = 0;
    return s;
}

void set_volume_name(MountRecord* r, const char* name, size_t len) {
    if (len > VOLUME_NAME_MAX) len = VOLUME_NAME_MAX;
    memcpy(r->volume_name, name, len);
    r->volume_name[len] = 0;
}

void free_record(MountRecord* r) {
    free(r->source_path);
    free(r->directory);
    r->source_path = nullptr;
    r->directory = nullptr;
}

// A leading signed decimal, clamped to the 32-bit range; 0 when there is none.
int32_t parse_int(const char* text) {
    long long v = strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// One line of the file, read whole into *buf (grown as needed), without its
// newline: the length, or -1 at the end of the file or on failure
// (errno ENOMEM for a failed allocation, 0 at the end). At most *budget
// bytes are read, and *budget is lowered by them.
long read_line(FILE* f, char** buf, size_t* cap, size_t* budget) {
    if (!*buf) {
        *buf = static_cast<char*>(malloc(512));
        if (!*buf) {
            errno = ENOMEM;
            return -1;
        }
        *cap = 512;
    }
    size_t len = 0;
    bool any = false, too_long = false, newline = false;
    errno = 0;
    while (*budget > 0) {
        int c = getc(f);
        if (c == EOF) break;
        --*budget;
        any = true;
        if (c == '\n') {
            newline = true;
            break;
        }
        if (too_long) continue;
        if (len + 1 >= *cap) {
            if (*cap >= MAX_LINE) {
                too_long = true;
                continue;
            }
            auto* p = static_cast<char*>(realloc(*buf, *cap * 2));
            if (!p) {
                errno = ENOMEM;
                return -1;
            }
            *buf = p;
            *cap *= 2;
        }
        (*buf)[len++] = static_cast<char>(c);
    }
    if (!any) {
        if (ferror(f)) errno = EIO;
        return -1;
    }
    if (too_long) len = 0;
    if (newline && len > 0 && (*buf)[len - 1] == '\r') len--;  // text mode: CR LF is a newline
    (*buf)[len] = 0;
    return static_cast<long>(len);
}

// Cuts the field starting at *pos at the next TAB (written over with a 0)
// or at the end of the line: the field, and whether a TAB ended it.
char* next_field(char* line, size_t len, size_t* pos, bool* tab_ended) {
    char* field = line + *pos;
    size_t i = *pos;
    while (i < len && line[i] != '\t') i++;
    *tab_ended = i < len;
    line[i] = 0;
    *pos = *tab_ended ? i + 1 : i;
    return field;
}

// Parses one record line (terminated at line[len]) and appends it: 0, or -1
// (ENOMEM). A line whose directory is empty is skipped. Bytes after an
// embedded NUL in a field are dropped with it.
int parse_record_line(char* line, size_t len) {
    MountRecord r = {};
    const char* source = "";
    size_t pos = 0;
    bool tab = false;
    // Up to four leading fields, each taken only when a TAB ends it.
    for (int field = 0; field < 4; field++) {
        size_t start = pos;
        char* text = next_field(line, len, &pos, &tab);
        if (!tab) {
            pos = start;
            break;
        }
        if (field == 0) set_volume_name(&r, text, strlen(text));
        if (field == 1) r.created = static_cast<uint32_t>(strtoull(text, nullptr, 0));
        if (field == 2) source = text;
        if (field == 3) r.partition = parse_int(text);
    }
    const char* dir = next_field(line, len, &pos, &tab);
    if (!*dir) return 0;
    r.source_path = copy_text(source, strlen(source));
    r.directory = copy_text(dir, strlen(dir));
    if (!r.source_path || !r.directory || append_mount_record(&r) != 0) {
        free_record(&r);
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

// Opens the file for update, creating it when it does not exist: the
// stream, or null with errno.
FILE* open_state_file() {
    std::string name = state_file_path();
    if (name.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    FILE* f = fopen(name.c_str(), "r+");
    if (!f && errno == ENOENT) f = fopen(name.c_str(), "w+");
    return f;
}

void free_records() {
    for (int32_t i = 0; i < mount_state.count; i++) free_record(&mount_state.records[i]);
    free(mount_state.records);
    mount_state.records = nullptr;
    mount_state.count = 0;
    mount_state.capacity = 0;
    mount_state.current = -1;
    mount_state.dirty = false;
}

// The state as the file must hold it, in a malloc'd block: the text (its
// length in *len), or null (ENOMEM).
char* format_state(size_t* len) {
    const MountState& st = mount_state;
    size_t total = 16;
    for (int32_t i = 0; i < st.count; i++) {
        const MountRecord& r = st.records[i];
        total += strlen(r.volume_name) + strlen(r.source_path) + strlen(r.directory) + 40;
    }
    auto* text = static_cast<char*>(malloc(total));
    if (!text) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t n = static_cast<size_t>(snprintf(text, total, "%d\n", st.current));
    for (int32_t i = 0; i < st.count; i++) {
        const MountRecord& r = st.records[i];
        n += static_cast<size_t>(snprintf(text + n, total - n, "%s\t%lu\t%s\t%d\t%s\n",
                                          r.volume_name, static_cast<unsigned long>(r.created),
                                          r.source_path, r.partition, r.directory));
    }
    *len = n;
    return text;
}

// Whether the file holds exactly text[0..len), read from its start.
bool file_holds(FILE* f, const char* text, size_t len) {
    rewind(f);
    char buf[4096];
    size_t pos = 0;
    for (;;) {
        size_t got = fread(buf, 1, sizeof buf, f);
        if (got == 0) return !ferror(f) && pos == len;
        if (got > len - pos || memcmp(buf, text + pos, got) != 0) return false;
        pos += got;
    }
}

// Replaces the file's content with text: 0, or -1 with errno. A file that
// already holds it is left alone, so that runs which change nothing never
// leave it empty for a moment under a run started beside them (a pipeline).
int rewrite_state_file(FILE* f, const char* text, size_t len) {
    fflush(f);
    if (file_holds(f, text, len)) return 0;
    rewind(f);
    if (host_truncate(fileno(f), 0) != 0) return -1;
    if (fwrite(text, 1, len, f) != len || fflush(f) != 0 || ferror(f)) return -1;
    return 0;
}

}  // namespace

bool mount_text_storable(const char* text) {
    return strpbrk(text, "\t\n\r") == nullptr;
}

int append_mount_record(const MountRecord* record) {
    MountState& st = mount_state;
    if (st.count == st.capacity) {
        if (st.capacity > INT32_MAX - CAPACITY_STEP) {
            errno = ENOMEM;
            return -1;
        }
        int32_t grown = st.capacity + CAPACITY_STEP;
        auto* p = static_cast<MountRecord*>(
            realloc(st.records, sizeof(MountRecord) * static_cast<size_t>(grown)));
        if (!p) {
            errno = ENOMEM;
            return -1;
        }
        st.records = p;
        st.capacity = grown;
    }
    st.records[st.count++] = *record;
    st.dirty = true;
    return 0;
}

int load_mount_state() {
    MountState& st = mount_state;
    st.file = open_state_file();
    if (!st.file) return -1;
    char* line = nullptr;
    size_t cap = 0, budget = MAX_FILE;
    long len = read_line(st.file, &line, &cap, &budget);
    int32_t candidate = len >= 0 ? parse_int(line) : -1;
    int rc = 0;
    while (rc == 0 && (len = read_line(st.file, &line, &cap, &budget)) >= 0)
        rc = parse_record_line(line, static_cast<size_t>(len));
    if (rc == 0 && errno != 0) rc = -1;  // the file ended in a read or allocation failure
    free(line);
    st.current = candidate >= 0 && candidate < st.count ? candidate : -1;
    if (rc != 0) {
        int err = errno;
        free_records();
        fclose(st.file);
        st.file = nullptr;
        errno = err;
    }
    return rc;
}

int save_mount_state() {
    MountState& st = mount_state;
    if (!st.file) {
        free_records();
        return 0;
    }
    int rc = 0;
    if (st.records && st.dirty) {
        size_t len = 0;
        char* text = format_state(&len);
        if (!text || rewrite_state_file(st.file, text, len) != 0) {
            int err = errno;
            free(text);
            free_records();
            fclose(st.file);
            st.file = nullptr;
            errno = err;
            return -1;
        }
        free(text);
        st.dirty = false;
    }
    int err = errno;
    free_records();
    if (fclose(st.file) != 0 && rc == 0) {
        rc = -1;
        err = errno;
    }
    st.file = nullptr;
    if (rc != 0) errno = err;
    return rc;
}

MountRecord* get_mount(int32_t index) {
    const MountState& st = mount_state;
    if (index < 0) index = st.current;
    if (index < 0 || index >= st.count) return nullptr;
    return &st.records[index];
}

int set_current_mount(int32_t index) {
    MountState& st = mount_state;
    if (index < 0 || index >= st.count) {
        errno = EINVAL;
        return -1;
    }
    if (st.current != index) {
        st.current = index;
        st.dirty = true;
    }
    return 0;
}

int record_mount(const char* volume_name, uint32_t created, const char* source_path,
                 int32_t partition) {
    MountState& st = mount_state;
    if (!mount_text_storable(volume_name) || !mount_text_storable(source_path) || !*source_path) {
        errno = EINVAL;
        return -1;
    }
    for (int32_t i = 0; i < st.count; i++) {
        MountRecord& r = st.records[i];
        if (r.partition != partition || strcmp(r.source_path, source_path) != 0) continue;
        char* root = copy_text(":", 1);
        if (!root) {
            errno = ENOMEM;
            return -1;
        }
        set_volume_name(&r, volume_name, strlen(volume_name));
        r.created = created;
        free(r.directory);
        r.directory = root;
        st.current = i;
        st.dirty = true;
        return 0;
    }
    MountRecord r = {};
    set_volume_name(&r, volume_name, strlen(volume_name));
    r.created = created;
    r.partition = partition;
    r.source_path = copy_text(source_path, strlen(source_path));
    r.directory = copy_text(":", 1);
    if (!r.source_path || !r.directory || append_mount_record(&r) != 0) {
        free_record(&r);
        errno = ENOMEM;
        return -1;
    }
    st.current = st.count - 1;
    return 0;
}

int forget_mount(int32_t index) {
    MountState& st = mount_state;
    if (index < 0) index = st.current;
    if (index < 0 || index >= st.count) {
        errno = EINVAL;
        return -1;
    }
    free_record(&st.records[index]);
    memmove(&st.records[index], &st.records[index + 1],
            sizeof(MountRecord) * static_cast<size_t>(st.count - index - 1));
    st.count--;
    if (st.current > index)
        st.current--;
    else if (st.current == index)
        st.current = -1;
    st.dirty = true;
    return 0;
}

int set_mount_directory(MountRecord* record, const char* path) {
    if (!mount_text_storable(path)) {
        errno = EINVAL;
        return -1;
    }
    const char* colon = strchr(path, ':');
    size_t name_len = colon ? static_cast<size_t>(colon - path) : strlen(path);
    char* dir = colon ? copy_text(colon, strlen(colon)) : copy_text(":", 1);
    if (!dir) {
        errno = ENOMEM;
        return -1;
    }
    set_volume_name(record, path, name_len);
    free(record->directory);
    record->directory = dir;
    mount_state.dirty = true;
    return 0;
}

std::string state_file_path() {
    const char* home = getenv("HOME");
    // Without HOME the account's own home directory, never the root of the
    // file system.
    if (!home || !*home) {
        const passwd* pw = getpwuid(getuid());
        home = pw && pw->pw_dir && *pw->pw_dir ? pw->pw_dir : nullptr;
    }
    return home ? std::string(home) + "/hfs.cfg" : std::string();
}
