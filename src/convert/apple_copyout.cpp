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

// Writes all n bytes to the host file: success, or the failure.
Status write_host(int fd, const void* data, size_t n) {
    if (host_write(fd, data, n) != static_cast<long>(n)) return host_failure("error writing data");
    return Status();
}

// Copies the current fork, which must hold exactly length bytes, to fd:
// success, or the failure.
Status copy_fork(File* file, int fd, uint32_t length) {
    std::vector<unsigned char> buf(COPY_CHUNK);
    uint64_t total = 0;
    for (;;) {
        if (interrupted()) return own_failure("interrupted");
        Result<long> read = vl_read(file, buf.data(), buf.size());
        if (!read.ok()) return read.status();
        long n = *read;
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
        if (total > length) break;
        if (Status s = write_host(fd, buf.data(), static_cast<size_t>(n)); !s.ok()) return s;
    }
    if (total != length) return own_failure("fork length differs from the catalog's");
    return Status();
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

Status applesingle_write(File* file, int fd) {
    DirEntry ent;
    vl_fstat(file, &ent);
    std::string name(ent.name, strnlen(ent.name, sizeof ent.name - 1));
    std::string head = build(APPLESINGLE_MAGIC,
                             {{APPLE_REAL_NAME, name},
                              {APPLE_FILE_DATES_INFO, dates_entry(ent)},
                              {APPLE_FINDER_INFO, finder_entry(ent)},
                              {APPLE_MACINTOSH_FILE_INFO, file_info_entry(ent)}},
                             {{APPLE_RESOURCE_FORK, ent.rsize}, {APPLE_DATA_FORK, ent.dsize}});
    if (Status s = write_host(fd, head.data(), head.size()); !s.ok()) return s;
    if (Status s = vl_setfork(file, 1); !s.ok()) return s;
    if (Status s = copy_fork(file, fd, ent.rsize); !s.ok()) return s;
    if (Status s = vl_setfork(file, 0); !s.ok()) return s;
    if (Status s = copy_fork(file, fd, ent.dsize); !s.ok()) return s;
    stamp(fd, ent);
    return Status();
}

Status appledouble_write_data(File* file, int fd) {
    DirEntry ent;
    vl_fstat(file, &ent);
    if (Status s = copy_fork(file, fd, ent.dsize); !s.ok()) return s;
    stamp(fd, ent);
    return Status();
}

Status appledouble_write_header(const DirEntry& ent, File* file, int fd) {
    std::vector<std::pair<uint32_t, std::string>> small = {
        {APPLE_FINDER_INFO, finder_entry(ent)}, {APPLE_FILE_DATES_INFO, dates_entry(ent)}};
    std::vector<std::pair<uint32_t, uint32_t>> forks;
    if (file) {
        small.emplace_back(APPLE_MACINTOSH_FILE_INFO, file_info_entry(ent));
        forks.emplace_back(APPLE_RESOURCE_FORK, ent.rsize);
    }
    std::string head = build(APPLEDOUBLE_MAGIC, small, forks);
    if (Status s = write_host(fd, head.data(), head.size()); !s.ok()) return s;
    if (file) {
        if (Status s = vl_setfork(file, 1); !s.ok()) return s;
        if (Status s = copy_fork(file, fd, ent.rsize); !s.ok()) return s;
    }
    stamp(fd, ent);
    return Status();
}

Status copyout_applesingle(Volume* vol, const HfsPlace& path, const char* dest,
                           CopyOutNames* names) {
    std::string name;
    Result<File*> source = copyout_open_source(vol, path, &name, ".as");
    if (!source.ok()) return source.status();
    FileHandle file(*source);
    Result<int> fd = copyout_open_dest(vol, dest, name.c_str(), names);
    if (!fd.ok()) return fd.status();
    Status written = applesingle_write(file.get(), *fd);
    return copyout_finish(file.release(), *fd, written);
}

Status copyout_appledouble(Volume* vol, const HfsPlace& path, const char* dest,
                           CopyOutNames* names) {
    if (strcmp(dest, "-") == 0)
        return own_failure("AppleDouble cannot be written to standard output");
    std::string derived;
    Result<File*> source = copyout_open_source(vol, path, &derived, nullptr);
    if (!source.ok()) return source.status();
    FileHandle file(*source);
    std::string name = derived;
    std::string data = data_path(dest, name.c_str());
    std::string header = appledouble_header_path(data);
    Result<int> fd = copyout_open_dest(vol, data.c_str(), name.c_str(), names);
    if (!fd.ok()) return fd.status();
    Status result = appledouble_write_data(file.get(), *fd);
    if (host_close(*fd) != 0 && result.ok())
        result = host_failure("error closing destination file");
    if (!result.ok()) return result;
    fd = copyout_open_dest(vol, header.c_str(), name.c_str(), names);
    if (!fd.ok()) return fd.status();
    DirEntry ent;
    vl_fstat(file.get(), &ent);
    if (result.ok()) result = appledouble_write_header(ent, file.get(), *fd);
    return copyout_finish(file.release(), *fd, result);
}

}  // namespace quivane
