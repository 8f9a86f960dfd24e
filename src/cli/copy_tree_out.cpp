// qcopy -R from the volume to the host. A folder's entries are read in full
// before any is copied, and every host file and directory is created by a
// name that tree_host_name has accepted, inside a directory this copy made
// or found to be a real directory: nothing is written through a symbolic
// link planted in the destination, nor outside it. A folder's Finder
// information and dates go into its "._" header beside it, and the host
// directory takes its modification date once its contents are written.
#include <cerrno>
#include <vector>

#include "cli/copy_tree.h"
#include "cli/copy_tree_common.h"
#include "convert/apple_files.h"
#include "convert/convert.h"
#include "convert/tree_names.h"
#include "platform/host_tree.h"
#include "platform/interrupt.h"

namespace quivane {

namespace {

using tree::join;

struct Conversion {
    char mode;
    const char* extension;
    CopyOutConversion convert;
};

constexpr Conversion conversions[] = {
    {'m', ".bin", copyout_macbinary}, {'b', ".hqx", copyout_binhex}, {'t', ".txt", copyout_text},
    {'r', "", copyout_raw},           {'s', ".as", nullptr},
};

const Conversion* conversion_of(char mode) {
    for (const Conversion& c : conversions)
        if (c.mode == mode) return &c;
    return nullptr;  // AppleDouble
}

struct OutWalk {
    const Invocation& inv;
    VolumeRef vol;
    TreeOptions opt;
    CopyProgress& progress;
    int result = 0;

    // An HFS path, or (fail_host) a host path, with message.
    void fail(const std::string& subject, const char* message) {
        tree::report(inv, progress, false, subject, message);
        result = 1;
    }
    void fail(const std::string& subject, const Status& failure) {
        tree::report(inv, progress, false, subject, failure);
        result = 1;
    }
    void fail_host(const std::string& subject, const char* message) {
        tree::report(inv, progress, true, subject, message);
        result = 1;
    }
    void fail_errno(const std::string& subject, int err) {
        tree::report_errno(inv, progress, subject, err);
        result = 1;
    }

    bool make_directory(const std::string& host);
    void copy_folder(uint32_t id, const std::string& host, const std::string& hfs_path, int depth);
    void copy_file(uint32_t dir, const Entry& ent, const std::string& host,
                   const std::string& hfs_path);
    bool write_file(OpenFork& file, const std::string& path, const std::string& hfs_path,
                    Status (*writer)(OpenFork&, int));
    bool write_header(const Entry& ent, OpenFork* file, const std::string& path,
                      const std::string& hfs_path);
    void finish_folder(const Entry& ent, const std::string& host, const std::string& hfs_path);
};

// Opens the host file for writing without following a link, after making
// sure it is not the medium: a descriptor, or -1 after reporting.
int open_host(OutWalk& w, const std::string& path, const std::string& hfs_path) {
    if (w.vol.is_medium(path.c_str())) {
        w.fail(hfs_path, "destination is the medium of a mounted volume");
        return -1;
    }
    int fd = host_create_regular(path);
    if (fd >= 0) return fd;
    if (errno == ELOOP)
        w.fail_host(path, "a symbolic link is in the way");
    else if (errno == EEXIST)
        w.fail_host(path, "something other than a file is in the way");
    else
        w.fail_errno(path, errno);
    return -1;
}

// The host file written and closed: success, or the first failure.
Status close_written(int fd, Status written) {
    if (host_close(fd) != 0 && written.ok())
        return Status::failure("error closing destination file", errno);
    return written;
}

// The writers are the conversions'.
bool OutWalk::write_file(OpenFork& file, const std::string& path, const std::string& hfs_path,
                         Status (*writer)(OpenFork&, int)) {
    int fd = open_host(*this, path, hfs_path);
    if (fd < 0) return false;
    Status r = close_written(fd, writer(file, fd));
    if (!r.ok()) fail(hfs_path, r);
    return r.ok();
}

// The header of ent, with the resource fork of file (null for a folder).
bool OutWalk::write_header(const Entry& ent, OpenFork* file, const std::string& path,
                           const std::string& hfs_path) {
    int fd = open_host(*this, appledouble_header_path(path), hfs_path);
    if (fd < 0) return false;
    Status r = close_written(fd, appledouble_write_header(ent, file, fd));
    if (!r.ok()) fail(hfs_path, r);
    return r.ok();
}

void OutWalk::copy_file(uint32_t dir, const Entry& ent, const std::string& host,
                        const std::string& hfs_path) {
    const Conversion* c = conversion_of(opt.mode);
    if (c && c->convert) {
        // The conversion opens the host file by its path: nothing else may be there.
        std::string path = host + c->extension;
        HostNode node;
        if (host_inspect(path, false, &node) != 0) return fail_errno(path, errno);
        if (node.kind == HostKind::symlink) return fail_host(path, "a symbolic link is in the way");
        if (node.kind != HostKind::missing && node.kind != HostKind::regular)
            return fail_host(path, "something other than a file is in the way");
        if (Status s = c->convert(vol, HfsPlace(dir, ent.name.c_str()), path.c_str(), nullptr);
            !s.ok()) {
            if (!interrupted()) fail(hfs_path, s);
            result = 1;
            return;
        }
        progress.file_done(uint64_t{ent.data_size} + ent.resource_size);
        return;
    }
    Result<OpenFork> opened = vol.open(dir, ent.name.c_str());
    if (!opened.ok()) return fail(hfs_path, opened.status());
    OpenFork& file = *opened;
    bool ok = c ? write_file(file, host + c->extension, hfs_path, applesingle_write)
                : write_file(file, host, hfs_path, appledouble_write_data) &&
                      write_header(ent, &file, host, hfs_path);
    if (Status s = std::move(file).close(); !s.ok() && ok) {
        fail(hfs_path, s);
        ok = false;
    }
    if (ok) progress.file_done(uint64_t{ent.data_size} + ent.resource_size);
}

// Creates the host directory, or takes the real directory already there:
// true, or false after reporting.
bool OutWalk::make_directory(const std::string& host) {
    if (host_make_directory(host) == 0) return true;
    int err = errno;
    HostNode node;
    if (err == EEXIST && host_inspect(host, false, &node) == 0) {
        if (node.kind == HostKind::directory) return true;
        if (node.kind == HostKind::symlink) {
            fail_host(host, "a symbolic link is in the way");
            return false;
        }
        fail_host(host, "a file of that name is in the way");
        return false;
    }
    fail_errno(host, err);
    return false;
}

void OutWalk::finish_folder(const Entry& ent, const std::string& host,
                            const std::string& hfs_path) {
    if (!write_header(ent, nullptr, host, hfs_path)) return;
    if (host_set_mtime(host, ent.modified) != 0) fail_errno(host, errno);
}

void OutWalk::copy_folder(uint32_t id, const std::string& host, const std::string& hfs_path,
                          int depth) {
    std::vector<Entry> entries;
    Result<DirListing> opened = vol.list(id);
    if (!opened.ok()) return fail(hfs_path, opened.status());
    DirListing& dir = *opened;
    Entry ent;
    for (;;) {
        Result<bool> next = dir.next(ent);
        // A listing that breaks off at damage fails the copy; what came
        // before it is still copied.
        if (!next.ok()) fail(hfs_path, next.status());
        if (!next.ok() || !*next) break;
        entries.push_back(ent);
    }
    dir.close();
    for (const Entry& e : entries) {
        if (interrupted()) {
            result = 1;
            return;
        }
        // Messages show the name up to a NUL in it.
        std::string child = hfs_path + ":" + e.name.c_str();
        std::string name;
        std::string problem;
        // The whole name: one holding a NUL is no host name, nor can it be
        // opened again by a name cut short there.
        if (!tree_host_name(e.name.str(), &name, &problem)) {
            fail(child, problem.c_str());
            continue;
        }
        if (!conversion_of(opt.mode) && name.rfind("._", 0) == 0) {
            fail(child, "name would be taken for an AppleDouble header");
            continue;
        }
        std::string path = join(host, name);
        if (!e.is_folder()) {
            copy_file(id, e, path, child);
            continue;
        }
        if (depth >= tree::MAX_DEPTH) {
            fail(child, "folders nested too deep");
            continue;
        }
        if (!make_directory(path)) continue;
        copy_folder(e.id, path, child, depth + 1);
        finish_folder(e, path, child);
    }
}

}  // namespace

int copy_tree_out(const Invocation& inv, VolumeRef vol, const char* source,
                  const std::string& target, const TreeOptions& opt, CopyProgress& progress) {
    OutWalk walk{inv, vol, opt, progress};
    Result<Entry> found = vol.stat(source);
    if (!found.ok()) {
        walk.fail(source, found.status());
        return 1;
    }
    const Entry& ent = *found;
    HostNode node;
    if (host_inspect(target, true, &node) != 0) {
        walk.fail_errno(target, errno);
        return 1;
    }
    std::string top = target;
    if (node.kind == HostKind::directory) {
        // Into an existing directory, under the folder's own name.
        std::string name;
        std::string problem;
        // The name up to a NUL in it, as the path that found it reads it.
        if (!tree_host_name(ent.name.c_str(), &name, &problem)) {
            walk.fail(source, problem.c_str());
            return 1;
        }
        top = join(target, name);
    }
    if (!walk.make_directory(top)) return 1;
    walk.copy_folder(ent.id, top, source, 1);
    walk.finish_folder(ent, top, source);
    return walk.result;
}

}  // namespace quivane
