// VolumeRef and MountedVolume over the lower interface's vl_ calls.
#include "api/volume.h"

#include <cstring>

#include "api/c_text.h"
#include "api/lower.h"

namespace quivane {

namespace {

// The entry the lower call fills, or its failure.
template <typename Call>
Result<Entry> entry_from(Call call) {
    DirEntry ent;
    if (Status s = call(&ent); !s.ok()) return s;
    Result<Entry> entry{Entry()};
    to_entry(ent, *entry);
    return entry;
}

}  // namespace

Result<VolumeInfo> VolumeRef::info() const {
    VolumeEntry ent;
    if (Status s = vl_vstat(vol_, &ent); !s.ok()) return s;
    VolumeInfo info;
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
    return info;
}

const char* VolumeRef::readonly_reason() const {
    return vol_ ? vl_readonly_reason(vol_) : nullptr;
}

bool VolumeRef::is_medium(const char* host_path) const {
    return vol_ && vl_is_medium(vol_, host_path);
}

Status VolumeRef::flush() const {
    return vl_flush(vol_);
}

Result<VolumeOperation> VolumeRef::begin_operation() const {
    if (Status s = vl_begin_operation(vol_); !s.ok()) return s;
    return VolumeOperation(vol_);
}

Status VolumeRef::change_dir(std::string_view path) const {
    CText p(path);
    return p.whole() ? vl_changedir(vol_, p.c_str()) : CText::cut_failure();
}

uint32_t VolumeRef::cwd() const {
    return vl_getcwd(vol_);
}

Status VolumeRef::set_cwd(uint32_t folder) const {
    return vl_setcwd(vol_, folder);
}

Result<FolderThread> VolumeRef::folder_thread(uint32_t folder) const {
    uint32_t id = folder;
    char name[32];
    if (Status s = vl_dirinfo(vol_, &id, name); !s.ok()) return s;
    return FolderThread{id, std::string(name, strnlen(name, sizeof name - 1))};
}

Result<DirListing> VolumeRef::list(std::string_view path) const {
    CText p(path);
    if (!p.whole()) return CText::cut_failure();
    Result<Dir*> opened = vl_opendir(vol_, p.c_str());
    if (!opened.ok()) return opened.status();
    return DirListing(*opened);
}

Result<DirListing> VolumeRef::list(uint32_t folder) const {
    Result<Dir*> opened = vl_opendir_id(vol_, folder);
    if (!opened.ok()) return opened.status();
    return DirListing(*opened);
}

Result<Entry> VolumeRef::stat(std::string_view path) const {
    CText p(path);
    if (!p.whole()) return CText::cut_failure();
    return entry_from([&](DirEntry* ent) { return vl_stat(vol_, p.c_str(), ent); });
}

Result<Entry> VolumeRef::stat(uint32_t folder, std::string_view name) const {
    CText n(name);
    if (!n.whole()) return CText::cut_failure();
    return entry_from([&](DirEntry* ent) { return vl_stat_in(vol_, folder, n.c_str(), ent); });
}

Status VolumeRef::set_attributes(std::string_view path, const Entry& entry) const {
    CText p(path);
    if (!p.whole()) return CText::cut_failure();
    DirEntry ent = to_dir_entry(entry);
    return vl_setattr(vol_, p.c_str(), &ent);
}

Status VolumeRef::set_attributes(uint32_t folder, std::string_view name, const Entry& entry) const {
    CText n(name);
    if (!n.whole()) return CText::cut_failure();
    DirEntry ent = to_dir_entry(entry);
    return vl_setattr_in(vol_, folder, n.c_str(), &ent);
}

Status VolumeRef::make_dir(std::string_view path) const {
    CText p(path);
    return p.whole() ? vl_mkdir(vol_, p.c_str()) : CText::cut_failure();
}

Status VolumeRef::make_dir(uint32_t folder, std::string_view name) const {
    CText n(name);
    return n.whole() ? vl_mkdir_in(vol_, folder, n.c_str()) : CText::cut_failure();
}

Status VolumeRef::remove_dir(std::string_view path) const {
    CText p(path);
    return p.whole() ? vl_rmdir(vol_, p.c_str()) : CText::cut_failure();
}

Status VolumeRef::remove(std::string_view path) const {
    CText p(path);
    return p.whole() ? vl_delete(vol_, p.c_str()) : CText::cut_failure();
}

Status VolumeRef::remove(uint32_t folder, std::string_view name) const {
    CText n(name);
    return n.whole() ? vl_delete_in(vol_, folder, n.c_str()) : CText::cut_failure();
}

Status VolumeRef::rename(std::string_view src, std::string_view dst) const {
    CText s(src), d(dst);
    return s.whole() && d.whole() ? vl_rename(vol_, s.c_str(), d.c_str()) : CText::cut_failure();
}

namespace {

// A code as the terminated text vl_create takes.
struct CodeText {
    explicit CodeText(FourCC code) {
        std::memcpy(text, code.bytes.data(), 4);
        text[4] = '\0';
    }
    char text[5];
};

}  // namespace

Status VolumeRef::create(std::string_view path, FourCC type, FourCC creator) const {
    CText p(path);
    if (!p.whole()) return CText::cut_failure();
    return vl_create(vol_, p.c_str(), CodeText(type).text, CodeText(creator).text);
}

Status VolumeRef::create(uint32_t folder, std::string_view name, FourCC type,
                         FourCC creator) const {
    CText n(name);
    if (!n.whole()) return CText::cut_failure();
    return vl_create_in(vol_, folder, n.c_str(), CodeText(type).text, CodeText(creator).text);
}

Result<bool> VolumeRef::replacement_fits(std::string_view path, uint64_t data_size,
                                         uint64_t resource_size) const {
    CText p(path);
    if (!p.whole()) return CText::cut_failure();
    return vl_replacement_fits(vol_, p.c_str(), data_size, resource_size);
}

Result<bool> VolumeRef::replacement_fits(uint32_t folder, std::string_view name, uint64_t data_size,
                                         uint64_t resource_size) const {
    CText n(name);
    if (!n.whole()) return CText::cut_failure();
    return vl_replacement_fits_in(vol_, folder, n.c_str(), data_size, resource_size);
}

Result<OpenFork> VolumeRef::open(std::string_view path) const {
    CText p(path);
    if (!p.whole()) return CText::cut_failure();
    Result<File*> opened = vl_open(vol_, p.c_str());
    if (!opened.ok()) return opened.status();
    return OpenFork(*opened);
}

Result<OpenFork> VolumeRef::open(uint32_t folder, std::string_view name) const {
    CText n(name);
    if (!n.whole()) return CText::cut_failure();
    Result<File*> opened = vl_open_in(vol_, folder, n.c_str());
    if (!opened.ok()) return opened.status();
    return OpenFork(*opened);
}

MountedVolume& MountedVolume::operator=(MountedVolume&& other) noexcept {
    if (this != &other) {
        if (vol_) static_cast<void>(vl_umount(vol_));
        vol_ = other.vol_;
        other.vol_ = nullptr;
    }
    return *this;
}

MountedVolume::~MountedVolume() {
    if (vol_) static_cast<void>(vl_umount(vol_));
}

Status MountedVolume::unmount() && {
    return vl_umount(release());
}

}  // namespace quivane
