#include "fuse/fuse_requests.h"

#include <fcntl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace quivane {

namespace {

// Only this daemon changes the volume while it is mounted (the medium is
// locked against the commands and other mounts), each change is told back
// in its reply, and the kernel drops what a change makes stale (a folder's
// attributes at a create in it, a file's at a write): it may keep what it
// was told, and what it found missing, for an hour, so that a tool that
// stats a tree again and again asks once.
constexpr double CACHE_SECONDS = 3600.0;

Daemon& daemon_of(fuse_req_t req) {
    return *static_cast<Daemon*>(fuse_req_userdata(req));
}

MountedTree& tree_of(fuse_req_t req) {
    return daemon_of(req).tree;
}

// The failure as an errno reply; damage on the medium, which a user must
// hear about, is logged with where it lies.
void reply_failure(fuse_req_t req, const Status& s, const char* what) {
    int error = s.error() ? s.error() : EIO;
    if (error == EIO) {
        std::string text = s.located_message();
        daemon_of(req).log.line(std::string(what) + ": " + (text.empty() ? strerror(EIO) : text));
    }
    fuse_reply_err(req, error);
}

void refuse(fuse_req_t req, int error) {
    fuse_reply_err(req, error);
}

void reply_status(fuse_req_t req, const Status& s, const char* what) {
    if (s.ok()) {
        fuse_reply_err(req, 0);
    } else {
        reply_failure(req, s, what);
    }
}

fuse_entry_param entry_param(const Found& f) {
    fuse_entry_param e{};
    e.ino = f.ino;
    e.attr = f.attr;
    e.attr_timeout = CACHE_SECONDS;
    e.entry_timeout = CACHE_SECONDS;
    return e;
}

void reply_found(fuse_req_t req, const Result<Found>& f, const char* what) {
    if (!f.ok()) return reply_failure(req, f.status(), what);
    fuse_entry_param e = entry_param(*f);
    fuse_reply_entry(req, &e);
}

void on_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Result<Found> f = tree_of(req).lookup(parent, name);
    if (!f.ok() && f.status().error() == ENOENT) {
        // Remembered as missing, so that a copy does not ask again.
        fuse_entry_param e{};
        e.entry_timeout = CACHE_SECONDS;
        fuse_reply_entry(req, &e);
        return;
    }
    reply_found(req, f, "lookup");
}

void on_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    tree_of(req).forget(ino, nlookup);
    fuse_reply_none(req);
}

void on_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; i++) tree_of(req).forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

void on_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    Result<struct stat> st = tree_of(req).getattr(ino);
    if (!st.ok()) return reply_failure(req, st.status(), "getattr");
    fuse_reply_attr(req, &*st, CACHE_SECONDS);
}

void on_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
    AttrChange c;
    c.size = to_set & FUSE_SET_ATTR_SIZE;
    c.new_size = static_cast<uint64_t>(attr->st_size);
    c.mode = to_set & FUSE_SET_ATTR_MODE;
    c.new_mode = attr->st_mode;
    c.uid = to_set & FUSE_SET_ATTR_UID;
    c.new_uid = attr->st_uid;
    c.gid = to_set & FUSE_SET_ATTR_GID;
    c.new_gid = attr->st_gid;
    c.mtime = to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW);
    c.new_mtime = (to_set & FUSE_SET_ATTR_MTIME_NOW) ? time(nullptr) : attr->st_mtim.tv_sec;
    Result<struct stat> st = tree_of(req).setattr(ino, c);
    if (!st.ok()) return reply_failure(req, st.status(), "setattr");
    fuse_reply_attr(req, &*st, CACHE_SECONDS);
}

void on_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Result<FolderSnapshot> snap = tree_of(req).snapshot(ino);
    if (!snap.ok()) return reply_failure(req, snap.status(), "opendir");
    fi->fh = reinterpret_cast<uint64_t>(new FolderSnapshot(std::move(*snap)));
    fuse_reply_open(req, fi);
}

void on_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    delete reinterpret_cast<FolderSnapshot*>(fi->fh);
    fuse_reply_err(req, 0);
}

// Entries from offset on, as many as fit in size: "." and ".." at offsets
// 0 and 1, the snapshot's after them; plus: with their attributes, each
// sent a lookup the kernel will forget.
void reply_listing(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi,
                   bool plus) {
    const auto& snap = *reinterpret_cast<const FolderSnapshot*>(fi->fh);
    MountedTree& tree = tree_of(req);
    std::vector<char> buf(size);
    size_t used = 0;
    for (size_t i = static_cast<size_t>(offset); i < snap.items.size() + 2; i++) {
        const char* name = i == 0 ? "." : i == 1 ? ".." : snap.items[i - 2].name.c_str();
        struct stat st {};
        st.st_ino = i == 0 ? ino : ROOT_INODE;
        st.st_mode = S_IFDIR;
        if (i >= 2) st = tree.stat_of(snap.items[i - 2].entry);
        size_t left = size - used;
        size_t n;
        off_t next = static_cast<off_t>(i + 1);
        if (plus) {
            fuse_entry_param e{};
            if (i >= 2) {
                e = entry_param(Found{st.st_ino, st});
            } else {
                e.attr = st;
            }
            n = fuse_add_direntry_plus(req, buf.data() + used, left, name, &e, next);
            if (n > left) break;
            if (i >= 2) tree.told(snap.items[i - 2].entry);
        } else {
            n = fuse_add_direntry(req, buf.data() + used, left, name, &st, next);
            if (n > left) break;
        }
        used += n;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void on_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    reply_listing(req, ino, size, offset, fi, false);
}

void on_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    reply_listing(req, ino, size, offset, fi, true);
}

void on_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Result<struct stat> st = tree_of(req).getattr(ino);
    if (!st.ok()) return reply_failure(req, st.status(), "open");
    bool writes = (fi->flags & O_ACCMODE) != O_RDONLY;
    if (writes && tree_of(req).read_only()) return refuse(req, EROFS);
    // A locked file is refused to root too, whom the mode bits let by.
    if (writes && !(st->st_mode & S_IWUSR)) return refuse(req, EPERM);
    // Nothing else changes the volume's files while it is mounted.
    fi->keep_cache = 1;
    fuse_reply_open(req, fi);
}

void on_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
    std::vector<std::byte>& buf = daemon_of(req).read_buffer;
    if (buf.size() < size) buf.resize(size);
    Result<size_t> n = tree_of(req).read(ino, Fork::data, static_cast<uint64_t>(offset),
                                         std::span(buf.data(), size));
    if (!n.ok()) return reply_failure(req, n.status(), "read");
    fuse_reply_buf(req, reinterpret_cast<const char*>(buf.data()), *n);
}

void on_write(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t offset,
              fuse_file_info*) {
    Result<size_t> n = tree_of(req).write(ino, static_cast<uint64_t>(offset),
                                          std::as_bytes(std::span(data, size)));
    if (!n.ok()) return reply_failure(req, n.status(), "write");
    fuse_reply_write(req, *n);
}

void on_release(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    fuse_reply_err(req, 0);
}

void on_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) {
    reply_status(req, tree_of(req).write_out(), "write-out");
}

void on_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
    Result<Found> f = tree_of(req).create(parent, name);
    if (!f.ok()) return reply_failure(req, f.status(), "create");
    fuse_entry_param e = entry_param(*f);
    fi->keep_cache = 1;
    fuse_reply_create(req, &e, fi);
}

void on_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    // HFS holds files and folders, nothing else.
    if (!S_ISREG(mode)) return refuse(req, EPERM);
    reply_found(req, tree_of(req).create(parent, name), "mknod");
}

void on_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    reply_found(req, tree_of(req).mkdir(parent, name), "mkdir");
}

void on_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    reply_status(req, tree_of(req).unlink(parent, name), "unlink");
}

void on_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    reply_status(req, tree_of(req).rmdir(parent, name), "rmdir");
}

void on_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
               const char* new_name, unsigned int flags) {
    // An exchange of two entries is more than one catalog rename.
    if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return refuse(req, EINVAL);
    reply_status(req,
                 tree_of(req).rename(parent, name, new_parent, new_name, flags & RENAME_NOREPLACE),
                 "rename");
}

void on_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) {
    fuse_reply_err(req, EPERM);
}

void on_symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) {
    fuse_reply_err(req, EPERM);
}

void on_statfs(fuse_req_t req, fuse_ino_t) {
    Result<struct statvfs> sv = tree_of(req).statfs();
    if (!sv.ok()) return reply_failure(req, sv.status(), "statfs");
    fuse_reply_statfs(req, &*sv);
}

// A value asked for with size 0 is told by its length; a buffer too small
// for it fails with ERANGE.
void reply_value(fuse_req_t req, const Result<std::string>& value, size_t size, const char* what) {
    if (!value.ok()) return reply_failure(req, value.status(), what);
    if (size == 0) return static_cast<void>(fuse_reply_xattr(req, value->size()));
    if (size < value->size()) return static_cast<void>(fuse_reply_err(req, ERANGE));
    fuse_reply_buf(req, value->data(), value->size());
}

void on_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    reply_value(req, tree_of(req).getxattr(ino, name), size, "getxattr");
}

void on_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    reply_value(req, tree_of(req).listxattr(ino), size, "listxattr");
}

void on_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
                 int flags) {
    reply_status(req,
                 tree_of(req).setxattr(ino, name, std::string_view(value, size),
                                       flags & XATTR_CREATE, flags & XATTR_REPLACE),
                 "setxattr");
}

void on_removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
    reply_status(req, tree_of(req).removexattr(ino, name), "removexattr");
}

// Large transfers take few requests: each is one operation of the volume
// and a lookup of the file.
constexpr unsigned LARGEST_TRANSFER = 1u << 20;

void on_init(void*, fuse_conn_info* conn) {
    conn->max_write = LARGEST_TRANSFER;
    conn->max_readahead = LARGEST_TRANSFER;
}

fuse_lowlevel_ops make_handlers() {
    fuse_lowlevel_ops ops{};
    ops.init = on_init;
    ops.lookup = on_lookup;
    ops.forget = on_forget;
    ops.forget_multi = on_forget_multi;
    ops.getattr = on_getattr;
    ops.setattr = on_setattr;
    ops.opendir = on_opendir;
    ops.readdir = on_readdir;
    ops.readdirplus = on_readdirplus;
    ops.releasedir = on_releasedir;
    ops.fsyncdir = on_fsync;
    ops.open = on_open;
    ops.read = on_read;
    ops.write = on_write;
    // No flush: each close would cost a request, and a close commits
    // nothing (fsync does); answered ENOSYS once, the kernel sends no more.
    ops.release = on_release;
    ops.fsync = on_fsync;
    ops.create = on_create;
    ops.mknod = on_mknod;
    ops.mkdir = on_mkdir;
    ops.unlink = on_unlink;
    ops.rmdir = on_rmdir;
    ops.rename = on_rename;
    ops.link = on_link;
    ops.symlink = on_symlink;
    ops.statfs = on_statfs;
    ops.getxattr = on_getxattr;
    ops.listxattr = on_listxattr;
    ops.setxattr = on_setxattr;
    ops.removexattr = on_removexattr;
    return ops;
}

const fuse_lowlevel_ops handlers = make_handlers();

}  // namespace

const fuse_lowlevel_ops& request_handlers() {
    return handlers;
}

}  // namespace quivane
