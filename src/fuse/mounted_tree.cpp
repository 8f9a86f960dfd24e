/*
 * Resolves the kernel's inode numbers to the folder ID and name an entry is filed under, and turns
 * each request into calls on the volume, which finds entries by those two. Entries handed out by
 * lookup, create, mkdir and told are entered in inodes_; later requests find them again through
 * filing_of or entry_of, and rename, unlink and rmdir refile them. Changes run inside
 * in_operation, which undoes a failed one and marks the tree dirty after one that succeeded.
 * write_out flushes the volume and clears that mark.
 */
#include "fuse/mounted_tree.h"

#include <cerrno>
#include <utility>

#include "fuse/finder_xattrs.h"
#include "fuse/host_names.h"

namespace quivane {

namespace {

// Zeros written a piece at a time where a fork grows past its end.
constexpr size_t ZERO_PIECE = 65536;
// The longest attribute value the host passes (Linux's XATTR_SIZE_MAX).
constexpr uint64_t ATTRIBUTE_VALUE_MAX = 65536;

// The root folder is named by a path: its catalog key is the volume's
// name under the root's parent, which names no folder.
constexpr std::string_view ROOT_PATH = ":";

// What st_blksize suggests: a copy reading or writing pieces this large
// takes few requests.
constexpr blksize_t PREFERRED_IO = 1 << 20;

Status failure(int error) {
    return Status::failure(nullptr, error);
}

// The next multiple of unit: 1000 with a unit of 512 gives 1511 / 512 = 2 units, so 1024, and 0
// stays 0. The unit must not be 0.
uint64_t rounded_up(uint64_t n, uint64_t unit) {
    return (n + unit - 1) / unit * unit;
}

}  // namespace

// Seeking to the end gives the present length, so a fork that is already long enough is left as it
// is. Growing by 100000 bytes takes a piece of 65536 and one of 34464, if each write takes all it
// is given. The position is left at the fork's end or where the writing stopped, so a caller that
// wants another place must seek again.
Status extend_fork(OpenFork& fork, uint64_t length) {
    Result<uint64_t> at = fork.seek(0, SeekFrom::end);
    if (!at.ok()) return at.status();
    // Made once and shared by all calls; being const, it stays zeros.
    static const std::vector<std::byte> zeros(ZERO_PIECE);
    for (uint64_t pos = *at; pos < length;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(ZERO_PIECE, length - pos));
        Result<size_t> wrote = fork.write(std::span(zeros.data(), n));
        if (!wrote.ok()) return wrote.status();
        pos += *wrote;
    }
    return {};
}

MountedTree::MountedTree(VolumeRef vol, TreeSettings settings, bool read_only)
    : vol_(vol), settings_(std::move(settings)), read_only_(read_only) {
    // When the volume's figures cannot be had, block_size_ keeps its initial 512, so stat_of has a
    // unit other than 0 to round by.
    if (Result<VolumeInfo> info = vol_.info(); info.ok() && info->block_size > 0)
        block_size_ = info->block_size;
}

struct stat MountedTree::stat_of(const Entry& e) const {
    struct stat st {};
    st.st_ino = inode_of(e.id);
    st.st_uid = settings_.uid;
    st.st_gid = settings_.gid;
    // Folders count no links of their subfolders: 1 tells the host's tree
    // walkers not to guess a folder's subfolders from it.
    st.st_nlink = 1;
    if (e.is_folder()) {
        st.st_mode = S_IFDIR | (0777 & ~settings_.dir_umask);
        st.st_size = e.valence;
    } else {
        mode_t mode = 0666;
        // A locked file loses its write bits before the mask is applied: with a umask of 022 an
        // unlocked file shows 0644, a locked one 0444.
        if (e.locked) mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
        st.st_mode = S_IFREG | (mode & ~settings_.file_umask);
        st.st_size = e.data_size;
        // Both forks take room on the volume, though st_size tells of the data fork alone.
        // st_blocks counts units of 512 bytes whatever the block size: with blocks of 4096, forks
        // of 5000 and 100 bytes hold 8192 + 4096 = 12288 bytes, or 24 units.
        uint64_t held =
            rounded_up(e.data_size, block_size_) + rounded_up(e.resource_size, block_size_);
        st.st_blocks = static_cast<blkcnt_t>(held / 512);
    }
    st.st_blksize = PREFERRED_IO;
    // The modification time stands for all three times, so setting it through setattr moves the
    // other two as well.
    st.st_mtim.tv_sec = e.modified;
    st.st_ctim.tv_sec = e.modified;
    st.st_atim.tv_sec = e.modified;
    return st;
}

Result<std::string> MountedTree::hfs_name(std::string_view host) const {
    return hfs_name_of(host, settings_.charset);
}

// A number that inodes_ does not know gives ESTALE. A parent of 0 is the mark left by unlink,
// rmdir and a rename that replaced the entry, and gives ENOENT. The root's filing carries no name
// to look it up by, so entry_of, setattr and setxattr go by ROOT_PATH for it.
Result<Filing> MountedTree::filing_of(uint64_t ino) {
    if (ino == ROOT_INODE) return Filing{1, std::string()};
    const Filing* at = inodes_.find(catalog_id_of(ino));
    if (!at) return failure(ESTALE);
    if (at->parent == 0) return failure(ENOENT);
    return *at;
}

// Reads the catalog at each call and keeps no copy, so the attributes are those left by the last
// change.
Result<Entry> MountedTree::entry_of(uint64_t ino) {
    if (ino == ROOT_INODE) return vol_.stat(ROOT_PATH);
    Result<Filing> at = filing_of(ino);
    if (!at.ok()) return at.status();
    Result<Entry> e = vol_.stat(at->parent, at->name);
    if (!e.ok()) return e.status();
    // Another entry now filed under the name (the kernel's was renamed over).
    if (e->id != catalog_id_of(ino)) return failure(ENOENT);
    return e;
}

Found MountedTree::found(const Entry& e) {
    // Entered before the number is handed out, so that a later request naming it can be resolved
    // by filing_of.
    inodes_.told(e.id, e.parent, e.name.view());
    return Found{inode_of(e.id), stat_of(e)};
}

void MountedTree::told(const Entry& e) {
    inodes_.told(e.id, e.parent, e.name.view());
}

void MountedTree::forget(uint64_t ino, uint64_t count) {
    if (ino != ROOT_INODE) inodes_.forget(catalog_id_of(ino), count);
}

Result<struct stat> MountedTree::getattr(uint64_t ino) {
    Result<Entry> e = entry_of(ino);
    if (!e.ok()) return e.status();
    return stat_of(*e);
}

Result<Found> MountedTree::lookup(uint64_t parent, std::string_view name) {
    Result<std::string> hfs = hfs_name(name);
    // A name the volume cannot hold names nothing on it.
    if (!hfs.ok()) return hfs.status().error() == EINVAL ? failure(ENOENT) : hfs.status();
    // The folder's ID is itself the key here, so the parent needs no filing_of, and it does not
    // matter where that folder is filed or whether it has moved.
    Result<Entry> e = vol_.stat(catalog_id_of(parent), *hfs);
    if (!e.ok()) return e.status();
    return found(*e);
}

// Reads the whole listing into memory. Nothing is entered in inodes_ here: that is left to told,
// for those entries that the kernel really hears of.
Result<FolderSnapshot> MountedTree::snapshot(uint64_t ino) {
    Result<DirListing> listing = vol_.list(catalog_id_of(ino));
    if (!listing.ok()) return listing.status();
    FolderSnapshot snap;
    Entry e;
    for (;;) {
        Result<bool> more = listing->next(e);
        if (!more.ok()) return more.status();
        if (!*more) break;
        // An entry whose name the host cannot show is left out: it could
        // not be named back.
        Result<std::string> name = host_name_of(e.name.view(), settings_.charset);
        // e is copied, not moved, since the next turn of the loop fills it again.
        if (name.ok()) snap.items.push_back({std::move(*name), e});
    }
    return snap;
}

Result<OpenFork> MountedTree::open_fork(const Filing& at, Fork fork) {
    Result<OpenFork> f = vol_.open(at.parent, at.name);
    if (!f.ok()) return f;
    // The data fork is used as vol_.open gives it; another fork has to be selected first.
    if (fork != Fork::data) {
        if (Status s = f->select(fork); !s.ok()) return s;
    }
    return f;
}

// Opens the fork for this one call, so no open fork has to be kept in step with renames and
// removals between requests.
Result<size_t> MountedTree::read(uint64_t ino, Fork fork, uint64_t offset,
                                 std::span<std::byte> buffer) {
    Result<Filing> at = filing_of(ino);
    if (!at.ok()) return at.status();
    Result<OpenFork> f = open_fork(*at, fork);
    if (!f.ok()) return f.status();
    // seek takes a signed offset, and a larger one would turn negative in the cast. No fork
    // reaches that far, so the answer is the same as past the end: no bytes.
    if (offset > INT64_MAX) return size_t{0};
    Result<uint64_t> pos = f->seek(static_cast<int64_t>(offset), SeekFrom::start);
    if (!pos.ok()) return pos.status();
    // A position short of the one asked for means that the fork ends before offset.
    if (*pos < offset) return size_t{0};
    size_t total = 0;
    // One read may give fewer bytes than asked for, so it is repeated until the buffer is full or
    // a read gives 0. A short total thus means the end of the fork.
    while (total < buffer.size()) {
        Result<size_t> n = f->read(buffer.subspan(total));
        if (!n.ok()) return n.status();
        if (*n == 0) break;
        total += *n;
    }
    return total;
}

// The frame around a change: begin, run change, then commit, or undo when change fails. change
// reports through its Status, so each step in it that can fail has to return its failure, or a
// half-made change would be committed.
template <typename Change>
Status MountedTree::in_operation(Change change) {
    if (read_only_) return failure(EROFS);
    Result<VolumeOperation> op = vol_.begin_operation();
    if (!op.ok()) return op.status();
    if (Status s = change(); !s.ok()) {
        // The outcome of undo is dropped, so that the caller is told why the change failed.
        static_cast<void>(std::move(*op).undo());
        return s;
    }
    auto now = std::chrono::steady_clock::now();
    // first_change_ moves only when a clean tree turns dirty, last_change_ with each change, so
    // the two span the changes that wait for a write-out. Both are set ahead of commit, so the
    // tree counts as dirty even if commit fails.
    if (!dirty_) first_change_ = now;
    dirty_ = true;
    last_change_ = now;
    return std::move(*op).commit();
}

Result<size_t> MountedTree::write(uint64_t ino, uint64_t offset, std::span<const std::byte> bytes) {
    Status s = in_operation([&]() -> Status {
        Result<Filing> at = filing_of(ino);
        if (!at.ok()) return at.status();
        Result<OpenFork> f = open_fork(*at, Fork::data);
        if (!f.ok()) return f.status();
        if (Status grown = extend_fork(*f, offset); !grown.ok()) return grown;
        if (offset > INT64_MAX) return failure(EFBIG);
        if (Result<uint64_t> pos = f->seek(static_cast<int64_t>(offset), SeekFrom::start);
            !pos.ok())
            return pos.status();
        for (size_t done = 0; done < bytes.size();) {
            Result<size_t> n = f->write(bytes.subspan(done));
            if (!n.ok()) return n.status();
            done += *n;
        }
        // Closed inside the operation, so that a failure to close undoes the bytes written as
        // well.
        return std::move(*f).close();
    });
    if (!s.ok()) return s;
    // The operation keeps all the bytes or none, so success can report the full size.
    return bytes.size();
}

Result<Found> MountedTree::create(uint64_t parent, std::string_view name) {
    Result<std::string> hfs = hfs_name(name);
    if (!hfs.ok()) return hfs.status();
    uint32_t folder = catalog_id_of(parent);
    // A placeholder, since a Result needs something to hold. Once the operation has succeeded, e
    // holds the new entry; otherwise s is returned and e is not looked at.
    Result<Entry> e = failure(EIO);
    Status s = in_operation([&]() -> Status {
        if (Status made = vol_.create(folder, *hfs, settings_.type, settings_.creator); !made.ok())
            return made;
        // The new entry is read back for the ID and attributes the volume gave it. If that fails,
        // the creation is undone too.
        e = vol_.stat(folder, *hfs);
        return e.status();
    });
    if (!s.ok()) return s;
    // Called after the operation has ended well, so a creation that was undone is not entered in
    // inodes_.
    return found(*e);
}

// Takes the same course as create; a folder gets no type or creator.
Result<Found> MountedTree::mkdir(uint64_t parent, std::string_view name) {
    Result<std::string> hfs = hfs_name(name);
    if (!hfs.ok()) return hfs.status();
    uint32_t folder = catalog_id_of(parent);
    Result<Entry> e = failure(EIO);
    Status s = in_operation([&]() -> Status {
        if (Status made = vol_.make_dir(folder, *hfs); !made.ok()) return made;
        e = vol_.stat(folder, *hfs);
        return e.status();
    });
    if (!s.ok()) return s;
    return found(*e);
}

Status MountedTree::unlink(uint64_t parent, std::string_view name) {
    Result<std::string> hfs = hfs_name(name);
    if (!hfs.ok()) return hfs.status();
    uint32_t folder = catalog_id_of(parent);
    return in_operation([&]() -> Status {
        // Read before the removal, both to turn a folder away and to learn the ID, which the name
        // no longer leads to afterwards.
        Result<Entry> e = vol_.stat(folder, *hfs);
        if (!e.ok()) return e.status();
        if (e->is_folder()) return failure(EISDIR);
        if (Status s = vol_.remove(folder, *hfs); !s.ok()) return s;
        // Parent 0 is the mark for an entry that is gone: filing_of answers ENOENT for it if the
        // kernel still holds the number.
        inodes_.refile(e->id, 0, "");
        return {};
    });
}

Status MountedTree::rmdir(uint64_t parent, std::string_view name) {
    Result<std::string> hfs = hfs_name(name);
    if (!hfs.ok()) return hfs.status();
    uint32_t folder = catalog_id_of(parent);
    return in_operation([&]() -> Status {
        Result<Entry> e = vol_.stat(folder, *hfs);
        if (!e.ok()) return e.status();
        if (!e->is_folder()) return failure(ENOTDIR);
        // No check for an empty folder is made here; whatever remove_dir reports is passed on.
        if (Status s = vol_.remove_dir(folder, *hfs); !s.ok()) return s;
        inodes_.refile(e->id, 0, "");
        return {};
    });
}

Status MountedTree::rename(uint64_t parent, std::string_view name, uint64_t new_parent,
                           std::string_view new_name, bool noreplace) {
    Result<std::string> from = hfs_name(name);
    if (!from.ok()) return from.status();
    Result<std::string> to = hfs_name(new_name);
    if (!to.ok()) return to.status();
    uint32_t src_folder = catalog_id_of(parent), dst_folder = catalog_id_of(new_parent);
    return in_operation([&]() -> Status {
        Result<Entry> src = vol_.stat(src_folder, *from);
        if (!src.ok()) return src.status();
        Result<Entry> dst = vol_.stat(dst_folder, *to);
        // ENOENT just means that the new name is free. Any other failure leaves open whether
        // something is there, so the rename stops.
        if (!dst.ok() && dst.status().error() != ENOENT) return dst.status();
        // HFS compares names without regard to case, so renaming "readme" to "README" finds the
        // entry itself at the new name. The IDs are then equal, and it must be neither refused by
        // noreplace nor removed.
        if (dst.ok() && dst->id != src->id) {
            if (noreplace) return failure(EEXIST);
            if (dst->is_folder() && !src->is_folder()) return failure(EISDIR);
            if (!dst->is_folder() && src->is_folder()) return failure(ENOTDIR);
            // The entry being replaced goes first, in the same operation as the rename: if the
            // rename then fails, undoing brings it back.
            Status gone =
                dst->is_folder() ? vol_.remove_dir(dst_folder, *to) : vol_.remove(dst_folder, *to);
            if (!gone.ok()) return gone;
        }
        if (Status s = vol_.rename(src_folder, *from, dst_folder, *to); !s.ok()) return s;
        // inodes_ is touched after the volume's rename has succeeded, since undoing an operation
        // of the volume does not reach this table.
        if (dst.ok() && dst->id != src->id) inodes_.refile(dst->id, 0, "");
        // The moved entry keeps its number and gets its new place. Entries inside a moved folder
        // need no refiling, as they are filed under its ID, not its path.
        inodes_.refile(src->id, dst_folder, *to);
        return {};
    });
}

Result<struct stat> MountedTree::setattr(uint64_t ino, const AttrChange& change) {
    // HFS keeps no owner: only the one every entry shows can be given.
    if ((change.uid && change.new_uid != settings_.uid) ||
        (change.gid && change.new_gid != settings_.gid))
        return failure(EPERM);
    // Size, mode and time are changed in one operation, so a request for several of them is
    // carried out whole or not at all. A request that merely gives the present owner skips it and
    // gets the attributes back, even on a read-only tree.
    bool attributes = change.mode || change.mtime;
    if (change.size || attributes) {
        Status s = in_operation([&]() -> Status {
            Result<Filing> at = filing_of(ino);
            if (!at.ok()) return at.status();
            if (change.size) {
                Result<OpenFork> f = open_fork(*at, Fork::data);
                if (!f.ok()) return f.status();
                if (Status cut = f->truncate(change.new_size); !cut.ok()) return cut;
                // Does nothing when the fork already has new_size bytes, so the same two steps
                // serve a cut and a growth.
                if (Status grown = extend_fork(*f, change.new_size); !grown.ok()) return grown;
                if (Status closed = std::move(*f).close(); !closed.ok()) return closed;
            }
            if (!attributes) return {};
            // Read after the fork is closed, so that the attributes written below start from the
            // entry as the new size left it, and the time asked for is set last.
            Result<Entry> e = entry_of(ino);
            if (!e.ok()) return e.status();
            // Of the mode, the owner's write bit alone is kept, as the lock: 0644 unlocks a file,
            // 0444 locks it. For a folder the mode is accepted without effect, and the getattr at
            // the end shows what really holds.
            if (change.mode && !e->is_folder()) e->locked = !(change.new_mode & S_IWUSR);
            if (change.mtime) e->modified = change.new_mtime;
            if (ino == ROOT_INODE) return vol_.set_attributes(ROOT_PATH, *e);
            return vol_.set_attributes(at->parent, at->name, *e);
        });
        if (!s.ok()) return s;
    }
    return getattr(ino);
}

Result<std::vector<ExtendedAttribute>> MountedTree::volume_attributes(uint64_t ino) {
    Result<Entry> e = entry_of(ino);
    if (!e.ok()) return e.status();
    if (e->is_folder()) return std::vector<ExtendedAttribute>();
    Result<Filing> at = filing_of(ino);
    if (!at.ok()) return at.status();
    Result<OpenFork> f = open_fork(*at, Fork::data);
    if (!f.ok()) return f.status();
    return f->extended_attributes();
}

// The Finder's names are tried first, then the volume's own attributes, so a name that both know
// means the Finder's. listxattr leaves out the volume's attribute in that case to match.
Result<std::string> MountedTree::getxattr(uint64_t ino, std::string_view name) {
    std::optional<FinderAttribute> attr = finder_attribute(name);
    if (!attr) {
        std::optional<std::string> own = volume_attribute_name(name);
        if (!own) return failure(ENODATA);
        Result<std::vector<ExtendedAttribute>> all = volume_attributes(ino);
        if (!all.ok()) return all.status();
        for (ExtendedAttribute& a : *all)
            if (a.name == *own) return std::move(a.value);
        return failure(ENODATA);
    }
    Result<Entry> e = entry_of(ino);
    if (!e.ok()) return e.status();
    if (*attr != FinderAttribute::resource_fork) return entry_attribute(*e, *attr);
    // An empty resource fork counts as none, here as in setxattr and removexattr.
    if (e->is_folder() || e->resource_size == 0) return failure(ENODATA);
    // No host passes a longer attribute value, so a larger fork is not read
    // into memory for nothing.
    if (e->resource_size > ATTRIBUTE_VALUE_MAX) return failure(E2BIG);
    std::string bytes(e->resource_size, '\0');
    Result<size_t> n =
        read(ino, Fork::resource, 0, std::as_writable_bytes(std::span(bytes.data(), bytes.size())));
    if (!n.ok()) return n.status();
    // The string was sized by the catalog's figure; if the fork gave fewer bytes, the zeros left
    // over must not pass for content.
    bytes.resize(*n);
    return bytes;
}

Result<std::string> MountedTree::listxattr(uint64_t ino) {
    Result<Entry> e = entry_of(ino);
    if (!e.ok()) return e.status();
    std::string names = attribute_names(*e);
    Result<std::vector<ExtendedAttribute>> all = volume_attributes(ino);
    if (!all.ok()) return all.status();
    for (const ExtendedAttribute& a : *all) {
        // A name of the Finder's attributes stays theirs.
        if (finder_attribute(shown_attribute_name(a.name))) continue;
        names += shown_attribute_name(a.name);
        // The list is made of names that each end in a zero byte, the form listxattr(2) returns.
        names += '\0';
    }
    return names;
}

// Cuts the fork to nothing before writing, so a failure halfway has already lost the old bytes. It
// must therefore run inside in_operation, as both callers do, to be undone. An empty value leaves
// the fork at length 0, which is how removexattr removes it.
Status MountedTree::set_resource_fork(uint64_t ino, std::string_view value) {
    Result<Filing> at = filing_of(ino);
    if (!at.ok()) return at.status();
    Result<OpenFork> f = open_fork(*at, Fork::resource);
    if (!f.ok()) return f.status();
    if (Status cut = f->truncate(0); !cut.ok()) return cut;
    std::span<const std::byte> bytes = std::as_bytes(std::span(value.data(), value.size()));
    for (size_t done = 0; done < bytes.size();) {
        Result<size_t> n = f->write(bytes.subspan(done));
        if (!n.ok()) return n.status();
        done += *n;
    }
    return std::move(*f).close();
}

Status MountedTree::setxattr(uint64_t ino, std::string_view name, std::string_view value,
                             bool create, bool replace) {
    std::optional<FinderAttribute> attr = finder_attribute(name);
    if (!attr) return failure(ENOTSUP);
    Result<Entry> e = entry_of(ino);
    if (!e.ok()) return e.status();
    bool rsrc = *attr == FinderAttribute::resource_fork;
    if (rsrc && e->is_folder()) return failure(ENOTSUP);
    // The Finder's fields exist for each entry, so create fails for them and replace passes. A
    // resource fork is there once it has bytes: with an empty one create passes and replace gives
    // ENODATA.
    bool there = !rsrc || e->resource_size > 0;
    if (create && there) return failure(EEXIST);
    if (replace && !there) return failure(ENODATA);
    return in_operation([&]() -> Status {
        if (rsrc) return set_resource_fork(ino, value);
        // Changes the copy in e; the volume sees it with set_attributes. A value that is refused
        // here thus leaves the catalog as it was.
        if (Status s = set_entry_attribute(*e, *attr, value); !s.ok()) return s;
        if (ino == ROOT_INODE) return vol_.set_attributes(ROOT_PATH, *e);
        Result<Filing> at = filing_of(ino);
        if (!at.ok()) return at.status();
        return vol_.set_attributes(at->parent, at->name, *e);
    });
}

Status MountedTree::removexattr(uint64_t ino, std::string_view name) {
    std::optional<FinderAttribute> attr = finder_attribute(name);
    if (!attr) return failure(ENODATA);
    // The Finder's fields are always there; only the resource fork can go.
    if (*attr != FinderAttribute::resource_fork) return failure(ENOTSUP);
    Result<Entry> e = entry_of(ino);
    if (!e.ok()) return e.status();
    if (e->is_folder() || e->resource_size == 0) return failure(ENODATA);
    // The checks above come before in_operation, so on a read-only tree a missing fork still gives
    // ENODATA, not EROFS.
    return in_operation([&] { return set_resource_fork(ino, ""); });
}

Result<struct statvfs> MountedTree::statfs() {
    Result<VolumeInfo> info = vol_.info();
    if (!info.ok()) return info.status();
    struct statvfs sv {};
    // The fallback keeps the divisions below from dividing by 0.
    uint64_t bs = info->block_size ? info->block_size : 512;
    sv.f_bsize = bs;
    sv.f_frsize = bs;
    sv.f_blocks = info->total_bytes / bs;
    sv.f_bfree = info->free_bytes / bs;
    sv.f_bavail = sv.f_bfree;
    // Entries take room in the catalog, not a table of inodes: as many more
    // as there are free blocks, roughly.
    sv.f_files = uint64_t{info->files} + info->folders + sv.f_bfree;
    sv.f_ffree = sv.f_bfree;
    sv.f_favail = sv.f_bfree;
    sv.f_namemax = EntryName::max_size;
    return sv;
}

Status MountedTree::write_out() {
    if (read_only_) return {};
    // With nothing changed there is nothing to flush, unless the last write-out failed: then it is
    // tried again even without a new change.
    if (!dirty_ && failed_write_out_.ok()) return {};
    // Cleared before the flush and left so if it fails; from then on failed_write_out_ is what
    // remembers that a write-out is still owed.
    dirty_ = false;
    failed_write_out_ = vol_.flush();
    return failed_write_out_;
}

}  // namespace quivane
