// VolumeRef and MountedVolume: each call checks the paths and names it is
// given and goes to the volume's file system.
#include "api/volume.h"

#include <utility>

#include "api/c_text.h"
#include "api/file_system.h"
#include "api/hfs_driver.h"

namespace quivane {

namespace {

// The failure of every call on a null volume, as the lower interface's.
Status no_volume() {
    return Status::failure("no volume is current", EINVAL);
}

}  // namespace

// Wraps a volume of the HFS library by pairing it with the HFS driver. A null one leaves both
// members null, and the calls then answer as for no volume.
VolumeRef::VolumeRef(Volume* vol) {
    if (!vol) return;
    fs_ = &hfs_file_system();
    vol_ = hfs_handle(vol);
}

Volume* VolumeRef::raw() const {
    return hfs_volume(fs_, vol_);
}

Result<VolumeInfo> VolumeRef::info() const {
    if (!vol_) return no_volume();
    return fs_->info(vol_);
}

const char* VolumeRef::readonly_reason() const {
    // A null answer can also mean that there is no volume, so it does not by itself show that one
    // is writable.
    return vol_ ? fs_->readonly_reason(vol_) : nullptr;
}

bool VolumeRef::is_medium(const char* host_path) const {
    return vol_ && fs_->is_medium(vol_, host_path);
}

Status VolumeRef::flush() const {
    return vol_ ? fs_->flush(vol_) : no_volume();
}

Result<VolumeOperation> VolumeRef::begin_operation() const {
    if (!vol_) return no_volume();
    // The handle is made only once the driver has begun the operation: one made earlier would, on
    // this return, undo an operation that was never begun.
    if (Status s = fs_->begin_operation(vol_); !s.ok()) return s;
    return VolumeOperation(fs_, vol_);
}

Status VolumeRef::change_dir(std::string_view path) const {
    // CText holds the C string that the driver takes. Where whole() is false the call stops, so
    // that the driver does not act on a shortened path. This comes before the volume test, so such
    // a path is reported even on a null volume.
    CText p(path);
    if (!p.whole()) return CText::cut_failure();
    return vol_ ? fs_->change_dir(vol_, p.c_str()) : no_volume();
}

uint32_t VolumeRef::cwd() const {
    // 0 stands for no volume, as the return type has no room for a failure.
    return vol_ ? fs_->cwd(vol_) : 0;
}

Status VolumeRef::set_cwd(uint32_t folder) const {
    return vol_ ? fs_->set_cwd(vol_, folder) : no_volume();
}

Result<FolderThread> VolumeRef::folder_thread(uint32_t folder) const {
    if (!vol_) return no_volume();
    return fs_->folder_thread(vol_, folder);
}

Result<DirListing> VolumeRef::list(std::string_view path) const {
    CText p(path);
    if (!p.whole()) return CText::cut_failure();
    if (!vol_) return no_volume();
    Result<DriverListing*> opened = fs_->list(vol_, p.c_str());
    if (!opened.ok()) return opened.status();
    // The listing is paired with the file system that opened it, since a DriverListing means
    // something only to its own driver.
    return DirListing(fs_, *opened);
}

Result<DirListing> VolumeRef::list(uint32_t folder) const {
    if (!vol_) return no_volume();
    Result<DriverListing*> opened = fs_->list_folder(vol_, folder);
    if (!opened.ok()) return opened.status();
    return DirListing(fs_, *opened);
}

Result<Entry> VolumeRef::stat(std::string_view path) const {
    CText p(path);
    if (!p.whole()) return CText::cut_failure();
    if (!vol_) return no_volume();
    return fs_->stat(vol_, p.c_str());
}

Result<Entry> VolumeRef::stat(uint32_t folder, std::string_view name) const {
    CText n(name);
    if (!n.whole()) return CText::cut_failure();
    if (!vol_) return no_volume();
    // The overloads that take a folder and a name go to the driver's _in functions, which get the
    // folder's number beside the name instead of one path.
    return fs_->stat_in(vol_, folder, n.c_str());
}

Status VolumeRef::set_attributes(std::string_view path, const Entry& entry) const {
    CText p(path);
    if (!p.whole()) return CText::cut_failure();
    // p is a named local so that its text lasts through the driver's call.
    return vol_ ? fs_->set_attributes(vol_, p.c_str(), entry) : no_volume();
}

Status VolumeRef::set_attributes(uint32_t folder, std::string_view name, const Entry& entry) const {
    CText n(name);
    if (!n.whole()) return CText::cut_failure();
    return vol_ ? fs_->set_attributes_in(vol_, folder, n.c_str(), entry) : no_volume();
}

Status VolumeRef::make_dir(std::string_view path) const {
    CText p(path);
    if (!p.whole()) return CText::cut_failure();
    return vol_ ? fs_->make_dir(vol_, p.c_str()) : no_volume();
}

Status VolumeRef::make_dir(uint32_t folder, std::string_view name) const {
    CText n(name);
    if (!n.whole()) return CText::cut_failure();
    return vol_ ? fs_->make_dir_in(vol_, folder, n.c_str()) : no_volume();
}

Status VolumeRef::remove_dir(std::string_view path) const {
    CText p(path);
    if (!p.whole()) return CText::cut_failure();
    return vol_ ? fs_->remove_dir(vol_, p.c_str()) : no_volume();
}

Status VolumeRef::remove_dir(uint32_t folder, std::string_view name) const {
    CText n(name);
    if (!n.whole()) return CText::cut_failure();
    return vol_ ? fs_->remove_dir_in(vol_, folder, n.c_str()) : no_volume();
}

Status VolumeRef::remove(std::string_view path) const {
    CText p(path);
    if (!p.whole()) return CText::cut_failure();
    return vol_ ? fs_->remove(vol_, p.c_str()) : no_volume();
}

Status VolumeRef::remove(uint32_t folder, std::string_view name) const {
    CText n(name);
    if (!n.whole()) return CText::cut_failure();
    return vol_ ? fs_->remove_in(vol_, folder, n.c_str()) : no_volume();
}

Status VolumeRef::rename(std::string_view src, std::string_view dst) const {
    CText s(src), d(dst);
    // Both texts are checked before the driver is called, so a destination that was cut leaves the
    // source untouched.
    if (!s.whole() || !d.whole()) return CText::cut_failure();
    return vol_ ? fs_->rename(vol_, s.c_str(), d.c_str()) : no_volume();
}

Status VolumeRef::rename(uint32_t src_folder, std::string_view src_name, uint32_t dst_folder,
                         std::string_view dst_name) const {
    CText s(src_name), d(dst_name);
    if (!s.whole() || !d.whole()) return CText::cut_failure();
    return vol_ ? fs_->rename_in(vol_, src_folder, s.c_str(), dst_folder, d.c_str()) : no_volume();
}

Status VolumeRef::create(std::string_view path, FourCC type, FourCC creator) const {
    CText p(path);
    if (!p.whole()) return CText::cut_failure();
    return vol_ ? fs_->create(vol_, p.c_str(), type, creator) : no_volume();
}

Status VolumeRef::create(uint32_t folder, std::string_view name, FourCC type,
                         FourCC creator) const {
    CText n(name);
    if (!n.whole()) return CText::cut_failure();
    return vol_ ? fs_->create_in(vol_, folder, n.c_str(), type, creator) : no_volume();
}

Result<bool> VolumeRef::replacement_fits(std::string_view path, uint64_t data_size,
                                         uint64_t resource_size) const {
    CText p(path);
    if (!p.whole()) return CText::cut_failure();
    if (!vol_) return no_volume();
    // A failure says that the question could not be answered, while false is a successful answer:
    // test ok() before reading the value.
    return fs_->replacement_fits(vol_, p.c_str(), data_size, resource_size);
}

Result<bool> VolumeRef::replacement_fits(uint32_t folder, std::string_view name, uint64_t data_size,
                                         uint64_t resource_size) const {
    CText n(name);
    if (!n.whole()) return CText::cut_failure();
    if (!vol_) return no_volume();
    return fs_->replacement_fits_in(vol_, folder, n.c_str(), data_size, resource_size);
}

Result<OpenFork> VolumeRef::open(std::string_view path) const {
    CText p(path);
    if (!p.whole()) return CText::cut_failure();
    if (!vol_) return no_volume();
    Result<DriverFork*> opened = fs_->open(vol_, p.c_str());
    if (!opened.ok()) return opened.status();
    // An OpenFork is made only from a fork that the driver did open, and it owns that fork from
    // here on.
    return OpenFork(fs_, *opened);
}

Result<OpenFork> VolumeRef::open(uint32_t folder, std::string_view name) const {
    CText n(name);
    if (!n.whole()) return CText::cut_failure();
    if (!vol_) return no_volume();
    Result<DriverFork*> opened = fs_->open_in(vol_, folder, n.c_str());
    if (!opened.ok()) return opened.status();
    return OpenFork(fs_, *opened);
}

MountedVolume& MountedVolume::operator=(MountedVolume&& other) noexcept {
    if (this != &other) {
        // The volume held so far is unmounted before its pointers are overwritten, since nothing
        // else here would do it. The outcome is dropped because an assignment cannot return it.
        if (vol_) static_cast<void>(fs_->unmount(vol_));
        fs_ = std::exchange(other.fs_, nullptr);
        vol_ = std::exchange(other.vol_, nullptr);
    }
    return *this;
}

MountedVolume::~MountedVolume() {
    // vol_ is null after a move, an unmount() or a successful release(), so a volume is not
    // unmounted a second time here.
    if (vol_) static_cast<void>(fs_->unmount(vol_));
}

Status MountedVolume::unmount() && {
    if (!vol_) return no_volume();
    // The local fs keeps the driver at hand once fs_ is nulled. Both members are cleared whatever
    // the driver returns, so the destructor does not try a failed unmount again.
    const FileSystem* fs = std::exchange(fs_, nullptr);
    return fs->unmount(std::exchange(vol_, nullptr));
}

Volume* MountedVolume::release() {
    Volume* vol = hfs_volume(fs_, vol_);
    // With no Volume to hand over, the members stay as they are and the destructor still unmounts
    // what is held. Otherwise they are nulled below, and unmounting falls to the caller.
    if (!vol) return nullptr;
    fs_ = nullptr;
    vol_ = nullptr;
    return vol;
}

}  // namespace quivane
