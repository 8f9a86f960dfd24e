// MFS's driver: a volume mounted for reading only, its Finder folders as
// the interface's folders, its forks read through the block map. Every
// change fails with the read-only failure of FileSystem.
#include "api/mfs_driver.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "hfs/volume/session.h"
#include "mfs/volume.h"
#include "util/codec.h"

namespace quivane {

namespace {

// Declared ahead because forks and listings point back to the mount that owns them. Their calls
// receive only the handle, so this pointer is how they reach the volume, and how closing finds the
// list to remove them from.
struct MfsMount;

// One open file, positioned in one of its two forks. The file pointer leads into the volume's own
// file table, so it is good only while the mount lives.
struct MfsFork {
    MfsMount* mount;
    const MfsFile* file;
    Fork fork = Fork::data;
    // Must belong to the fork named above, since read pairs these blocks with that fork's length;
    // select_fork replaces both together.
    std::vector<uint16_t> blocks;  // of the fork selected
    uint64_t position = 0;
};

struct MfsListing {
    MfsMount* mount;
    // Indices into the volume's nodes(), not folder ids. Kept in reverse so that next_entry can
    // take each from the back without shifting the rest.
    std::vector<size_t> nodes;  // what is left to read, last first
};

// Owns the volume and everything opened on it. The handles given out are the addresses of the held
// objects, hence the unique_ptrs: the vectors may grow and move their elements while the objects
// stay where they are.
struct MfsMount {
    std::unique_ptr<MfsVolume> vol;
    // The id of an existing folder: change_dir and set_cwd check their target before storing it.
    // Relative paths are resolved from here.
    uint32_t cwd = ROOT_ID;
    std::vector<std::unique_ptr<MfsFork>> forks;
    std::vector<std::unique_ptr<MfsListing>> listings;
};

// The driver handles are these structs under another pointer type. The casts check nothing, so a
// handle must be one this driver gave out and has not yet closed.
MfsMount* lower(DriverVolume* vol) {
    return reinterpret_cast<MfsMount*>(vol);
}
MfsFork* lower(DriverFork* file) {
    return reinterpret_cast<MfsFork*>(file);
}
MfsListing* lower(DriverListing* dir) {
    return reinterpret_cast<MfsListing*>(dir);
}

const char* const READ_ONLY = "MFS volumes are read-only";

// The entry of a node of the volume's tree.
void to_entry(const MfsVolume& vol, const MfsNode& node, Entry& entry) {
    // Starting from a fresh entry clears what an earlier node left in it; the folder branch
    // returns early and relies on this for the file's fields.
    entry = Entry();
    entry.name = EntryName(node.name);
    entry.id = node.id;
    entry.parent = node.parent;
    if (node.folder) {
        entry.kind = EntryKind::folder;
        // The count is capped, not truncated: 70000 children are reported as 65535, where a bare
        // cast would give 4464.
        entry.valence = static_cast<uint16_t>(std::min<size_t>(node.children.size(), UINT16_MAX));
        // A folder node is given the volume's dates, not dates of its own.
        entry.created = host_time_from_mac(vol.mdb().drCrDate);
        entry.modified = host_time_from_mac(vol.mdb().drLsBkUp);
        return;
    }
    const MfsFile& f = vol.files()[node.file];
    // The Finder's words as stored on disk: type in bytes 0 to 3, creator in 4 to 7, flags in 8
    // and 9, then the vertical and the horizontal position.
    const unsigned char* info = f.flUsrWds.data();
    entry.kind = EntryKind::file;
    entry.locked = f.flFlags & MFS_ENTRY_LOCKED;
    entry.created = host_time_from_mac(f.flCrDat);
    entry.modified = host_time_from_mac(f.flMdDat);
    std::copy(info, info + 4, entry.type.bytes.begin());
    std::copy(info + 4, info + 8, entry.creator.bytes.begin());
    entry.finder_flags = static_cast<uint16_t>(get_word(info + 8));
    entry.location = {get_word(info + 10), get_word(info + 12)};
    entry.data_size = f.flLgLen;
    entry.resource_size = f.flRLgLen;
    // The same bytes are also kept raw, beside the fields decoded from them above.
    std::copy(info, info + MFS_FINFO_SIZE, entry.finder_info.begin());
}

// Holds no data of its own: all state of a volume is in its MfsMount, so one constant object
// serves every mount.
class MfsFileSystem final : public FileSystem {
   public:
    constexpr MfsFileSystem() = default;

    const char* name() const override { return "MFS"; }
    bool can_write() const override { return false; }

    // Declined means the volume is not for this driver, while failed carries an error met in
    // opening it. Partitions 0 and 1 both go on to the open.
    MountAttempt mount(const MountRequest& request) const override {
        // MFS lies on floppies: never in a partition of a partitioned medium.
        if (request.partition > 1) return MountAttempt::declined();
        Session* session = request.session.raw();
        Result<std::unique_ptr<MfsVolume>> opened =
            MfsVolume::open(request.path, session ? &session->layer_hook : nullptr);
        if (!opened.ok()) return MountAttempt::failed(opened.status());
        // An open that succeeds with a null pointer found no volume to mount, which is not an
        // error.
        if (!*opened) return MountAttempt::declined();
        // Should this allocation fail, the opened volume is still held by its unique_ptr and goes
        // with it on return.
        auto* mount = new (std::nothrow) MfsMount();
        if (!mount) return MountAttempt::failed(Status::failure(nullptr, ENOMEM));
        mount->vol = std::move(*opened);
        return MountAttempt::mounted(reinterpret_cast<DriverVolume*>(mount));
    }

    // Forks and listings still open are destroyed along with the mount, so their handles must not
    // be used or closed afterwards.
    Status unmount(DriverVolume* vol) const override {
        delete lower(vol);
        return {};
    }

    Result<VolumeInfo> info(DriverVolume* vol) const override {
        const MfsVolume& v = *lower(vol)->vol;
        const MfsMdb& m = v.mdb();
        VolumeInfo info;
        info.name = m.drVN;
        info.locked = true;
        // Widened before multiplying so that the product is formed in 64 bits; 391 blocks of 1024
        // bytes make 400384.
        info.total_bytes = uint64_t{m.drNmAlBlks} * m.drAlBlkSiz;
        // A damaged free count cannot exceed the volume: 500 free blocks out of 391 count as 391.
        info.free_bytes = uint64_t{std::min(m.drFreeBks, m.drNmAlBlks)} * m.drAlBlkSiz;
        info.block_size = m.drAlBlkSiz;
        info.clump_size = m.drClpSiz;
        info.files = static_cast<uint32_t>(v.files().size());
        // The root is a folder node too, but is left out of the count.
        info.folders = static_cast<uint32_t>(
            std::count_if(v.nodes().begin(), v.nodes().end(),
                          [](const MfsNode& n) { return n.folder && n.id != ROOT_ID; }));
        info.created = host_time_from_mac(m.drCrDate);
        info.modified = host_time_from_mac(m.drLsBkUp);
        info.backed_up = host_time_from_mac(m.drLsBkUp);
        return info;
    }

    // A reason given by the medium comes before the general one, which applies whenever the medium
    // has none.
    const char* readonly_reason(DriverVolume* vol) const override {
        const char* medium = lower(vol)->vol->medium_readonly_reason();
        return medium ? medium : READ_ONLY;
    }

    bool is_medium(DriverVolume* vol, const char* host_path) const override {
        return lower(vol)->vol->is_medium(host_path);
    }

    // The current folder changes only after the path has resolved to a folder; on failure it stays
    // as it was.
    Status change_dir(DriverVolume* vol, const char* path) const override {
        Result<const MfsNode*> node = resolve(vol, path);
        if (!node.ok()) return node.status();
        if (!(*node)->folder) return Status::failure(nullptr, ENOTDIR);
        lower(vol)->cwd = (*node)->id;
        return {};
    }

    uint32_t cwd(DriverVolume* vol) const override { return lower(vol)->cwd; }

    Status set_cwd(DriverVolume* vol, uint32_t folder) const override {
        if (!lower(vol)->vol->folder(folder)) return Status::failure(nullptr, ENOENT);
        lower(vol)->cwd = folder;
        return {};
    }

    Result<FolderThread> folder_thread(DriverVolume* vol, uint32_t folder) const override {
        const MfsNode* node = lower(vol)->vol->folder(folder);
        if (!node) return Status::failure(nullptr, ENOENT);
        return FolderThread{node->parent, node->name.substr(0, EntryName::max_size)};
    }

    Result<Entry> stat(DriverVolume* vol, const char* path) const override {
        Result<const MfsNode*> node = resolve(vol, path);
        if (!node.ok()) return node.status();
        Entry entry;
        to_entry(*lower(vol)->vol, **node, entry);
        return entry;
    }

    Result<Entry> stat_in(DriverVolume* vol, uint32_t folder, const char* name) const override {
        Result<const MfsNode*> node = lookup_in(vol, folder, name);
        if (!node.ok()) return node.status();
        Entry entry;
        to_entry(*lower(vol)->vol, **node, entry);
        return entry;
    }

    Result<DriverListing*> list(DriverVolume* vol, const char* path) const override {
        // "" lists the roots of the session's volumes: this volume's, here.
        if (*path == '\0') return listing(vol, {0});
        Result<const MfsNode*> node = resolve(vol, path);
        if (!node.ok()) return node.status();
        return listing_of(vol, **node);
    }

    Result<DriverListing*> list_folder(DriverVolume* vol, uint32_t folder) const override {
        const MfsNode* node = lower(vol)->vol->folder(folder);
        if (!node) return Status::failure(nullptr, ENOENT);
        return listing_of(vol, *node);
    }

    // At the end the entry is left untouched. A node is removed only after its entry has been
    // filled in.
    Result<bool> next_entry(DriverListing* dir, Entry& entry) const override {
        MfsListing* l = lower(dir);
        if (l->nodes.empty()) return false;
        const MfsVolume& v = *l->mount->vol;
        to_entry(v, v.nodes()[l->nodes.back()], entry);
        l->nodes.pop_back();
        return true;
    }

    // Removing the owner from the mount's list destroys the listing, so dir is dead on return.
    void close_listing(DriverListing* dir) const override {
        MfsListing* l = lower(dir);
        std::erase_if(l->mount->listings, [l](const auto& held) { return held.get() == l; });
    }

    Result<DriverFork*> open(DriverVolume* vol, const char* path) const override {
        Result<const MfsNode*> node = resolve(vol, path);
        if (!node.ok()) return node.status();
        return open_node(vol, **node);
    }

    Result<DriverFork*> open_in(DriverVolume* vol, uint32_t folder,
                                const char* name) const override {
        Result<const MfsNode*> node = lookup_in(vol, folder, name);
        if (!node.ok()) return node.status();
        return open_node(vol, **node);
    }

    // The new block list is fetched before anything changes, so a failure leaves the old fork
    // selected at its old position. Success rewinds to the start, even when the same fork is
    // selected again.
    Status select_fork(DriverFork* file, Fork fork) const override {
        MfsFork* f = lower(file);
        Result<std::vector<uint16_t>> blocks =
            f->mount->vol->fork_blocks(*f->file, fork == Fork::resource);
        if (!blocks.ok()) return blocks.status();
        f->blocks = std::move(*blocks);
        f->fork = fork;
        f->position = 0;
        return {};
    }

    Fork fork_of(DriverFork* file) const override { return lower(file)->fork; }

    // Moves the position by the bytes actually read, which may be fewer than the buffer holds; a
    // failed read leaves it in place.
    Result<size_t> read(DriverFork* file, std::span<std::byte> buffer) const override {
        MfsFork* f = lower(file);
        Result<size_t> n =
            f->mount->vol->read(f->blocks, length(*f), f->position,
                                reinterpret_cast<unsigned char*>(buffer.data()), buffer.size());
        if (n.ok()) f->position += *n;
        return n;
    }

    Result<uint64_t> seek(DriverFork* file, int64_t offset, SeekFrom from) const override {
        MfsFork* f = lower(file);
        // The position never exceeds INT64_MAX, because the sum below is capped there, so this
        // cast cannot turn it negative.
        int64_t base = from == SeekFrom::start      ? 0
                       : from == SeekFrom::position ? static_cast<int64_t>(f->position)
                                                    : int64_t{length(*f)};
        // Only a negative offset can lead before the start: from 100, an offset of -150 gives -50
        // and fails with the position unchanged. The base is never negative, so the sum tested
        // here cannot overflow.
        if ((offset < 0 && base + offset < 0)) return Status::failure(nullptr, EINVAL);
        // A fork is at most 4 GiB: a position past it reads as its end.
        f->position = static_cast<uint64_t>(base + std::min<int64_t>(offset, INT64_MAX - base));
        return f->position;
    }

    // Finds the node by the address of its file record, which works because open_node took its
    // pointer from the same table. The scan goes through the nodes one by one.
    Result<Entry> fork_entry(DriverFork* file) const override {
        MfsFork* f = lower(file);
        const MfsVolume& v = *f->mount->vol;
        for (const MfsNode& n : v.nodes()) {
            if (!n.folder && &v.files()[n.file] == f->file) {
                Entry entry;
                to_entry(v, n, entry);
                return entry;
            }
        }
        return Status::failure(nullptr, ENOENT);
    }

    // Destroys the fork through the mount's list. There are no written data to flush, so closing
    // reports success.
    Status close_fork(DriverFork* file) const override {
        MfsFork* f = lower(file);
        std::erase_if(f->mount->forks, [f](const auto& held) { return held.get() == f; });
        return {};
    }

   private:
    static Result<const MfsNode*> resolve(DriverVolume* vol, const char* path) {
        return lower(vol)->vol->resolve(lower(vol)->cwd, path);
    }

    // Looks up one name directly in the given folder, without regard to the current folder. A
    // missing folder is reported before a bad name, and an overlong name is refused before the
    // search.
    static Result<const MfsNode*> lookup_in(DriverVolume* vol, uint32_t folder, const char* name) {
        const MfsVolume& v = *lower(vol)->vol;
        const MfsNode* dir = v.folder(folder);
        if (!dir) return Status::failure(nullptr, ENOENT);
        if (*name == '\0') return Status::failure("empty path", ENOENT);
        if (std::string_view(name).size() > EntryName::max_size)
            return Status::failure(nullptr, ENAMETOOLONG);
        const MfsNode* node = v.child(*dir, name);
        if (!node) return Status::failure(nullptr, ENOENT);
        return node;
    }

    // The length in bytes of the selected fork, not of its allocated blocks.
    static uint32_t length(const MfsFork& f) {
        return f.fork == Fork::resource ? f.file->flRLgLen : f.file->flLgLen;
    }

    // Takes the nodes in reading order and turns them round: children 3, 5, 9 are held as 9, 5, 3,
    // so that 3 is read first. The vector is the listing's own, and the mount keeps the listing
    // until it is closed.
    static Result<DriverListing*> listing(DriverVolume* vol, std::vector<size_t> nodes) {
        auto l = std::make_unique<MfsListing>(MfsListing{lower(vol), std::move(nodes)});
        std::reverse(l->nodes.begin(), l->nodes.end());
        MfsListing* raw = l.get();
        lower(vol)->listings.push_back(std::move(l));
        return reinterpret_cast<DriverListing*>(raw);
    }

    static Result<DriverListing*> listing_of(DriverVolume* vol, const MfsNode& node) {
        if (!node.folder) return Status::failure(nullptr, ENOTDIR);
        return listing(vol, node.children);
    }

    // A file opens on its data fork, matching the default in MfsFork. The fork joins the mount's
    // list only once its blocks are known, so a failure leaves nothing behind.
    Result<DriverFork*> open_node(DriverVolume* vol, const MfsNode& node) const {
        if (node.folder) return Status::failure(nullptr, EISDIR);
        MfsMount* m = lower(vol);
        auto f = std::make_unique<MfsFork>();
        f->mount = m;
        f->file = &m->vol->files()[node.file];
        Result<std::vector<uint16_t>> blocks = m->vol->fork_blocks(*f->file, false);
        if (!blocks.ok()) return blocks.status();
        f->blocks = std::move(*blocks);
        MfsFork* raw = f.get();
        m->forks.push_back(std::move(f));
        return reinterpret_cast<DriverFork*>(raw);
    }
};

// Initialized at compile time, so it is ready even for code that runs during static initialization
// elsewhere.
constinit const MfsFileSystem mfs;

}  // namespace

const FileSystem& mfs_file_system() {
    return mfs;
}

}  // namespace quivane
