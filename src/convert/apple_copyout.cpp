// Copy-out to AppleSingle files and AppleDouble pairs. The entries are laid
// out from the catalog's fork lengths before any fork is read, so a fork
// that reads back shorter than its length fails the copy instead of leaving
// a header that lies. The host files take the HFS modification date as
// their modification time.
//
// AppleSingle: Real Name, File Dates Info, Finder Info, Macintosh File Info,
// Resource Fork, Data Fork. AppleDouble header, as macOS writes its "._"
// files (and accepts only them: copyfile(3) takes a file of exactly these
// two entries): Finder Info, then Resource Fork (empty for a folder, or a
// file without one). The dates and the lock, for which macOS's layout has
// no entry, travel as extended attributes behind the Finder information
// (codec/apple_attributes.h), each in the form of its AppleSingle entry;
// the modification date is also the host file's time.
#include <cstring>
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

// Writes all n bytes to the host file: success, or the failure.
Status write_host(int fd, const void* data, size_t n) {
    if (host_write(fd, data, n) != static_cast<long>(n)) return host_failure("error writing data");
    return Status();
}

// Copies the current fork, which must hold exactly length bytes, to fd:
// success, or the failure.
Status copy_fork(OpenFork& file, int fd, uint32_t length) {
    std::vector<unsigned char> buf(COPY_CHUNK);
    uint64_t total = 0;
    for (;;) {
        if (interrupted()) return own_failure("interrupted");
        Result<size_t> read = file.read(room_of(buf.data(), buf.size()));
        if (!read.ok()) return read.status();
        size_t n = *read;
        if (n == 0) break;
        total += n;
        if (total > length) break;
        if (Status s = write_host(fd, buf.data(), n); !s.ok()) return s;
    }
    if (total != length) return own_failure("fork length differs from the catalog's");
    return Status();
}

std::string dates_entry(const Entry& ent) {
    std::string b(APPLE_DATES_SIZE, '\0');
    auto* p = reinterpret_cast<unsigned char*>(b.data());
    put_long(p, apple_date_from_mac(mac_time_from_host(ent.created)));
    put_long(p + 4, apple_date_from_mac(mac_time_from_host(ent.modified)));
    put_long(p + 8, apple_date_from_mac(mac_time_from_host(ent.backed_up)));
    put_long(p + 12, APPLE_DATE_UNKNOWN);  // access: HFS keeps none
    return b;
}

std::string file_info_entry(const Entry& ent) {
    std::string b(APPLE_FILE_INFO_SIZE, '\0');
    put_long(reinterpret_cast<unsigned char*>(b.data()),
             ent.locked ? uint32_t{APPLE_FILE_LOCKED} : 0u);
    return b;
}

std::string finder_entry(const Entry& ent) {
    return std::string(reinterpret_cast<const char*>(ent.finder_info.data()),
                       APPLE_FINDER_INFO_SIZE);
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
void stamp(int fd, const Entry& ent) {
    host_set_mtime_fd(fd, ent.modified);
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

Status applesingle_write(OpenFork& file, int fd) {
    Result<Entry> found = file.stat();
    if (!found.ok()) return found.status();
    const Entry& ent = *found;
    // The name up to a NUL in it, as a path would name the file.
    std::string name(ent.name.c_str());
    std::string head =
        build(APPLESINGLE_MAGIC,
              {{APPLE_REAL_NAME, name},
               {APPLE_FILE_DATES_INFO, dates_entry(ent)},
               {APPLE_FINDER_INFO, finder_entry(ent)},
               {APPLE_MACINTOSH_FILE_INFO, file_info_entry(ent)}},
              {{APPLE_RESOURCE_FORK, ent.resource_size}, {APPLE_DATA_FORK, ent.data_size}});
    if (Status s = write_host(fd, head.data(), head.size()); !s.ok()) return s;
    if (Status s = file.select(Fork::resource); !s.ok()) return s;
    if (Status s = copy_fork(file, fd, ent.resource_size); !s.ok()) return s;
    if (Status s = file.select(Fork::data); !s.ok()) return s;
    if (Status s = copy_fork(file, fd, ent.data_size); !s.ok()) return s;
    stamp(fd, ent);
    return Status();
}

Status appledouble_write_data(OpenFork& file, int fd) {
    Result<Entry> ent = file.stat();
    if (!ent.ok()) return ent.status();
    if (Status s = copy_fork(file, fd, ent->data_size); !s.ok()) return s;
    stamp(fd, *ent);
    return Status();
}

Status appledouble_write_header(const Entry& ent, OpenFork* file, int fd) {
    std::vector<AppleAttribute> attributes = {{APPLE_DATES_ATTRIBUTE, dates_entry(ent)}};
    if (file && ent.locked) attributes.push_back({APPLE_FILE_INFO_ATTRIBUTE, file_info_entry(ent)});
    // The volume's own extended attributes (HFS+) travel beside ours, as
    // macOS's copies carry them; a name the ATTR block cannot hold stays behind.
    if (file) {
        Result<std::vector<ExtendedAttribute>> extended = file->extended_attributes();
        if (!extended.ok()) return extended.status();
        for (ExtendedAttribute& a : *extended) {
            if (a.name.empty() || a.name.size() > APPLE_ATTR_NAME_MAX ||
                a.name.find('\0') != std::string::npos)
                continue;
            attributes.push_back({std::move(a.name), std::move(a.value)});
        }
    }
    std::string finder =
        finder_entry(ent) + apple_encode_attributes(APPLE_DOUBLE_FINDER_OFFSET, attributes);
    std::string head = build(APPLEDOUBLE_MAGIC, {{APPLE_FINDER_INFO, finder}},
                             {{APPLE_RESOURCE_FORK, file ? ent.resource_size : 0}});
    if (Status s = write_host(fd, head.data(), head.size()); !s.ok()) return s;
    if (file) {
        if (Status s = file->select(Fork::resource); !s.ok()) return s;
        if (Status s = copy_fork(*file, fd, ent.resource_size); !s.ok()) return s;
    }
    stamp(fd, ent);
    return Status();
}

Status copyout_applesingle(VolumeRef vol, const HfsPlace& path, const char* dest,
                           CopyOutNames* names) {
    std::string name;
    Result<OpenFork> source = copyout_open_source(vol, path, &name, ".as");
    if (!source.ok()) return source.status();
    OpenFork& file = *source;
    Result<int> fd = copyout_open_dest(vol, dest, name.c_str(), names);
    if (!fd.ok()) return fd.status();
    Status written = applesingle_write(file, *fd);
    return copyout_finish(std::move(file), *fd, written);
}

Status copyout_appledouble(VolumeRef vol, const HfsPlace& path, const char* dest,
                           CopyOutNames* names) {
    if (strcmp(dest, "-") == 0)
        return own_failure("AppleDouble cannot be written to standard output");
    std::string derived;
    Result<OpenFork> source = copyout_open_source(vol, path, &derived, nullptr);
    if (!source.ok()) return source.status();
    OpenFork& file = *source;
    std::string name = derived;
    std::string data = data_path(dest, name.c_str());
    std::string header = appledouble_header_path(data);
    Result<int> fd = copyout_open_dest(vol, data.c_str(), name.c_str(), names);
    if (!fd.ok()) return fd.status();
    Status result = appledouble_write_data(file, *fd);
    if (host_close(*fd) != 0 && result.ok())
        result = host_failure("error closing destination file");
    if (!result.ok()) return result;
    fd = copyout_open_dest(vol, header.c_str(), name.c_str(), names);
    if (!fd.ok()) return fd.status();
    Result<Entry> ent = file.stat();
    if (!ent.ok()) result = ent.status();
    if (result.ok()) result = appledouble_write_header(*ent, &file, *fd);
    return copyout_finish(std::move(file), *fd, result);
}

}  // namespace quivane
