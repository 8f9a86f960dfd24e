// HFS's driver: each operation of FileSystem is one of the library's vl_
// calls, its records turned into the interface's values (the crossings
// between Entry and the library's DirEntry are here too).
#include "api/hfs_driver.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <tuple>
#include <utility>

namespace quivane {

namespace {

// Writes five bytes, the code and a terminator, so out needs room for all five; to_dir_entry uses
// it for the record's type and creator.
void four_chars(char* out, const FourCC& code) {
    std::memcpy(out, code.bytes.data(), code.bytes.size());
    out[4] = '\0';
}

// Takes exactly the code's bytes and looks for no terminator, so a zero byte inside a code
// survives the crossing.
FourCC four_char_code(const char* in) {
    FourCC code;
    std::memcpy(code.bytes.data(), in, code.bytes.size());
    return code;
}

// The lower() overloads undo handle() and hfs_handle(). The interface's handle is the library's
// own pointer under another type, so nothing is allocated or looked up, and the cast checks
// nothing: only a handle this driver gave out may be passed.
Volume* lower(DriverVolume* vol) {
    return reinterpret_cast<Volume*>(vol);
}

File* lower(DriverFork* file) {
    return reinterpret_cast<File*>(file);
}

Dir* lower(DriverListing* dir) {
    return reinterpret_cast<Dir*>(dir);
}

// The two handle() overloads let handle_from pick the right interface type from the library's
// pointer type; a volume's handle is made by hfs_handle instead, since other files need that one
// too.
DriverFork* handle(File* file) {
    return reinterpret_cast<DriverFork*>(file);
}

DriverListing* handle(Dir* dir) {
    return reinterpret_cast<DriverListing*>(dir);
}

// The cases end in return or break and there is no default, so a compiler that checks switches can
// point out an access kind added later. Until it gets a case, such a value mounts as
// read_write_wanted does.
MountMode lower_mode(MountAccess access) {
    switch (access) {
        case MountAccess::read_only:
            return MOUNT_READONLY;
        case MountAccess::read_write:
            return MOUNT_READWRITE;
        case MountAccess::read_write_wanted:
            break;
    }
    return MOUNT_READWRITE_WANTED;
}

// The entry the lower call fills, or its failure.
template <typename Call>
Result<Entry> entry_from(Call call) {
    // The record lives only for the call. A failed call returns its status before the record is
    // read; after a successful one the entry is filled inside the result itself, which saves
    // moving it there.
    DirEntry ent;
    if (Status s = call(&ent); !s.ok()) return s;
    Result<Entry> entry{Entry()};
    to_entry(ent, *entry);
    return entry;
}

// Handle is named by the caller and Lower is deduced from the library's result. A failed open
// passes its status on, and no handle is made from it.
template <typename Handle, typename Lower>
Result<Handle*> handle_from(Result<Lower*> opened) {
    if (!opened.ok()) return opened.status();
    return handle(*opened);
}

// A code as the terminated text vl_create takes.
struct CodeText {
    // The library wants text and the interface has four bare bytes, so the code is copied and
    // closed with a zero. Calls use it as a temporary, which lives until the full call expression
    // ends: the pointer is good during vl_create but must not be kept after it.
    explicit CodeText(FourCC code) {
        std::memcpy(text, code.bytes.data(), 4);
        text[4] = '\0';
    }
    // Four bytes of code and the terminator.
    char text[5];
};

// The driver holds no state: whatever belongs to a volume, fork or listing sits behind the handle,
// so one constant object serves every mount. Most methods cast the handle with lower() and pass
// the library's status on unchanged; the others also convert values between the two sides.
class HfsFileSystem final : public FileSystem {
   public:
    // constexpr so that the one object below can be built at compile time, as its constinit
    // demands.
    constexpr HfsFileSystem() = default;

    const char* name() const override { return "HFS"; }
    // With true here, mount_medium's attempt passes the request on with its access unchanged, and
    // lower_mode sees what the caller asked for.
    bool can_write() const override { return true; }

    // The kind of failure steers mount_medium: declined lets it go on to the next file system and
    // keeps this status as a possible final answer, while failed ends the search at once. An I/O
    // error, for instance, must not come back as declined, or a later driver's answer could hide
    // it.
    MountAttempt mount(const MountRequest& request) const override {
        Result<Volume*> mounted = vl_mount(request.session.raw(), request.path, request.partition,
                                           lower_mode(request.access));
        if (mounted.ok()) return MountAttempt::mounted(hfs_handle(*mounted));
        // The library refuses a medium that holds no usable HFS volume with
        // EINVAL, naming what it holds instead (hfs/volume/foreign.cpp): a
        // file system after this one may know it.
        if (mounted.status().error() == EINVAL) return MountAttempt::declined(mounted.status());
        return MountAttempt::failed(mounted.status());
    }

    Status unmount(DriverVolume* vol) const override { return vl_umount(lower(vol)); }

    Result<VolumeInfo> info(DriverVolume* vol) const override {
        // On failure the status goes back before any field of ent is read.
        VolumeEntry ent;
        if (Status s = vl_vstat(lower(vol), &ent); !s.ok()) return s;
        VolumeInfo info;
        // The length is bounded by the array, so a name that fills it without a terminator is not
        // read past its end.
        info.name.assign(ent.name, strnlen(ent.name, sizeof ent.name));
        info.locked = ent.flags & VOLUME_LOCKED;
        info.total_bytes = ent.totbytes;
        info.free_bytes = ent.freebytes;
        info.block_size = ent.alblocksz;
        info.clump_size = ent.clumpsz;
        info.files = ent.numfiles;
        info.folders = ent.numdirs;
        info.created = ent.crdate;
        info.modified = ent.mddate;
        info.backed_up = ent.bkdate;
        info.partition = ent.pnum;
        // The note may be null, meaning there is none; medium_note then keeps its default, and the
        // null pointer is never assigned to it.
        if (const char* note = vl_medium_note(lower(vol))) info.medium_note = note;
        return info;
    }

    const char* readonly_reason(DriverVolume* vol) const override {
        return vl_readonly_reason(lower(vol));
    }

    bool is_medium(DriverVolume* vol, const char* host_path) const override {
        return vl_is_medium(lower(vol), host_path);
    }

    Status change_dir(DriverVolume* vol, const char* path) const override {
        return vl_changedir(lower(vol), path);
    }

    uint32_t cwd(DriverVolume* vol) const override { return vl_getcwd(lower(vol)); }

    Status set_cwd(DriverVolume* vol, uint32_t folder) const override {
        return vl_setcwd(lower(vol), folder);
    }

    Result<FolderThread> folder_thread(DriverVolume* vol, uint32_t folder) const override {
        // id is both argument and result: it goes in as the folder asked about, and the value
        // vl_dirinfo leaves there is what the thread reports. The caller's folder is a copy and
        // does not change.
        uint32_t id = folder;
        char name[32];
        if (Status s = vl_dirinfo(lower(vol), &id, name); !s.ok()) return s;
        // At most 31 characters are taken from the 32-byte buffer, its last byte being kept for
        // the terminator.
        return FolderThread{id, std::string(name, strnlen(name, sizeof name - 1))};
    }

    Result<Entry> stat(DriverVolume* vol, const char* path) const override {
        return entry_from([&](DirEntry* ent) { return vl_stat(lower(vol), path, ent); });
    }

    Result<Entry> stat_in(DriverVolume* vol, uint32_t folder, const char* name) const override {
        return entry_from([&](DirEntry* ent) { return vl_stat_in(lower(vol), folder, name, ent); });
    }

    Result<DriverListing*> list(DriverVolume* vol, const char* path) const override {
        return handle_from<DriverListing>(vl_opendir(lower(vol), path));
    }

    Result<DriverListing*> list_folder(DriverVolume* vol, uint32_t folder) const override {
        return handle_from<DriverListing>(vl_opendir_id(lower(vol), folder));
    }

    // entry is written only when the library reports another record. At the end of the listing, or
    // on failure, it still holds what the caller had in it.
    Result<bool> next_entry(DriverListing* dir, Entry& entry) const override {
        // One result on every way out, so that it is built in the caller's
        // place and never moved: a listing reads many entries.
        DirEntry ent;
        Result<bool> more = vl_readdir(lower(dir), &ent);
        if (more.ok() && *more) to_entry(ent, entry);
        return more;
    }

    void close_listing(DriverListing* dir) const override { vl_closedir(lower(dir)); }

    Result<DriverFork*> open(DriverVolume* vol, const char* path) const override {
        return handle_from<DriverFork>(vl_open(lower(vol), path));
    }

    Result<DriverFork*> open_in(DriverVolume* vol, uint32_t folder,
                                const char* name) const override {
        return handle_from<DriverFork>(vl_open_in(lower(vol), folder, name));
    }

    Status select_fork(DriverFork* file, Fork fork) const override {
        // The library numbers the forks: 1 is the resource fork, 0 the data fork. fork_of reads
        // the number back and takes any nonzero value for the resource fork.
        return vl_setfork(lower(file), fork == Fork::resource ? 1 : 0);
    }

    Fork fork_of(DriverFork* file) const override {
        return vl_getfork(lower(file)) ? Fork::resource : Fork::data;
    }

    Result<size_t> read(DriverFork* file, std::span<std::byte> buffer) const override {
        // A failure travels in the result's status, not as a negative count, so once it is ruled
        // out the count can be cast to size_t.
        Result<long> n = vl_read(lower(file), buffer.data(), buffer.size());
        if (!n.ok()) return n.status();
        return static_cast<size_t>(*n);
    }

    Result<uint64_t> seek(DriverFork* file, int64_t offset, SeekFrom from) const override {
        // Where long has 32 bits, an offset outside its range is refused, because the cast below
        // would change it: 3,000,000,000 would become -1,294,967,296 and move the wrong way. Where
        // long has 64 bits each offset fits and the test is compiled out.
        if constexpr (sizeof(long) < sizeof offset) {
            if (offset > LONG_MAX || offset < LONG_MIN) return Status::failure(nullptr, EINVAL);
        }
        // The library takes the origin as a number, in the order of SEEK_SET, SEEK_CUR and
        // SEEK_END: 0 the start, 1 the position, 2 the end.
        int origin = from == SeekFrom::start ? 0 : from == SeekFrom::position ? 1 : 2;
        Result<long> at = vl_lseek(lower(file), static_cast<long>(offset), origin);
        if (!at.ok()) return at.status();
        return static_cast<uint64_t>(*at);
    }

    Result<Entry> fork_entry(DriverFork* file) const override {
        DirEntry ent;
        vl_fstat(lower(file), &ent);
        return to_entry(ent);
    }

    Status close_fork(DriverFork* file) const override { return vl_close(lower(file)); }

    Status set_attributes(DriverVolume* vol, const char* path, const Entry& entry) const override {
        // The record is built whole from entry, with zeros in the fields its kind does not use, so
        // the library never sees an unset byte. The other two attribute setters do the same.
        DirEntry ent = to_dir_entry(entry);
        return vl_setattr(lower(vol), path, &ent);
    }

    Status set_attributes_in(DriverVolume* vol, uint32_t folder, const char* name,
                             const Entry& entry) const override {
        DirEntry ent = to_dir_entry(entry);
        return vl_setattr_in(lower(vol), folder, name, &ent);
    }

    Status make_dir(DriverVolume* vol, const char* path) const override {
        return vl_mkdir(lower(vol), path);
    }

    Status make_dir_in(DriverVolume* vol, uint32_t folder, const char* name) const override {
        return vl_mkdir_in(lower(vol), folder, name);
    }

    Status remove_dir(DriverVolume* vol, const char* path) const override {
        return vl_rmdir(lower(vol), path);
    }

    Status remove_dir_in(DriverVolume* vol, uint32_t folder, const char* name) const override {
        return vl_rmdir_in(lower(vol), folder, name);
    }

    Status remove(DriverVolume* vol, const char* path) const override {
        return vl_delete(lower(vol), path);
    }

    Status remove_in(DriverVolume* vol, uint32_t folder, const char* name) const override {
        return vl_delete_in(lower(vol), folder, name);
    }

    Status rename(DriverVolume* vol, const char* src, const char* dst) const override {
        return vl_rename(lower(vol), src, dst);
    }

    Status rename_in(DriverVolume* vol, uint32_t src_folder, const char* src_name,
                     uint32_t dst_folder, const char* dst_name) const override {
        return vl_rename_in(lower(vol), src_folder, src_name, dst_folder, dst_name);
    }

    Status create(DriverVolume* vol, const char* path, FourCC type, FourCC creator) const override {
        // Both CodeText temporaries outlast the call, so their text is still there while the
        // library reads it.
        return vl_create(lower(vol), path, CodeText(type).text, CodeText(creator).text);
    }

    Status create_in(DriverVolume* vol, uint32_t folder, const char* name, FourCC type,
                     FourCC creator) const override {
        return vl_create_in(lower(vol), folder, name, CodeText(type).text, CodeText(creator).text);
    }

    Result<bool> replacement_fits(DriverVolume* vol, const char* path, uint64_t data_size,
                                  uint64_t resource_size) const override {
        return vl_replacement_fits(lower(vol), path, data_size, resource_size);
    }

    Result<bool> replacement_fits_in(DriverVolume* vol, uint32_t folder, const char* name,
                                     uint64_t data_size, uint64_t resource_size) const override {
        return vl_replacement_fits_in(lower(vol), folder, name, data_size, resource_size);
    }

    Result<size_t> write(DriverFork* file, std::span<const std::byte> bytes) const override {
        Result<long> n = vl_write(lower(file), bytes.data(), bytes.size());
        if (!n.ok()) return n.status();
        return static_cast<size_t>(*n);
    }

    Status truncate(DriverFork* file, uint64_t length) const override {
        // Where unsigned long has 32 bits, the cast below would wrap a large length: 5,000,000,000
        // would become 705,032,704 and cut a fork that should keep its bytes. Such a length
        // therefore returns success before the library is called.
        if constexpr (sizeof(unsigned long) < sizeof length) {
            if (length > ULONG_MAX) return {};  // beyond any fork: nothing to cut
        }
        return vl_truncate(lower(file), static_cast<unsigned long>(length));
    }

    Status set_fork_attributes(DriverFork* file, const Entry& entry) const override {
        DirEntry ent = to_dir_entry(entry);
        return vl_fsetattr(lower(file), &ent);
    }

    Status flush(DriverVolume* vol) const override { return vl_flush(lower(vol)); }

    Status begin_operation(DriverVolume* vol) const override {
        return vl_begin_operation(lower(vol));
    }

    Status end_operation(DriverVolume* vol, bool keep) const override {
        // keep crosses as the library's 1 or 0.
        return vl_end_operation(lower(vol), keep ? 1 : 0);
    }

    Status checkpoint(DriverVolume* vol) const override { return vl_commit_operation(lower(vol)); }
};

// The driver's only instance. constinit has it ready before any dynamic initialiser runs, so other
// static objects may use it, and its address is the driver's identity: the functions below compare
// against it to tell whether a handle is HFS's.
constinit const HfsFileSystem hfs;

}  // namespace

DirEntry to_dir_entry(const Entry& entry) {
    DirEntry ent;
    // Clears padding, unused fields and the tail of each text, which allows records to be compared
    // byte for byte. It also supplies the name's terminator, as the copy below brings only the
    // characters.
    std::memset(&ent, 0, sizeof ent);
    std::memcpy(ent.name, entry.name.view().data(), entry.name.size());
    ent.namelen = static_cast<uint8_t>(entry.name.size());
    // The two flags are independent bits: a locked folder gets both.
    ent.flags = (entry.is_folder() ? ENTRY_DIRECTORY : 0) | (entry.locked ? ENTRY_LOCKED : 0);
    ent.cnid = entry.id;
    ent.parid = entry.parent;
    ent.crdate = entry.created;
    ent.mddate = entry.modified;
    ent.bkdate = entry.backed_up;
    ent.fdflags = entry.finder_flags;
    ent.fdlocation.v = entry.location.v;
    ent.fdlocation.h = entry.location.h;
    // Folder and file fields are kept apart: a folder's sizes and codes, and a file's valence and
    // window, stay as the memset left them even if entry holds other values there.
    if (entry.is_folder()) {
        ent.valence = entry.valence;
        ent.rect.top = entry.window.top;
        ent.rect.left = entry.window.left;
        ent.rect.bottom = entry.window.bottom;
        ent.rect.right = entry.window.right;
    } else {
        ent.dsize = entry.data_size;
        ent.rsize = entry.resource_size;
        four_chars(ent.type, entry.type);
        four_chars(ent.creator, entry.creator);
    }
    // Guards both crossings: to_entry copies the same number of bytes the other way, so a change
    // in either size stops the build here instead of overrunning an array.
    static_assert(sizeof ent.finder_info == std::tuple_size_v<FinderInfo>);
    std::memcpy(ent.finder_info, entry.finder_info.data(), sizeof ent.finder_info);
    return ent;
}

void to_entry(const DirEntry& ent, Entry& entry) {
    // The stored length decides where the name ends, not a terminator.
    entry.name = EntryName(ent.name, ent.namelen);
    bool folder = ent.flags & ENTRY_DIRECTORY;
    entry.kind = folder ? EntryKind::folder : EntryKind::file;
    entry.locked = ent.flags & ENTRY_LOCKED;
    entry.id = ent.cnid;
    entry.parent = ent.parid;
    entry.created = ent.crdate;
    entry.modified = ent.mddate;
    entry.backed_up = ent.bkdate;
    entry.finder_flags = ent.fdflags;
    entry.location = {ent.fdlocation.v, ent.fdlocation.h};
    // Each branch also resets the fields of the other kind. A listing may pass the same Entry for
    // one record after another, and a folder read after a file would otherwise keep that file's
    // sizes, type and creator.
    if (folder) {
        entry.valence = ent.valence;
        entry.window = {ent.rect.top, ent.rect.left, ent.rect.bottom, ent.rect.right};
        entry.data_size = entry.resource_size = 0;
        entry.type = entry.creator = FourCC();
    } else {
        entry.valence = 0;
        entry.window = Rect();
        entry.data_size = ent.dsize;
        entry.resource_size = ent.rsize;
        entry.type = four_char_code(ent.type);
        entry.creator = four_char_code(ent.creator);
    }
    std::memcpy(entry.finder_info.data(), ent.finder_info, sizeof ent.finder_info);
}

const FileSystem& hfs_file_system() {
    return hfs;
}

// The one crossing made from a volume outside this file too; mount uses it for the volume it has
// just opened.
DriverVolume* hfs_handle(Volume* vol) {
    return reinterpret_cast<DriverVolume*>(vol);
}

// The comparison comes before the cast, because another driver's handle points to a different type
// altogether and must not be read as a Volume. hfs_file and hfs_dir follow the same rule.
Volume* hfs_volume(const FileSystem* fs, DriverVolume* vol) {
    return fs == &hfs ? lower(vol) : nullptr;
}

File* hfs_file(const FileSystem* fs, DriverFork* file) {
    return fs == &hfs ? lower(file) : nullptr;
}

Dir* hfs_dir(const FileSystem* fs, DriverListing* dir) {
    return fs == &hfs ? lower(dir) : nullptr;
}

}  // namespace quivane
