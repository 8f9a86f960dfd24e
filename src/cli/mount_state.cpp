// The mount-state file $HOME/hfs.cfg.
//
//   line 1      current index, signed decimal ("%d\n"); -1: none
//   each next   volume_name TAB created TAB source_path TAB partition TAB directory
//               [TAB "unicode"] LF ("%s\t%lu\t%s\t%d\t%s\n"): "unicode" for a
//               volume whose names are Unicode (HFS+)
//
// The partition is 1 for a medium without a partition map too; 0 there,
// as earlier versions wrote it, names the same volume.
//
// The reader is lenient: fields missing from a line take empty or zero
// values, a directory that is empty skips the line, numbers are read as the
// C library reads them, and whatever it reads is written back normalised.
// Lines are read whole, so a long source path survives the round trip; a
// line beyond MAX_LINE bytes is not something this program writes and is
// dropped, and reading stops after MAX_FILE bytes (hfs.cfg might be a link
// to an endless device). As in text mode, CR LF ends a line like LF.
#include "cli/mount_state.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "platform/host.h"

namespace quivane {

namespace {

constexpr size_t MAX_LINE = 1 << 20;
constexpr size_t MAX_FILE = 16 << 20;
constexpr size_t VOLUME_NAME_MAX = 27;
constexpr size_t UNICODE_VOLUME_NAME_MAX = 765;  // HFS+'s 255 characters as UTF-8

std::string volume_name_of(std::string_view name, bool unicode = false) {
    return std::string(name.substr(0, unicode ? UNICODE_VOLUME_NAME_MAX : VOLUME_NAME_MAX));
}

// The partition number a record keeps. A medium without a partition map is
// mounted whole under 0 and 1 alike (qformat names it 0, qmount 1), and 0
// finds no volume on a medium with a map: both are kept as 1, the number
// qmount takes by default, so that one volume has one record.
int32_t kept_partition(int32_t partition) {
    return partition < 1 ? 1 : partition;
}

// Whether two records name the same volume.
bool same_volume(const MountRecord& r, std::string_view source_path, int32_t partition) {
    return r.source_path == source_path && kept_partition(r.partition) == kept_partition(partition);
}

// A leading signed decimal, clamped to the 32-bit range; 0 when there is none.
int32_t parse_int(const char* text) {
    long long v = strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// One line of the file, read whole into line, without its newline: true,
// or false at the end of the file or on a failed read (failed set). At most
// budget bytes are read, and budget is lowered by them.
bool read_line(FILE* f, std::string& line, size_t& budget, bool& failed) {
    line.clear();
    bool any = false, too_long = false, newline = false;
    while (budget > 0) {
        int c = getc(f);
        if (c == EOF) break;
        --budget;
        any = true;
        if (c == '\n') {
            newline = true;
            break;
        }
        if (too_long) continue;
        if (line.size() + 1 >= MAX_LINE) {
            too_long = true;
            continue;
        }
        line += static_cast<char>(c);
    }
    if (!any) {
        failed = ferror(f) != 0;
        return false;
    }
    if (too_long) line.clear();
    if (newline && !line.empty() && line.back() == '\r')
        line.pop_back();  // text mode: CR LF is a newline
    return true;
}

// Cuts the field starting at pos at the next TAB (written over with a 0)
// or at the end of the line: the field, and whether a TAB ended it.
char* next_field(std::string& line, size_t& pos, bool& tab_ended) {
    char* field = line.data() + pos;
    size_t i = line.find('\t', pos);
    tab_ended = i != std::string::npos;
    if (!tab_ended) i = line.size();
    line[i] = 0;  // at size(), the terminator itself
    pos = tab_ended ? i + 1 : i;
    return field;
}

// Opens the file for update, creating it when it does not exist: the
// stream, or the failure.
Result<FILE*> open_state_file() {
    std::string name = state_file_path();
    if (name.empty()) return Status::failure(nullptr, ENOENT);
    FILE* f = fopen(name.c_str(), "r+");
    if (!f && errno == ENOENT) f = fopen(name.c_str(), "w+");
    if (!f) return Status::failure(nullptr, errno);
    return f;
}

// The state as the file must hold it.
std::string format_state(int32_t current, const std::vector<MountRecord>& records) {
    std::string text = std::to_string(current) + "\n";
    for (const MountRecord& r : records) {
        text += r.volume_name + "\t" + std::to_string(static_cast<unsigned long>(r.created)) +
                "\t" + r.source_path + "\t" + std::to_string(r.partition) + "\t" + r.directory +
                (r.names_utf8 ? "\tunicode\n" : "\n");
    }
    return text;
}

// Whether the file holds exactly text, read from its start.
bool file_holds(FILE* f, std::string_view text) {
    rewind(f);
    char buf[4096];
    size_t pos = 0;
    for (;;) {
        size_t got = fread(buf, 1, sizeof buf, f);
        if (got == 0) return !ferror(f) && pos == text.size();
        if (got > text.size() - pos || memcmp(buf, text.data() + pos, got) != 0) return false;
        pos += got;
    }
}

// Replaces the file's content with text: success, or the failure. A file
// that already holds it is left alone, so that runs which change nothing
// never leave it empty for a moment under a run started beside them (a
// pipeline).
Status rewrite_state_file(FILE* f, std::string_view text) {
    fflush(f);
    if (file_holds(f, text)) return {};
    rewind(f);
    if (host_truncate(fileno(f), 0) != 0) return Status::failure(nullptr, errno);
    if (fwrite(text.data(), 1, text.size(), f) != text.size() || fflush(f) != 0 || ferror(f))
        return Status::failure(nullptr, errno);
    return {};
}

}  // namespace

bool mount_text_storable(std::string_view text) {
    return text.find_first_of("\t\n\r") == std::string_view::npos;
}

void MountState::append(MountRecord record) {
    records_.push_back(std::move(record));
    held_records_ = true;
    dirty_ = true;
}

void MountState::forget_all() {
    records_.clear();
    current_ = -1;
    dirty_ = false;
    held_records_ = false;
}

// Parses one record line and appends it; a line whose directory is empty
// is skipped. Bytes after an embedded NUL in a field are dropped with it.
void MountState::parse_record_line(std::string& line) {
    MountRecord r;
    const char* source = "";
    size_t pos = 0;
    bool tab = false;
    // Up to four leading fields, each taken only when a TAB ends it.
    for (int field = 0; field < 4; field++) {
        size_t start = pos;
        char* text = next_field(line, pos, tab);
        if (!tab) {
            pos = start;
            break;
        }
        if (field == 0) r.volume_name = volume_name_of(text, true);
        if (field == 1) r.created = static_cast<uint32_t>(strtoull(text, nullptr, 0));
        if (field == 2) source = text;
        if (field == 3) r.partition = parse_int(text);
    }
    const char* dir = next_field(line, pos, tab);
    if (!*dir) return;
    r.source_path = source;
    r.directory = dir;
    if (tab) r.names_utf8 = strcmp(next_field(line, pos, tab), "unicode") == 0;
    r.volume_name = volume_name_of(r.volume_name, r.names_utf8);
    append(std::move(r));
}

// Earlier versions kept a volume on a medium without a partition map twice
// when qformat and qmount both recorded it, under 0 and 1: such records are
// merged into the first, which takes the later one's place and directory
// when that one is current. (A line without a medium names no volume.)
void MountState::merge_duplicates() {
    for (size_t i = 1; i < records_.size();) {
        const MountRecord& r = records_[i];
        size_t first = 0;
        while (first < i && !same_volume(records_[first], r.source_path, r.partition)) first++;
        if (first == i || r.source_path.empty()) {
            i++;
            continue;
        }
        auto index = static_cast<int32_t>(i);
        if (current_ == index) {
            records_[first] = std::move(records_[i]);
            current_ = static_cast<int32_t>(first);
        } else if (current_ > index) {
            current_--;
        }
        records_.erase(records_.begin() + index);
        dirty_ = true;
    }
}

Status MountState::load() {
    Result<FILE*> opened = open_state_file();
    if (!opened.ok()) return opened.status();
    file_.reset(*opened);
    Status loaded;
    int32_t candidate = -1;
    try {
        std::string line;
        size_t budget = MAX_FILE;
        bool failed = false;
        if (read_line(file_.get(), line, budget, failed)) candidate = parse_int(line.c_str());
        while (read_line(file_.get(), line, budget, failed)) parse_record_line(line);
        if (failed) loaded = Status::failure(nullptr, EIO);
    } catch (const std::bad_alloc&) {
        loaded = Status::failure(nullptr, ENOMEM);
    }
    current_ = candidate >= 0 && candidate < count() ? candidate : -1;
    if (loaded.ok()) merge_duplicates();
    if (!loaded.ok()) {
        forget_all();
        file_.reset();
    }
    return loaded;
}

Status MountState::save() {
    if (!file_) {
        forget_all();
        return {};
    }
    if (held_records_ && dirty_) {
        Status written;
        try {
            written = rewrite_state_file(file_.get(), format_state(current_, records_));
        } catch (const std::bad_alloc&) {
            written = Status::failure(nullptr, ENOMEM);
        }
        if (!written.ok()) {
            forget_all();
            file_.reset();
            return written;
        }
        dirty_ = false;
    }
    forget_all();
    if (fclose(file_.release()) != 0) return Status::failure(nullptr, errno);
    return {};
}

const MountRecord* MountState::get(int32_t index) const {
    if (index < 0) index = current_;
    if (index < 0 || index >= count()) return nullptr;
    return &records_[static_cast<size_t>(index)];
}

MountRecord* MountState::get(int32_t index) {
    return const_cast<MountRecord*>(std::as_const(*this).get(index));
}

Status MountState::set_current(int32_t index) {
    if (index < 0 || index >= count()) return Status::failure(nullptr, EINVAL);
    if (current_ != index) {
        current_ = index;
        dirty_ = true;
    }
    return {};
}

void MountState::clear_current() {
    if (current_ < 0) return;
    current_ = -1;
    dirty_ = true;
}

Status MountState::record_mount(std::string_view volume_name, uint32_t created,
                                std::string_view source_path, int32_t partition, bool names_utf8) {
    if (!mount_text_storable(volume_name) || !mount_text_storable(source_path) ||
        source_path.empty())
        return Status::failure(nullptr, EINVAL);
    try {
        for (size_t i = 0; i < records_.size(); i++) {
            MountRecord& r = records_[i];
            if (!same_volume(r, source_path, partition)) continue;
            r.volume_name = volume_name_of(volume_name, names_utf8);
            r.created = created;
            r.partition = kept_partition(partition);
            r.names_utf8 = names_utf8;
            r.directory.assign(1, ':');  // not = ":": GCC 12 at -O3 warns of a false overlap
            current_ = static_cast<int32_t>(i);
            dirty_ = true;
            return {};
        }
        append({volume_name_of(volume_name, names_utf8), created, std::string(source_path),
                kept_partition(partition), ":", names_utf8});
    } catch (const std::bad_alloc&) {
        return Status::failure(nullptr, ENOMEM);
    }
    current_ = count() - 1;
    return {};
}

Status MountState::forget(int32_t index) {
    if (index < 0) index = current_;
    if (index < 0 || index >= count()) return Status::failure(nullptr, EINVAL);
    records_.erase(records_.begin() + index);
    if (current_ > index)
        current_--;
    else if (current_ == index)
        current_ = -1;
    dirty_ = true;
    return {};
}

Status MountState::set_directory(MountRecord& record, std::string_view path) {
    if (!mount_text_storable(path)) return Status::failure(nullptr, EINVAL);
    size_t colon = path.find(':');
    try {
        record.directory = colon == std::string_view::npos ? ":" : std::string(path.substr(colon));
        record.volume_name = volume_name_of(path.substr(0, colon), record.names_utf8);
    } catch (const std::bad_alloc&) {
        return Status::failure(nullptr, ENOMEM);
    }
    dirty_ = true;
    return {};
}

namespace {

// The home directory of the account uid in /etc/passwd
// (name:password:uid:gid:gecos:home:shell), or "". Read here rather than
// through getpwuid, which a statically linked program could only call with
// the C library's shared modules of the very version it was linked with.
std::string passwd_home(uid_t uid) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen("/etc/passwd", "r"), fclose);
    if (!f) return {};
    std::string line;
    size_t budget = MAX_FILE;
    bool failed = false;
    const std::string wanted = std::to_string(uid);
    while (read_line(f.get(), line, budget, failed)) {
        std::vector<std::string> fields;
        size_t at = 0;
        for (size_t colon; (colon = line.find(':', at)) != std::string::npos; at = colon + 1)
            fields.push_back(line.substr(at, colon - at));
        fields.push_back(line.substr(at));
        if (fields.size() >= 6 && fields[2] == wanted && !fields[5].empty()) return fields[5];
    }
    return {};
}

}  // namespace

std::string home_directory() {
    const char* home = getenv("HOME");
    if (home && *home) return home;
    // Without HOME the account's own home directory, never the root of the
    // file system.
    return passwd_home(getuid());
}

std::string state_file_path() {
    std::string home = home_directory();
    return home.empty() ? home : home + "/hfs.cfg";
}

}  // namespace quivane
