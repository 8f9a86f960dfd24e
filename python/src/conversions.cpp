// Copies between host files and the volume through the commands'
// conversions (src/convert): single files as qcopy copies them, and the
// steps of a tree copy (the walk itself is the package's, in Python). Each
// copy in is one operation of the volume.
#include "conversions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "convert/apple_files.h"
#include "convert/automatic.h"
#include "convert/convert.h"
#include "convert/tree_names.h"

namespace quivane::python {

namespace {

// A host file to write, never through a link, nor the medium of a mounted
// volume: its descriptor, or the failure.
int open_host_dest(VolumeHandle& v, const std::string& path) {
    if (v.vol().is_medium(path.c_str()))
        fail("the host file is the medium of a mounted volume", EINVAL, path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) fail(nullptr, errno, path);
    return fd;
}

// Closes fd, whose writing ended as s says: the first failure.
void finish_host(int fd, Status s, const std::string& path) {
    if (::close(fd) != 0 && s.ok()) s = Status::failure(nullptr, errno);
    check(s, path);
}

}  // namespace

void copy_in(VolumeHandle& v, const std::string& host, const std::string& dest, char mode) {
    std::string path = volume_path(dest);
    v.change(
        [&] {
            std::string source = host;  // the conversion may rewrite it
            CopyInConversion conversion = chosen_copyin(mode, source.c_str());
            return conversion(source.data(), v.vol(), HfsPlace(path.c_str()), nullptr);
        },
        host);
}

void copy_out(VolumeHandle& v, const std::string& source, const std::string& host, char mode) {
    if (!v.mounted()) fail("the volume is not mounted", EBADF, host);
    std::string path = volume_path(source);
    CopyOutConversion conversion = chosen_copyout(mode, v.vol(), path.c_str());
    check(conversion(v.vol(), HfsPlace(path.c_str()), host.c_str(), nullptr), host);
}

void pair_in(VolumeHandle& v, const std::string& data, const std::string& header,
             const std::string& folder, const std::string& name) {
    std::string path = volume_path(folder);
    v.change(
        [&] {
            return appledouble_copyin(v.vol(), data, header, path.c_str(), name.c_str(), nullptr);
        },
        data.empty() ? header : data);
}

void pair_out(VolumeHandle& v, const std::string& source, const std::string& data,
              const std::string& header) {
    if (!v.mounted()) fail("the volume is not mounted", EBADF, data);
    std::string path = volume_path(source);
    OpenFork file = take(v.vol().open(path), data);
    int fd = open_host_dest(v, data);
    finish_host(fd, appledouble_write_data(file, fd), data);
    Entry ent = take(file.stat(), data);
    fd = open_host_dest(v, header);
    finish_host(fd, appledouble_write_header(ent, &file, fd), header);
    check(std::move(file).close(), data);
}

void folder_info_in(VolumeHandle& v, const std::string& header, const std::string& folder,
                    time_t modified, bool made) {
    // As qcopy -R finishes a folder: one that was there before and has no
    // header keeps its own information.
    if (header.empty() && !made) return;
    std::string path = volume_path(folder);
    v.change(
        [&] {
            Result<Entry> ent = v.vol().stat(path);
            if (!ent.ok()) return ent.status();
            bool dated = false;
            if (!header.empty()) {
                if (Status s = appledouble_read_folder(header, &*ent, false, &dated); !s.ok())
                    return s;
            }
            if (!dated) ent->created = modified;
            ent->modified = modified;
            return v.vol().set_attributes(path, *ent);
        },
        header);
}

void folder_info_out(VolumeHandle& v, const std::string& folder, const std::string& header) {
    if (!v.mounted()) fail("the volume is not mounted", EBADF, header);
    Entry ent = take(v.vol().stat(volume_path(folder)), header);
    int fd = open_host_dest(v, header);
    finish_host(fd, appledouble_write_header(ent, nullptr, fd), header);
}

std::string tree_name_in(const std::string& host) {
    std::string hfs, problem;
    if (!tree_hfs_name(host, &hfs, &problem))
        throw Failure{Status::made_failure(problem, EINVAL), host};
    return hfs;
}

std::string tree_name_out(const std::string& hfs) {
    std::string host, problem;
    if (!tree_host_name(hfs, &host, &problem))
        throw Failure{Status::made_failure(problem, EINVAL), {}};
    return host;
}

}  // namespace quivane::python
