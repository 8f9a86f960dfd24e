// Copy-out to AppleSingle files and AppleDouble pairs. The entries are laid
// out from the catalog's fork lengths before any fork is read, so a fork
// that reads back shorter than its length fails the copy instead of leaving
// a header that lies. The host files take the HFS modification date as
// their modification time.
//
// AppleSingle: Real Name, File Dates Info, Finder Info, Macintosh File Info,
// Resource Fork, Data Fork. AppleDouble header, as macOS lays out its "._"
// files with the Finder Info first and the Resource Fork last: Finder Info,
// File Dates Info, Macintosh File Info, Resource Fork.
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

int fail(const char* message) {
    copyout_error = message;
    return -1;
}

int fail_library() {
    return fail(last_error_message);
}

int write_host(int fd, const void* data, size_t n) {
    if (host_write(fd, data, n) != static_cast<long>(n)) return fail("error writing data");
    return 0;
}

// Copies the current fork, which must hold exactly length bytes, to fd: 0,
// or -1 with copyout_error set.
int copy_fork(File* file, int fd, uint32_t length) {
    std::vector<unsigned char> buf(COPY_CHUNK);
    uint64_t total = 0;
    for (;;) {
        if (interrupted()) return fail("interrupted");
        long n = vl_read(file, buf.data(), buf.size());
        if (n < 0) return fail_library();
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
        if (total > length) break;
        if (write_host(fd, buf.data(), static_cast<size_t>(n)) != 0) return -1;
    }
    if (total != length) return fail("fork length differs from the catalog's");
    return 0;
}

std::string dates_entry(const DirEntry& ent) {
    std::string b(APPLE_DATES_SIZE, '\0');
    auto* p = reinterpret_cast<unsigned char*>(b.data());
    put_long(p, apple_date_from_mac(mac_time_from_host(ent.crdate)));
    put_long(p + 4, apple_date_from_mac(mac_time_from_host(ent.mddate)));
    put_long(p + 8, apple_date_from_mac(mac_time_from_host(ent.bkdate)));
    put_long(p + 12, APPLE_DATE_UNKNOWN);  // access: HFS keeps none
    return b;
}

std::string file_info_entry(const DirEntry& ent) {
    std::string b(APPLE_FILE_INFO_SIZE, '\0');
    put_long(reinterpret_cast<unsigned char*>(b.data()),
             (ent.flags & ENTRY_LOCKED) ? uint32_t{APPLE_FILE_LOCKED} : 0u);
    return b;
}

std::string finder_entry(const DirEntry& ent) {
    return std::string(reinterpret_cast<const char*>(ent.finder_info), APPLE_FINDER_INFO_SIZE);
}

// Header, entry table and the small entries, given the entries in order
// and the contents of all but the forks.
std::string build(uint32_t magic, const std::vector<std::pair<uint32_t, std::string>>& small,
                  const std::vector<std::pair<uint32_t, uint32_t>>& forks) {
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    for (const auto& [id, bytes] : small)
        sizes.emplace_back(id, static_cast<uint32_t>(bytes.size()));
    sizes.insert(sizes.end(), forks.begin(), forks.end());
    std::string out = apple_encode_header(magic, apple_layout(sizes));
    for (const auto& entry : small) out += entry.second;
    return out;
}

// Sets the host file's time from the HFS modification date; a host that
// refuses only loses the time.
void stamp(int fd, const DirEntry& ent) {
    host_set_mtime_fd(fd, ent.mddate);
}

// Puts the host path together from dest and name as open_host_dest would,
// for the header beside the data file: dest itself, or dest/name when dest
// is a directory.
std::string data_path(const char* dest, const char* name) {
    HostStat st;
    if (host_stat(dest, &st) == 0 && st.is_directory) {
        std::string d = dest;
        if (!d.empty() && d.back() != '/') d += '/';
        return d + name;
    }
    return dest;
}

}  // namespace

int applesingle_write(File* file, int fd) {
    DirEntry ent;
    if (vl_fstat(file, &ent) != 0) return fail_library();
    std::string name(ent.name, strnlen(ent.name, sizeof ent.name - 1));
    std::string head = build(APPLESINGLE_MAGIC,
                             {{APPLE_REAL_NAME, name},
                              {APPLE_FILE_DATES_INFO, dates_entry(ent)},
                              {APPLE_FINDER_INFO, finder_entry(ent)},
                              {APPLE_MACINTOSH_FILE_INFO, file_info_entry(ent)}},
                             {{APPLE_RESOURCE_FORK, ent.rsize}, {APPLE_DATA_FORK, ent.dsize}});
    if (write_host(fd, head.data(), head.size()) != 0) return -1;
    if (vl_setfork(file, 1) != 0) return fail_library();
    if (copy_fork(file, fd, ent.rsize) != 0) return -1;
    if (vl_setfork(file, 0) != 0) return fail_library();
    if (copy_fork(file, fd, ent.dsize) != 0) return -1;
    stamp(fd, ent);
    return 0;
}

int appledouble_write_data(File* file, int fd) {
    DirEntry ent;
    if (vl_fstat(file, &ent) != 0) return fail_library();
    if (copy_fork(file, fd, ent.dsize) != 0) return -1;
    stamp(fd, ent);
    return 0;
}

int appledouble_write_header(const DirEntry& ent, File* file, int fd) {
    std::vector<std::pair<uint32_t, std::string>> small = {
        {APPLE_FINDER_INFO, finder_entry(ent)}, {APPLE_FILE_DATES_INFO, dates_entry(ent)}};
    std::vector<std::pair<uint32_t, uint32_t>> forks;
    if (file) {
        small.emplace_back(APPLE_MACINTOSH_FILE_INFO, file_info_entry(ent));
        forks.emplace_back(APPLE_RESOURCE_FORK, ent.rsize);
    }
    std::string head = build(APPLEDOUBLE_MAGIC, small, forks);
    if (write_host(fd, head.data(), head.size()) != 0) return -1;
    if (file) {
        if (vl_setfork(file, 1) != 0) return fail_library();
        if (copy_fork(file, fd, ent.rsize) != 0) return -1;
    }
    stamp(fd, ent);
    return 0;
}

int copyout_applesingle(Volume* vol, const HfsPlace& path, const char* dest, CopyOutNames* names) {
    std::string name;
    File* file = copyout_open_source(vol, path, &name, ".as");
    if (!file) return -1;
    int fd = copyout_open_dest(dest, name.c_str(), names);
    if (fd < 0) {
        vl_close(file);
        return -1;
    }
    return copyout_finish(file, fd, applesingle_write(file, fd));
}

int copyout_appledouble(Volume* vol, const HfsPlace& path, const char* dest, CopyOutNames* names) {
    if (strcmp(dest, "-") == 0) return fail("AppleDouble cannot be written to standard output");
    std::string derived;
    File* file = copyout_open_source(vol, path, &derived, nullptr);
    if (!file) return -1;
    std::string name = derived;
    std::string data = data_path(dest, name.c_str());
    std::string header = appledouble_header_path(data);
    int fd = copyout_open_dest(data.c_str(), name.c_str(), names);
    if (fd < 0) {
        vl_close(file);
        return -1;
    }
    int result = appledouble_write_data(file, fd);
    if (host_close(fd) != 0 && result == 0) result = fail("error closing destination file");
    fd = result == 0 ? copyout_open_dest(header.c_str(), name.c_str(), names) : -1;
    if (fd < 0) {
        vl_close(file);
        return -1;
    }
    DirEntry ent;
    if (vl_fstat(file, &ent) != 0) result = fail_library();
    if (result == 0) result = appledouble_write_header(ent, file, fd);
    return copyout_finish(file, fd, result);
}

}  // namespace quivane
