// Copy-in of AppleSingle files and AppleDouble pairs: the header is read
// and checked whole before anything is created on the volume, then the
// forks are copied entry by entry and the Finder information, dates and
// lock are set from their entries.
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/apple_attributes.h"
#include "convert/apple_files.h"
#include "convert/convert.h"
#include "convert/copy_steps.h"
#include "platform/host.h"
#include "platform/host_tree.h"
#include "platform/interrupt.h"
#include "util/codec.h"

namespace quivane {

namespace {

constexpr size_t COPY_CHUNK = 128 * 1024;

// A buffer of COPY_CHUNK bytes, left as it comes: zeroing it would cost a
// small file more than copying it.
std::unique_ptr<unsigned char[]> copy_buffer() {
    return std::make_unique_for_overwrite<unsigned char[]>(COPY_CHUNK);
}

// A header with more entries than this is taken for damage, not read.
constexpr uint16_t MAX_ENTRIES = 1024;

// Fixed codes when the file carries no Finder information, as for raw data.
constexpr unsigned char DEFAULT_CODES[8] = {'?', '?', '?', '?', 'U', 'N', 'I', 'X'};

// What one AppleSingle or AppleDouble header says, read in full.
struct AppleFile {
    AppleHeader header;
    unsigned char finder[APPLE_FINDER_INFO_SIZE] = {};
    bool has_finder = false;
    uint32_t dates[4] = {};  // File Dates Info, as stored
    bool has_dates = false;
    bool locked = false;
    std::string real_name;
};

// Reads n bytes at offset: success, or the failure with unreadable and the
// host's error number for a read error, with cut_short alone for a file that
// ends before (a short read sets no error number).
Status read_at(int fd, void* buf, size_t n, uint64_t offset, const char* unreadable,
               const char* cut_short) {
    long got = host_pread(fd, buf, n, static_cast<int64_t>(offset));
    if (got < 0) return host_failure(unreadable);
    if (got != static_cast<long>(n)) return own_failure(cut_short);
    return Status();
}

// The same with one message for both.
Status read_at(int fd, void* buf, size_t n, uint64_t offset, const char* message) {
    return read_at(fd, buf, n, offset, message, message);
}

// The most of a Finder Info entry read for the extended attributes behind
// the Finder information (macOS keeps them within 64 KiB).
constexpr uint32_t MAX_ATTRIBUTES_AREA = 1 << 20;

// Takes the dates and the lock from the extended attributes that carry
// them in a "._" file without entries of their own.
void take_attributes(const std::vector<AppleAttribute>& attributes, AppleFile* af) {
    for (const AppleAttribute& a : attributes) {
        const auto* v = reinterpret_cast<const unsigned char*>(a.value.data());
        if (a.name == APPLE_DATES_ATTRIBUTE && a.value.size() >= APPLE_DATES_SIZE &&
            !af->has_dates) {
            for (int i = 0; i < 4; i++) af->dates[i] = static_cast<uint32_t>(get_long(v + 4 * i));
            af->has_dates = true;
        } else if (a.name == APPLE_FILE_INFO_ATTRIBUTE && a.value.size() >= APPLE_FILE_INFO_SIZE &&
                   !af->header.find(APPLE_MACINTOSH_FILE_INFO)) {
            af->locked = get_long(v) & APPLE_FILE_LOCKED;
        }
    }
}

// Reads the extended attributes behind the Finder information of entry e:
// success, or a read's failure. A block that is damaged, or too large,
// holds only what the entries may also say and is passed over.
Status read_attributes(int fd, const AppleEntry& e, AppleFile* af) {
    if (e.length <= APPLE_FINDER_INFO_SIZE || e.length > MAX_ATTRIBUTES_AREA) return Status();
    std::string area(e.length - APPLE_FINDER_INFO_SIZE, '\0');
    if (Status s =
            read_at(fd, area.data(), area.size(), uint64_t{e.offset} + APPLE_FINDER_INFO_SIZE,
                    "error reading Finder info");
        !s.ok())
        return s;
    std::vector<AppleAttribute> attributes;
    if (apple_decode_attributes(e.offset, area, &attributes).ok()) take_attributes(attributes, af);
    return Status();
}

// Reads the small entries the conversions use: success, or the failure.
Status read_small_entries(int fd, AppleFile* af) {
    if (const AppleEntry* e = af->header.find(APPLE_FINDER_INFO)) {
        if (Status s = read_at(fd, af->finder, APPLE_FINDER_INFO_SIZE, e->offset,
                               "error reading Finder info");
            !s.ok())
            return s;
        af->has_finder = true;
    }
    if (const AppleEntry* e = af->header.find(APPLE_FILE_DATES_INFO)) {
        unsigned char b[APPLE_DATES_SIZE];
        if (Status s = read_at(fd, b, sizeof b, e->offset, "error reading file dates"); !s.ok())
            return s;
        for (int i = 0; i < 4; i++) af->dates[i] = static_cast<uint32_t>(get_long(b + 4 * i));
        af->has_dates = true;
    }
    if (const AppleEntry* e = af->header.find(APPLE_MACINTOSH_FILE_INFO)) {
        unsigned char b[APPLE_FILE_INFO_SIZE];
        if (Status s = read_at(fd, b, sizeof b, e->offset, "error reading file info"); !s.ok())
            return s;
        af->locked = get_long(b) & APPLE_FILE_LOCKED;
    }
    // After the entries: an entry of the file's own wins over an attribute.
    if (const AppleEntry* e = af->header.find(APPLE_FINDER_INFO)) {
        if (Status s = read_attributes(fd, *e, af); !s.ok()) return s;
    }
    if (const AppleEntry* e = af->header.find(APPLE_REAL_NAME)) {
        af->real_name.resize(e->length);
        if (Status s =
                read_at(fd, af->real_name.data(), e->length, e->offset, "error reading real name");
            !s.ok())
            return s;
        if (af->real_name.find('\0') != std::string::npos)
            return own_failure("invalid AppleSingle file (bad real name)");
    }
    return Status();
}

// Reads and checks the whole header of fd, which must carry magic: success,
// or the failure.
Status read_apple_file(int fd, uint32_t magic, AppleFile* af) {
    const char* not_this_kind =
        magic == APPLESINGLE_MAGIC ? "not an AppleSingle file" : "not an AppleDouble header file";
    HostStat st;
    if (host_fstat(fd, &st) != 0) return host_failure("error reading source file");
    unsigned char prefix[APPLE_HEADER_SIZE];
    if (Status s =
            read_at(fd, prefix, sizeof prefix, 0, "error reading source file", not_this_kind);
        !s.ok())
        return s;
    uint16_t count = 0;
    if (Status s = apple_decode_prefix(prefix, &af->header, &count); !s.ok()) return s;
    if (af->header.magic != magic) return own_failure(not_this_kind);
    if (count > MAX_ENTRIES) return own_failure("invalid AppleSingle file (too many entries)");
    std::vector<unsigned char> table(static_cast<size_t>(count) * APPLE_ENTRY_SIZE);
    if (!table.empty()) {
        if (Status s = read_at(fd, table.data(), table.size(), APPLE_HEADER_SIZE,
                               "error reading source file",
                               "invalid AppleSingle file (entry table cut short)");
            !s.ok())
            return s;
    }
    uint64_t size = st.size > 0 ? static_cast<uint64_t>(st.size) : 0;
    if (Status s = apple_decode_entries(table.data(), count, size, &af->header); !s.ok()) return s;
    return read_small_entries(fd, af);
}

// Writes n bytes to the current fork: success, or the failure.
Status write_piece(OpenFork& file, const unsigned char* buf, size_t n) {
    if (interrupted()) return own_failure("interrupted");
    if (Result<size_t> written = file.write(bytes_of(buf, n)); !written.ok())
        return written.status();
    return Status();
}

// Copies the entry's bytes into the current fork: success, or the failure.
Status copy_entry(int fd, const AppleEntry& e, OpenFork& file) {
    auto buf = copy_buffer();
    uint64_t at = e.offset;
    uint32_t remaining = e.length;
    while (remaining > 0) {
        size_t n = remaining < COPY_CHUNK ? remaining : COPY_CHUNK;
        if (Status s = read_at(fd, buf.get(), n, at, "error reading data"); !s.ok()) return s;
        if (Status s = write_piece(file, buf.get(), n); !s.ok()) return s;
        at += n;
        remaining -= static_cast<uint32_t>(n);
    }
    return Status();
}

// Copies the rest of fd into the current fork: success, or the failure.
Status copy_stream(int fd, OpenFork& file) {
    auto buf = copy_buffer();
    for (;;) {
        long n = host_read(fd, buf.get(), COPY_CHUNK);
        if (n < 0) return host_failure("error reading source file");
        if (n == 0) return Status();
        if (Status s = write_piece(file, buf.get(), static_cast<size_t>(n)); !s.ok()) return s;
    }
}

// Takes the 32 bytes of Finder information over into ent, the named fields
// decoded from them so that they do not write older values over them.
void apply_finder_info(Entry* ent, const unsigned char* fi) {
    static_assert(APPLE_FINDER_INFO_SIZE == std::tuple_size_v<FinderInfo>);
    memcpy(ent->finder_info.data(), fi, APPLE_FINDER_INFO_SIZE);
    if (ent->is_folder()) {
        ent->window.top = get_word(fi);
        ent->window.left = get_word(fi + 2);
        ent->window.bottom = get_word(fi + 4);
        ent->window.right = get_word(fi + 6);
    } else {
        ent->type = FourCC::of(std::string_view(reinterpret_cast<const char*>(fi), 4));
        ent->creator = FourCC::of(std::string_view(reinterpret_cast<const char*>(fi + 4), 4));
    }
    ent->finder_flags = static_cast<uint16_t>(get_word(fi + 8));
    ent->location.v = get_word(fi + 10);
    ent->location.h = get_word(fi + 12);
}

// Sets ent from the header: Finder information, creation and backup dates,
// the modification date (from mtime when given, else from the entry) and the
// lock.
void apply_apple_file(Entry* ent, const AppleFile& af, const time_t* mtime) {
    if (af.has_finder) apply_finder_info(ent, af.finder);
    if (af.has_dates) {
        ent->created = host_time_from_mac(mac_date_from_apple(af.dates[0]));
        ent->modified = host_time_from_mac(mac_date_from_apple(af.dates[1]));
        ent->backed_up = host_time_from_mac(mac_date_from_apple(af.dates[2]));
    } else if (mtime) {
        ent->created = *mtime;
    }
    if (mtime) ent->modified = *mtime;
    if (af.locked && !ent->is_folder()) ent->locked = true;
}

// Sets the open file's information from the header: success, or the failure.
Status set_info(OpenFork& file, const AppleFile& af, const time_t* mtime) {
    Result<Entry> ent = file.stat();
    if (!ent.ok()) return ent.status();
    apply_apple_file(&*ent, af, mtime);
    return file.set_attributes(*ent);
}

// The type and creator to create the file with.
struct Codes {
    FourCC type;
    FourCC creator;
};

Codes codes_of(const AppleFile& af) {
    const auto* src = reinterpret_cast<const char*>(af.has_finder ? af.finder : DEFAULT_CODES);
    return Codes{FourCC::of(std::string_view(src, 4)), FourCC::of(std::string_view(src + 4, 4))};
}

// The lengths of the new file's forks: the resource fork's entry, and the
// data fork's entry or, for an AppleDouble pair, data (known: data_known).
NewForks fork_lengths(const AppleFile& af, uint64_t data, bool data_known) {
    if (!data_known) return NewForks{};
    if (af.header.magic == APPLESINGLE_MAGIC) {
        const AppleEntry* e = af.header.find(APPLE_DATA_FORK);
        data = e ? e->length : 0;
    }
    const AppleEntry* r = af.header.find(APPLE_RESOURCE_FORK);
    return known_forks(data, r ? r->length : 0);
}

// A name from a header is one HFS name: ':' would make it a path.
std::string single_name(std::string name) {
    for (char& c : name)
        if (c == ':') c = '-';
    return name;
}

}  // namespace

std::string appledouble_header_path(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t at = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, at) + "._" + path.substr(at);
}

bool host_file_has_magic(const std::string& path, uint32_t magic) {
    int fd = host_open(path.c_str(), HOST_READ);
    if (fd < 0) return false;
    unsigned char b[8];
    HostStat st;
    bool ok = host_fstat(fd, &st) == 0 && st.is_regular && host_pread(fd, b, sizeof b, 0) == 8 &&
              apple_has_magic(b, sizeof b, magic);
    host_close(fd);
    return ok;
}

Status copyin_applesingle(char* path, VolumeRef vol, const HfsPlace& dest, CopyInNames* names) {
    std::string derived;
    Result<int> source = copyin_open_source(path, &derived, ".as");
    if (!source.ok()) return source.status();
    int fd = *source;
    AppleFile af;
    if (Status s = read_apple_file(fd, APPLESINGLE_MAGIC, &af); !s.ok()) {
        host_close(fd);
        return s;
    }
    std::string name = af.real_name.empty() ? derived : single_name(af.real_name);
    Codes codes = codes_of(af);
    Result<OpenFork> made = copyin_create_dest(vol, dest, name.c_str(), codes.type, codes.creator,
                                               fork_lengths(af, 0, true), names);
    if (!made.ok()) {
        host_close(fd);
        return made.status();
    }
    OpenFork file = std::move(*made);
    Status result;
    if (const AppleEntry* e = af.header.find(APPLE_DATA_FORK)) result = copy_entry(fd, *e, file);
    if (result.ok()) result = file.select(Fork::resource);
    if (const AppleEntry* e = af.header.find(APPLE_RESOURCE_FORK); e && result.ok())
        result = copy_entry(fd, *e, file);
    HostStat st;
    time_t mtime = host_fstat(fd, &st) == 0 ? st.mtime : 0;
    if (result.ok()) result = set_info(file, af, af.has_dates ? nullptr : &mtime);
    return copyin_finish(fd, std::move(file), result);
}

Status appledouble_copyin(VolumeRef vol, const std::string& data, const std::string& header,
                          const HfsPlace& dest, const char* name, CopyInNames* names) {
    AppleFile af;
    int hfd = -1;
    if (!header.empty()) {
        hfd = host_open(header.c_str(), HOST_READ);
        if (hfd < 0) return host_failure("error opening AppleDouble header file");
        if (Status s = read_apple_file(hfd, APPLEDOUBLE_MAGIC, &af); !s.ok()) {
            host_close(hfd);
            return s;
        }
    }
    int dfd = -1;
    HostStat st{};
    if (!data.empty()) {
        dfd = host_open(data.c_str(), HOST_READ);
        if (dfd < 0 || host_fstat(dfd, &st) != 0 || st.is_directory) {
            // A directory opens for reading but is no file to copy.
            Status failed = dfd >= 0 && st.is_directory
                                ? Status::failure("error opening source file", EISDIR)
                                : host_failure("error opening source file");
            if (dfd >= 0) host_close(dfd);
            if (hfd >= 0) host_close(hfd);
            return failed;
        }
    }
    Codes codes = codes_of(af);
    // A data file that is no regular one (a pipe) tells no length.
    bool data_known = dfd < 0 || st.is_regular;
    uint64_t data_length = dfd < 0 ? 0 : static_cast<uint64_t>(st.size);
    Result<OpenFork> made = copyin_create_dest(vol, dest, name, codes.type, codes.creator,
                                               fork_lengths(af, data_length, data_known), names);
    Status result = made.status();
    OpenFork file = made.ok() ? std::move(*made) : OpenFork();
    if (result.ok() && dfd >= 0) result = copy_stream(dfd, file);
    if (result.ok()) result = file.select(Fork::resource);
    if (const AppleEntry* e = af.header.find(APPLE_RESOURCE_FORK); e && result.ok())
        result = copy_entry(hfd, *e, file);
    if (result.ok()) result = set_info(file, af, dfd >= 0 ? &st.mtime : nullptr);
    if (hfd >= 0) host_close(hfd);
    if (dfd < 0) {
        if (file) {
            if (Status closed = std::move(file).close(); !closed.ok() && result.ok())
                result = closed;
        }
        return result;
    }
    if (!file) {
        host_close(dfd);
        return result;
    }
    return copyin_finish(dfd, std::move(file), result);
}

Status copyin_appledouble(char* path, VolumeRef vol, const HfsPlace& dest, CopyInNames* names) {
    if (strcmp(path, "-") == 0)
        return own_failure("AppleDouble cannot be read from standard input");
    std::string derived;
    Result<int> source = copyin_open_source(path, &derived, nullptr);
    std::string name;
    std::string data = path;  // with its backslashes turned into '/' by now
    std::string header = appledouble_header_path(data);
    HostNode node;
    if (source.ok()) {
        name = derived;
        host_close(*source);
    } else if (host_inspect(header, true, &node) == 0 && node.kind == HostKind::regular) {
        // Only the header is there: a file with an empty data fork.
        std::string with_header = header;
        Result<int> header_source = copyin_open_source(with_header.data(), &derived, nullptr);
        if (!header_source.ok()) return header_source.status();
        host_close(*header_source);
        name = derived.size() > 2 ? derived.substr(2) : std::string();  // past the "._"
        data.clear();
    } else {
        return source.status();
    }
    if (host_inspect(header, true, &node) != 0 || node.kind != HostKind::regular) header.clear();
    return appledouble_copyin(vol, data, header, dest, name.c_str(), names);
}

Status appledouble_read_folder(const std::string& header, Entry* ent, bool with_mddate,
                               bool* dated) {
    int fd = host_open(header.c_str(), HOST_READ);
    if (fd < 0) return host_failure("error opening AppleDouble header file");
    AppleFile af;
    Status result = read_apple_file(fd, APPLEDOUBLE_MAGIC, &af);
    host_close(fd);
    if (!result.ok()) return result;
    time_t mddate = ent->modified;
    *dated = af.has_dates;
    apply_apple_file(ent, af, nullptr);
    if (!with_mddate) ent->modified = mddate;
    return Status();
}

}  // namespace quivane
