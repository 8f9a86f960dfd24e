// Copy-in of AppleSingle files and AppleDouble pairs: the header is read
// and checked whole before anything is created on the volume, then the
// forks are copied entry by entry and the Finder information, dates and
// lock are set from their entries.
#include <cerrno>
#include <cstring>
#include <vector>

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

// A header with more entries than this is taken for damage, not read.
constexpr uint16_t MAX_ENTRIES = 1024;

// Fixed codes when the file carries no Finder information, as for raw data.
constexpr unsigned char DEFAULT_CODES[8] = {'?', '?', '?', '?', 'U', 'N', 'I', 'X'};

int fail(const char* message) {
    copyin_error = message;
    return -1;
}

int fail_library() {
    return fail(last_error_message);
}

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

// Reads n bytes at offset: 0, or -1 with copyin_error set.
int read_at(int fd, void* buf, size_t n, uint64_t offset, const char* message) {
    if (host_pread(fd, buf, n, static_cast<int64_t>(offset)) != static_cast<long>(n))
        return fail(message);
    return 0;
}

// Reads the small entries the conversions use: 0, or -1 with copyin_error.
int read_small_entries(int fd, AppleFile* af) {
    if (const AppleEntry* e = af->header.find(APPLE_FINDER_INFO)) {
        if (read_at(fd, af->finder, APPLE_FINDER_INFO_SIZE, e->offset,
                    "error reading Finder info") != 0)
            return -1;
        af->has_finder = true;
    }
    if (const AppleEntry* e = af->header.find(APPLE_FILE_DATES_INFO)) {
        unsigned char b[APPLE_DATES_SIZE];
        if (read_at(fd, b, sizeof b, e->offset, "error reading file dates") != 0) return -1;
        for (int i = 0; i < 4; i++) af->dates[i] = static_cast<uint32_t>(get_long(b + 4 * i));
        af->has_dates = true;
    }
    if (const AppleEntry* e = af->header.find(APPLE_MACINTOSH_FILE_INFO)) {
        unsigned char b[APPLE_FILE_INFO_SIZE];
        if (read_at(fd, b, sizeof b, e->offset, "error reading file info") != 0) return -1;
        af->locked = get_long(b) & APPLE_FILE_LOCKED;
    }
    if (const AppleEntry* e = af->header.find(APPLE_REAL_NAME)) {
        af->real_name.resize(e->length);
        if (read_at(fd, af->real_name.data(), e->length, e->offset, "error reading real name") != 0)
            return -1;
        if (af->real_name.find('\0') != std::string::npos)
            return fail("invalid AppleSingle file (bad real name)");
    }
    return 0;
}

// Reads and checks the whole header of fd, which must carry magic: 0, or
// -1 with copyin_error set.
int read_apple_file(int fd, uint32_t magic, AppleFile* af) {
    HostStat st;
    if (host_fstat(fd, &st) != 0) return fail("error reading source file");
    unsigned char prefix[APPLE_HEADER_SIZE];
    if (host_pread(fd, prefix, sizeof prefix, 0) != static_cast<long>(sizeof prefix))
        return fail(magic == APPLESINGLE_MAGIC ? "not an AppleSingle file"
                                               : "not an AppleDouble header file");
    uint16_t count = 0;
    if (const char* problem = apple_decode_prefix(prefix, &af->header, &count))
        return fail(problem);
    if (af->header.magic != magic)
        return fail(magic == APPLESINGLE_MAGIC ? "not an AppleSingle file"
                                               : "not an AppleDouble header file");
    if (count > MAX_ENTRIES) return fail("invalid AppleSingle file (too many entries)");
    std::vector<unsigned char> table(static_cast<size_t>(count) * APPLE_ENTRY_SIZE);
    if (!table.empty() && host_pread(fd, table.data(), table.size(), APPLE_HEADER_SIZE) !=
                              static_cast<long>(table.size()))
        return fail("invalid AppleSingle file (entry table cut short)");
    uint64_t size = st.size > 0 ? static_cast<uint64_t>(st.size) : 0;
    if (const char* problem = apple_decode_entries(table.data(), count, size, &af->header))
        return fail(problem);
    return read_small_entries(fd, af);
}

// Writes n bytes to the current fork: 0, or -1 with copyin_error set.
int write_piece(File* file, const unsigned char* buf, size_t n) {
    if (interrupted()) return fail("interrupted");
    if (vl_write(file, buf, n) != static_cast<long>(n)) return fail_library();
    return 0;
}

// Copies the entry's bytes into the current fork: 0, or -1 with copyin_error.
int copy_entry(int fd, const AppleEntry& e, File* file) {
    std::vector<unsigned char> buf(COPY_CHUNK);
    uint64_t at = e.offset;
    uint32_t remaining = e.length;
    while (remaining > 0) {
        size_t n = remaining < COPY_CHUNK ? remaining : COPY_CHUNK;
        if (read_at(fd, buf.data(), n, at, "error reading data") != 0) return -1;
        if (write_piece(file, buf.data(), n) != 0) return -1;
        at += n;
        remaining -= static_cast<uint32_t>(n);
    }
    return 0;
}

// Copies the rest of fd into the current fork: 0, or -1 with copyin_error.
int copy_stream(int fd, File* file) {
    std::vector<unsigned char> buf(COPY_CHUNK);
    for (;;) {
        long n = host_read(fd, buf.data(), buf.size());
        if (n < 0) return fail("error reading source file");
        if (n == 0) return 0;
        if (write_piece(file, buf.data(), static_cast<size_t>(n)) != 0) return -1;
    }
}

// Takes the 32 bytes of Finder information over into ent, the named fields
// decoded from them so that they do not write older values over them.
void apply_finder_info(DirEntry* ent, const unsigned char* fi) {
    memcpy(ent->finder_info, fi, APPLE_FINDER_INFO_SIZE);
    if (ent->flags & ENTRY_DIRECTORY) {
        ent->rect.top = get_word(fi);
        ent->rect.left = get_word(fi + 2);
        ent->rect.bottom = get_word(fi + 4);
        ent->rect.right = get_word(fi + 6);
        ent->fdflags = static_cast<uint16_t>(get_word(fi + 8));
        ent->fdlocation.v = get_word(fi + 10);
        ent->fdlocation.h = get_word(fi + 12);
    } else {
        memcpy(ent->type, fi, 4);
        memcpy(ent->creator, fi + 4, 4);
        ent->fdflags = static_cast<uint16_t>(get_word(fi + 8));
        ent->fdlocation.v = get_word(fi + 10);
        ent->fdlocation.h = get_word(fi + 12);
    }
}

// Sets ent from the header: Finder information, creation and backup dates,
// the modification date (from mtime when given, else from the entry) and the
// lock.
void apply_apple_file(DirEntry* ent, const AppleFile& af, const time_t* mtime) {
    if (af.has_finder) apply_finder_info(ent, af.finder);
    if (af.has_dates) {
        ent->crdate = host_time_from_mac(mac_date_from_apple(af.dates[0]));
        ent->mddate = host_time_from_mac(mac_date_from_apple(af.dates[1]));
        ent->bkdate = host_time_from_mac(mac_date_from_apple(af.dates[2]));
    } else if (mtime) {
        ent->crdate = *mtime;
    }
    if (mtime) ent->mddate = *mtime;
    if (af.locked && !(ent->flags & ENTRY_DIRECTORY)) ent->flags |= ENTRY_LOCKED;
}

int set_info(File* file, const AppleFile& af, const time_t* mtime) {
    DirEntry ent;
    if (vl_fstat(file, &ent) != 0) return fail_library();
    apply_apple_file(&ent, af, mtime);
    if (vl_fsetattr(file, &ent) != 0) return fail_library();
    return 0;
}

// The type and creator to create the file with, as vl_create takes them.
struct Codes {
    char type[5] = {};
    char creator[5] = {};
};

Codes codes_of(const AppleFile& af) {
    Codes c;
    const unsigned char* src = af.has_finder ? af.finder : DEFAULT_CODES;
    memcpy(c.type, src, 4);
    memcpy(c.creator, src + 4, 4);
    return c;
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

int copyin_applesingle(char* path, Volume* vol, const HfsPlace& dest, CopyInNames* names) {
    std::string derived;
    int fd = copyin_open_source(path, &derived, ".as");
    if (fd < 0) return -1;
    AppleFile af;
    if (read_apple_file(fd, APPLESINGLE_MAGIC, &af) != 0) {
        host_close(fd);
        return -1;
    }
    std::string name = af.real_name.empty() ? derived : single_name(af.real_name);
    Codes codes = codes_of(af);
    File* file = copyin_create_dest(vol, dest, name.c_str(), codes.type, codes.creator, names);
    if (!file) {
        host_close(fd);
        return -1;
    }
    int result = 0;
    if (const AppleEntry* e = af.header.find(APPLE_DATA_FORK)) result = copy_entry(fd, *e, file);
    if (result == 0 && vl_setfork(file, 1) != 0) result = fail_library();
    if (const AppleEntry* e = af.header.find(APPLE_RESOURCE_FORK); e && result == 0)
        result = copy_entry(fd, *e, file);
    HostStat st;
    time_t mtime = host_fstat(fd, &st) == 0 ? st.mtime : 0;
    if (result == 0) result = set_info(file, af, af.has_dates ? nullptr : &mtime);
    return copyin_finish(fd, file, result);
}

int appledouble_copyin(Volume* vol, const std::string& data, const std::string& header,
                       const HfsPlace& dest, const char* name, CopyInNames* names) {
    AppleFile af;
    int hfd = -1;
    if (!header.empty()) {
        hfd = host_open(header.c_str(), HOST_READ);
        if (hfd < 0) return fail("error opening AppleDouble header file");
        if (read_apple_file(hfd, APPLEDOUBLE_MAGIC, &af) != 0) {
            host_close(hfd);
            return -1;
        }
    }
    int dfd = -1;
    HostStat st{};
    if (!data.empty()) {
        dfd = host_open(data.c_str(), HOST_READ);
        if (dfd < 0 || host_fstat(dfd, &st) != 0 || st.is_directory) {
            if (dfd >= 0) host_close(dfd);
            if (hfd >= 0) host_close(hfd);
            if (dfd >= 0) errno = EISDIR;
            return fail("error opening source file");
        }
    }
    Codes codes = codes_of(af);
    File* file = copyin_create_dest(vol, dest, name, codes.type, codes.creator, names);
    int result = file ? 0 : -1;
    if (result == 0 && dfd >= 0) result = copy_stream(dfd, file);
    if (result == 0 && vl_setfork(file, 1) != 0) result = fail_library();
    if (const AppleEntry* e = af.header.find(APPLE_RESOURCE_FORK); e && result == 0)
        result = copy_entry(hfd, *e, file);
    if (result == 0) result = set_info(file, af, dfd >= 0 ? &st.mtime : nullptr);
    if (hfd >= 0) host_close(hfd);
    if (dfd < 0) {
        if (file && vl_close(file) != 0 && result == 0) result = fail_library();
        return result;
    }
    if (!file) {
        host_close(dfd);
        return -1;
    }
    return copyin_finish(dfd, file, result);
}

int copyin_appledouble(char* path, Volume* vol, const HfsPlace& dest, CopyInNames* names) {
    if (strcmp(path, "-") == 0) return fail("AppleDouble cannot be read from standard input");
    std::string derived;
    int fd = copyin_open_source(path, &derived, nullptr);
    std::string name;
    std::string data = path;  // with its backslashes turned into '/' by now
    std::string header = appledouble_header_path(data);
    HostNode node;
    if (fd >= 0) {
        name = derived;
        host_close(fd);
    } else if (host_inspect(header, true, &node) == 0 && node.kind == HostKind::regular) {
        // Only the header is there: a file with an empty data fork.
        std::string with_header = header;
        fd = copyin_open_source(with_header.data(), &derived, nullptr);
        if (fd < 0) return -1;
        host_close(fd);
        name = derived.size() > 2 ? derived.substr(2) : std::string();  // past the "._"
        data.clear();
    } else {
        return -1;
    }
    if (host_inspect(header, true, &node) != 0 || node.kind != HostKind::regular) header.clear();
    return appledouble_copyin(vol, data, header, dest, name.c_str(), names);
}

int appledouble_read_folder(const std::string& header, DirEntry* ent, bool with_mddate) {
    int fd = host_open(header.c_str(), HOST_READ);
    if (fd < 0) return fail("error opening AppleDouble header file");
    AppleFile af;
    int result = read_apple_file(fd, APPLEDOUBLE_MAGIC, &af);
    host_close(fd);
    if (result != 0) return -1;
    time_t mddate = ent->mddate;
    apply_apple_file(ent, af, nullptr);
    if (!with_mddate) ent->mddate = mddate;
    return 0;
}

}  // namespace quivane
