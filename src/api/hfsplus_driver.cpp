// HFS Plus's driver: paths walked through the catalog, entries made from
// its records, forks read through their extents. Names cross as UTF-8,
// composed (VolumeInfo::names_utf8); every change is refused as the
// read-only failure.
#include "api/hfsplus_driver.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hfsplus/catalog_records.h"
#include "hfsplus/name_order.h"
#include "hfsplus/plus_attributes.h"
#include "hfsplus/plus_catalog.h"
#include "hfsplus/plus_names.h"
#include "hfsplus/plus_volume.h"
#include "platform/host_medium.h"
#include "util/codec.h"

namespace quivane {

namespace {

// Seconds from 1904 to 1970: HFS Plus dates are UTC.
constexpr int64_t MAC_EPOCH_OFFSET = 2082844800;

// What a DriverListing handle points to, made by list or list_folder and freed by close_listing.
// It borrows vol, so the volume must stay mounted until the listing is closed.
struct PlusListing {
    PlusVolume* vol;
    FolderWalk walk;
    // The listing of "": the root alone, then the end.
    bool roots;
    // Set by the first next_entry on a listing of the root alone; it has no part in an ordinary
    // folder's listing.
    bool roots_done = false;
    PlusEntry entry;  // the last one read, its storage reused
};

// What a DriverFork handle points to. Both forks are mapped at open, so changing forks needs no
// catalog access and cannot fail. The entry is the one found at open, and vol is borrowed: close
// the fork before unmounting.
struct PlusOpenFork {
    PlusVolume* vol;
    PlusEntry entry;
    PlusFork data;
    PlusFork resource;
    Fork which = Fork::data;
    // One position serves whichever fork is selected, which is why select_fork resets it.
    uint64_t pos = 0;

    const PlusFork& fork() const { return which == Fork::data ? data : resource; }
};

// The own() overloads turn a handle back into the object this driver allocated for it. Nothing is
// checked, so a handle from another driver must never reach them.
PlusVolume* own(DriverVolume* vol) {
    return reinterpret_cast<PlusVolume*>(vol);
}
PlusListing* own(DriverListing* dir) {
    return reinterpret_cast<PlusListing*>(dir);
}
PlusOpenFork* own(DriverFork* file) {
    return reinterpret_cast<PlusOpenFork*>(file);
}

// Widened to 64 bits before the subtraction, so dates before 1970 come out negative instead of
// wrapping: 2,082,844,800 gives 0, and a stored 0 gives -2,082,844,800, the start of 1904.
time_t host_time(uint32_t mac) {
    return static_cast<time_t>(int64_t{mac} - MAC_EPOCH_OFFSET);
}

// The signed type matters for coordinates: the bits 0xFFFF read as -1, a place left of or above
// the origin. to_entry casts back to unsigned where the word holds flags.
int16_t word16(const uint8_t* p) {
    return get_word(p);
}

// Sets each field for either kind, since a listing may reuse one Entry. The first eight Finder
// bytes depend on the kind: a folder has its window there, a file its type and creator. Flags at
// byte 8 and location at bytes 10 and 12 are read alike for both.
void to_entry(const PlusEntry& e, Entry& out) {
    const PlusCatalogRecord& r = e.rec;
    const uint8_t* f = r.finder.data();
    out.name.assign(utf8_from_plus(e.name));
    out.kind = r.is_folder() ? EntryKind::folder : EntryKind::file;
    // The lock bit counts for files alone; a folder is reported unlocked whatever its flags hold.
    out.locked = !r.is_folder() && (r.flags & kHFSFileLockedMask);
    out.id = r.id;
    out.parent = e.parent;
    out.created = host_time(r.createDate);
    out.modified = host_time(r.contentModDate);
    out.backed_up = host_time(r.backupDate);
    out.finder_flags = static_cast<uint16_t>(word16(f + 8));
    out.location = {word16(f + 10), word16(f + 12)};
    std::memcpy(out.finder_info.data(), f, out.finder_info.size());
    if (r.is_folder()) {
        // The catalog counts in 32 bits and the entry in 16, so larger counts stop at the limit:
        // 70,000 items are reported as 65,535, where a bare cast would give 4,464.
        out.valence = static_cast<uint16_t>(std::min<uint32_t>(r.valence, UINT16_MAX));
        out.window = {word16(f), word16(f + 2), word16(f + 4), word16(f + 6)};
        out.data_size = out.resource_size = 0;
        out.type = out.creator = FourCC();
    } else {
        out.valence = 0;
        out.window = Rect();
        out.data_size = r.dataFork.logicalSize;
        out.resource_size = r.resourceFork.logicalSize;
        std::memcpy(out.type.bytes.data(), f, 4);
        std::memcpy(out.creator.bytes.data(), f + 4, 4);
    }
}

Entry entry_of(const PlusEntry& e) {
    Entry out;
    to_entry(e, out);
    return out;
}

// Whether name is the volume's, case-insensitively as the catalog orders.
bool names_volume(const PlusVolume* vol, std::string_view name) {
    // Both names go through the same conversion, so they are compared in one form. If either
    // cannot be converted the answer is no, and resolve then reports ENOENT.
    Result<PlusName> a = plus_from_utf8(name);
    Result<PlusName> b = plus_from_utf8(vol->name);
    if (!a.ok() || !b.ok()) return false;
    std::string ka, kb;
    // The comparison reads bytes, high byte first, so each 16-bit unit is split in that order
    // whatever the host's own: U+0041 becomes 00 41.
    auto bytes = [](const PlusName& n) {
        std::string out;
        for (char16_t c : n) {
            out += static_cast<char>(c >> 8);
            out += static_cast<char>(c & 0xFF);
        }
        return out;
    };
    ka = bytes(*a);
    kb = bytes(*b);
    const auto* pa = reinterpret_cast<const unsigned char*>(ka.data());
    const auto* pb = reinterpret_cast<const unsigned char*>(kb.data());
    // The lengths are counted in 16-bit units, not bytes: a three-letter name passes 3, though its
    // buffer holds 6 bytes.
    return compare_folded(pa, a->size(), pb, b->size()) == 0;
}

// The entry at path from the current folder or the root: it, or the failure.
Result<PlusEntry> resolve(PlusVolume* vol, std::string_view path) {
    // An empty path names no entry. list accepts one, but handles it before it gets here.
    if (path.empty()) return Status::failure(nullptr, ENOENT);
    uint32_t folder = vol->cwd;
    std::string_view rest = path;
    size_t colon = path.find(':');
    // Without a colon the path is one name in the current folder, even if it equals the volume's
    // name.
    if (colon == std::string_view::npos) {
        Result<PlusName> name = plus_from_utf8(path);
        if (!name.ok()) return name.status();
        return catalog_entry(vol, folder, *name);
    }
    // A leading colon makes the path relative to the current folder. Otherwise the text before the
    // first colon must be this volume's name, and the walk starts at the root.
    if (colon == 0) {
        rest = path.substr(1);
    } else {
        if (!names_volume(vol, path.substr(0, colon))) return Status::failure(nullptr, ENOENT);
        folder = kHFSRootFolderID;
        rest = path.substr(colon + 1);
    }
    // Splits at every colon and keeps empty pieces. ":a::b" gives a, an empty piece and b: into a,
    // back up, then to b. "Vol:" and ":" leave one empty piece, dropped below, so they name the
    // starting folder itself; "::" leaves two, and the one that remains goes up a level.
    std::vector<std::string_view> parts;
    for (size_t at = 0;;) {
        size_t end = rest.find(':', at);
        parts.push_back(rest.substr(at, end == std::string_view::npos ? end : end - at));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    // A colon at the end closes the last name; each other empty name goes up.
    if (parts.back().empty()) parts.pop_back();
    // Loaded before the walk, so that a path with no pieces left still has an entry to return and
    // the first step has an id and a parent to work from.
    Result<PlusEntry> at = folder_entry(vol, folder);
    if (!at.ok()) return at.status();
    for (std::string_view part : parts) {
        // Tested before each step, not after the last: a file may end the path, but any piece
        // after it, even an empty one, fails with ENOTDIR.
        if (!at->rec.is_folder()) return Status::failure(nullptr, ENOTDIR);
        if (part.empty()) {
            // Up one; the root has no folder above it.
            if (at->rec.id == kHFSRootFolderID) continue;
            at = folder_entry(vol, at->parent);
        } else {
            Result<PlusName> name = plus_from_utf8(part);
            if (!name.ok()) return name.status();
            at = catalog_entry(vol, at->rec.id, *name);
        }
        if (!at.ok()) return at.status();
    }
    return at;
}

// The name is one item of the given folder: it is not split at colons, and the current folder
// plays no part.
Result<PlusEntry> resolve_in(PlusVolume* vol, uint32_t folder, const char* name) {
    Result<PlusName> n = plus_from_utf8(name);
    if (!n.ok()) return n.status();
    return catalog_entry(vol, folder, *n);
}

// Takes the lookup's result as it is, so callers can pass resolve or folder_entry straight in, and
// a failed lookup becomes the listing's failure. The returned object is the caller's until
// close_listing.
Result<DriverListing*> listing_of(PlusVolume* vol, Result<PlusEntry> folder) {
    if (!folder.ok()) return folder.status();
    if (!folder->rec.is_folder()) return Status::failure(nullptr, ENOTDIR);
    auto* dir = new PlusListing{vol, FolderWalk(vol, folder->rec.id, false), false, false, {}};
    return reinterpret_cast<DriverListing*>(dir);
}

// Both forks are mapped before anything is allocated, so a failure in either one opens nothing and
// leaves nothing to free. It also means that a file whose resource fork cannot be mapped does not
// open for its data fork.
Result<DriverFork*> open_entry(PlusVolume* vol, Result<PlusEntry> file) {
    if (!file.ok()) return file.status();
    if (file->rec.is_folder()) return Status::failure(nullptr, EISDIR);
    const PlusCatalogRecord& r = file->rec;
    Result<PlusFork> data = map_fork(vol, r.id, PLUS_DATA_FORK, r.dataFork);
    if (!data.ok()) return data.status();
    Result<PlusFork> resource = map_fork(vol, r.id, PLUS_RESOURCE_FORK, r.resourceFork);
    if (!resource.ok()) return resource.status();
    auto* f = new PlusOpenFork{vol, *file, std::move(*data), std::move(*resource)};
    return reinterpret_cast<DriverFork*>(f);
}

// Stateless like HFS's driver, with all state behind the handles. It overrides no operation that
// changes a volume, so those calls reach FileSystem's own versions.
class HfsPlusFileSystem final : public FileSystem {
   public:
    constexpr HfsPlusFileSystem() = default;

    const char* name() const override { return "HFS+"; }
    // With false here, mount_medium's attempt asks for a read-only mount; if the caller insisted
    // on writing, it unmounts the volume again and returns the read-only failure.
    bool can_write() const override { return false; }

    // release() hands the volume to the handle, and unmount is what frees it. EINVAL is taken as
    // "not this file system's medium" and lets the search go on; any other error ends it.
    MountAttempt mount(const MountRequest& request) const override {
        Result<std::unique_ptr<PlusVolume>> vol =
            mount_plus_volume(request.path, request.partition);
        if (vol.ok()) return MountAttempt::mounted(reinterpret_cast<DriverVolume*>(vol->release()));
        if (vol.status().error() == EINVAL) return MountAttempt::declined();
        return MountAttempt::failed(vol.status());
    }

    // Frees the volume that open forks and listings still point to, so they must be closed first.
    Status unmount(DriverVolume* vol) const override {
        delete own(vol);
        return {};
    }

    Result<VolumeInfo> info(DriverVolume* v) const override {
        const PlusVolume* vol = own(v);
        const HFSPlusVolumeHeader& vh = vol->vh;
        VolumeInfo info;
        info.name = vol->name;
        // Always reported locked, since this driver cannot write, whatever the volume's own
        // attributes say.
        info.locked = true;
        // One factor is widened first, so the product is formed in 64 bits: 2,000,000 blocks of
        // 4,096 bytes make 8,192,000,000, which 32 bits cannot hold.
        info.total_bytes = uint64_t{vh.totalBlocks} * vh.blockSize;
        info.free_bytes = uint64_t{vh.freeBlocks} * vh.blockSize;
        info.block_size = vh.blockSize;
        info.clump_size = vh.dataClumpSize;
        info.files = vh.fileCount;
        info.folders = vh.folderCount;
        // The creation date alone is kept in local time on HFS Plus, so it needs its own
        // conversion; host_time would be off by the zone's offset.
        info.created = host_time_from_mac(vh.createDate);  // local time
        info.modified = host_time(vh.modifyDate);
        info.backed_up = host_time(vh.backupDate);
        info.names_utf8 = true;
        info.partition = vol->pnum;
        return info;
    }

    const char* readonly_reason(DriverVolume*) const override {
        return "HFS+ volumes are read-only";
    }

    bool is_medium(DriverVolume* vol, const char* host_path) const override {
        HostFileId a, b;
        // The identities are compared only after both were obtained; if either call fails, the
        // answer is no.
        return host_file_id(host_path, &a) == 0 && host_fd_file_id(own(vol)->fd, &b) == 0 &&
               host_same_medium(a, b);
    }

    // The current folder is replaced only after the path has resolved to a folder, so a failed
    // call leaves it as it was.
    Status change_dir(DriverVolume* v, const char* path) const override {
        Result<PlusEntry> at = resolve(own(v), path);
        if (!at.ok()) return at.status();
        if (!at->rec.is_folder()) return Status::failure(nullptr, ENOTDIR);
        own(v)->cwd = at->rec.id;
        return {};
    }

    uint32_t cwd(DriverVolume* v) const override { return own(v)->cwd; }

    Status set_cwd(DriverVolume* v, uint32_t folder) const override {
        // The lookup is there to refuse a folder that cannot be found; its entry is not otherwise
        // used.
        Result<PlusEntry> at = folder_entry(own(v), folder);
        if (!at.ok()) return at.status();
        own(v)->cwd = folder;
        return {};
    }

    Result<FolderThread> folder_thread(DriverVolume* v, uint32_t folder) const override {
        Result<PlusCatalogThread> t = catalog_thread(own(v), folder);
        if (!t.ok()) return t.status();
        // Files can have threads in the catalog too, so one that is not a folder's is refused.
        if (t->recordType != kHFSPlusFolderThreadRecord) return Status::failure(nullptr, ENOTDIR);
        return FolderThread{t->parentID, utf8_from_plus(t->name)};
    }

    Result<Entry> stat(DriverVolume* v, const char* path) const override {
        Result<PlusEntry> at = resolve(own(v), path);
        if (!at.ok()) return at.status();
        return entry_of(*at);
    }

    Result<Entry> stat_in(DriverVolume* v, uint32_t folder, const char* name) const override {
        Result<PlusEntry> at = resolve_in(own(v), folder, name);
        if (!at.ok()) return at.status();
        return entry_of(*at);
    }

    Result<DriverListing*> list(DriverVolume* v, const char* path) const override {
        PlusVolume* vol = own(v);
        // The empty path lists the root itself as a single entry, not what the root contains. It
        // must be caught here, as resolve answers an empty path with ENOENT.
        if (*path == '\0') {
            auto* dir =
                new PlusListing{vol, FolderWalk(vol, kHFSRootFolderID, false), true, false, {}};
            return reinterpret_cast<DriverListing*>(dir);
        }
        return listing_of(vol, resolve(vol, path));
    }

    Result<DriverListing*> list_folder(DriverVolume* v, uint32_t folder) const override {
        return listing_of(own(v), folder_entry(own(v), folder));
    }

    Result<bool> next_entry(DriverListing* d, Entry& entry) const override {
        PlusListing* dir = own(d);
        if (dir->roots) {
            if (dir->roots_done) return false;
            // Marked before the lookup, so if reading the root fails, the next call reports the
            // end and does not try again.
            dir->roots_done = true;
            Result<PlusEntry> root = folder_entry(dir->vol, kHFSRootFolderID);
            if (!root.ok()) return root.status();
            to_entry(*root, entry);
            return true;
        }
        // The walk fills the listing's own entry, and the caller's is written only when there was
        // another one; at the end or on failure it is left alone.
        Result<bool> more = dir->walk.next(dir->entry);
        if (more.ok() && *more) to_entry(dir->entry, entry);
        return more;
    }

    void close_listing(DriverListing* d) const override { delete own(d); }

    Result<DriverFork*> open(DriverVolume* v, const char* path) const override {
        return open_entry(own(v), resolve(own(v), path));
    }

    Result<DriverFork*> open_in(DriverVolume* v, uint32_t folder, const char* name) const override {
        return open_entry(own(v), resolve_in(own(v), folder, name));
    }

    // The position returns to 0 even if the fork asked for is already selected.
    Status select_fork(DriverFork* f, Fork fork) const override {
        own(f)->which = fork;
        own(f)->pos = 0;
        return {};
    }

    Fork fork_of(DriverFork* f) const override { return own(f)->which; }

    Result<size_t> read(DriverFork* f, std::span<std::byte> buffer) const override {
        PlusOpenFork* file = own(f);
        Result<size_t> n =
            fork_read(file->vol, file->fork(), file->pos, buffer.data(), buffer.size());
        // Moves on by the bytes actually read, and not at all on failure, so a failed read can be
        // repeated from the same place.
        if (n.ok()) file->pos += *n;
        return n;
    }

    // The target is held between 0 and the selected fork's size. In a fork of 100 bytes at
    // position 40, moving by -50 gives -10 and lands on 0, while 5 past the end lands on 100. The
    // caller learns where it landed from the result, not from an error.
    Result<uint64_t> seek(DriverFork* f, int64_t offset, SeekFrom from) const override {
        PlusOpenFork* file = own(f);
        const int64_t size = static_cast<int64_t>(file->fork().logicalSize);
        int64_t base = from == SeekFrom::start      ? 0
                       : from == SeekFrom::position ? static_cast<int64_t>(file->pos)
                                                    : size;
        int64_t to = base + offset;
        file->pos = static_cast<uint64_t>(std::clamp<int64_t>(to, 0, size));
        return file->pos;
    }

    Result<Entry> fork_entry(DriverFork* f) const override { return entry_of(own(f)->entry); }

    // Attributes belong to the file, so the selected fork makes no difference. Names are moved out
    // of the local list; values are copied by range, so zero bytes inside them are kept.
    Result<std::vector<ExtendedAttribute>> extended_attributes(DriverFork* f) const override {
        Result<std::vector<PlusAttribute>> got = file_attributes(own(f)->vol, own(f)->entry.rec.id);
        if (!got.ok()) return got.status();
        std::vector<ExtendedAttribute> out;
        for (PlusAttribute& a : *got)
            out.push_back({std::move(a.name), std::string(a.value.begin(), a.value.end())});
        return out;
    }

    Status close_fork(DriverFork* f) const override {
        delete own(f);
        return {};
    }
};

// The driver's only instance, built at compile time, so it can be used during static
// initialisation; mount_medium puts its address in the table.
constinit const HfsPlusFileSystem hfsplus;

}  // namespace

const FileSystem& hfsplus_file_system() {
    return hfsplus;
}

}  // namespace quivane
