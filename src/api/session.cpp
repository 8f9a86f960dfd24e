// SessionRef and MountSession over the lower interface's session calls;
// the hooks reach it as function pointers with the session's Hooks as
// their context. Mounts go through the table of file systems
// (api/file_systems.h).
#include "api/session.h"

#include <cerrno>
#include <new>
#include <string>
#include <utility>

#include "api/c_text.h"
#include "api/file_systems.h"
#include "hfs/library.h"

namespace quivane {

// SessionRef's calls test for a null session and then go to the lower interface, except mount(),
// which goes through mount_medium with the file systems added to the session. MountSession owns
// the session and two heap objects, its hooks and its vector of file systems. Their addresses are
// also held as raw pointers: the hooks by the lower interface as callback context, the vector by
// added_. Moving a MountSession moves only the owning pointers, so both addresses stay valid.
// Ending it goes in a fixed order: session, hooks, vector.
struct MountSession::Hooks {
    std::function<void(const char*)> lock_wait;
    std::function<void(const char*, uint32_t)> bitmap_repair;
    std::function<void(const char*, const char*, const char*)> journal_set_aside;
    std::function<std::string()> journal_dir;

    static void tell_lock_wait(void* context, const char* path) {
        // Calling an empty std::function would throw, and there is no test here: on_lock_wait
        // registers this function only while lock_wait is set.
        static_cast<Hooks*>(context)->lock_wait(path);
    }
    static void tell_bitmap_repair(void* context, const char* path, uint32_t blocks) {
        static_cast<Hooks*>(context)->bitmap_repair(path, blocks);
    }
    static void tell_journal_set_aside(void* context, const char* path, const char* aside,
                                       const char* why) {
        static_cast<Hooks*>(context)->journal_set_aside(path, aside, why);
    }
    static std::string find_journal_dir(void* context) {
        return static_cast<Hooks*>(context)->journal_dir();
    }
};

namespace {

Status no_session() {
    return Status::failure("no session", EINVAL);
}

}  // namespace

Result<MountedVolume> SessionRef::mount(const char* path, int partition, MountAccess access) const {
    if (!session_) return no_session();
    std::span<const FileSystem* const> added;
    // added_ is null for a borrowed session, which leaves the span empty and adds no file systems
    // to the built-in ones.
    if (added_) added = *added_;
    Result<DriverMount> mounted = mount_medium({*this, path, partition, access}, added);
    if (!mounted.ok()) return mounted.status();
    return MountedVolume(mounted->fs, mounted->vol);
}

VolumeRef SessionRef::volume_named(std::string_view name) const {
    CText n(name);
    // A name that CText cannot hold whole gives a null volume, the same answer as a name that is
    // not found, since no status can be returned here.
    if (!session_ || !n.whole()) return {};
    return vl_getvol(session_, n.c_str());
}

Status SessionRef::flush_all() const {
    return session_ ? vl_flushall(session_) : no_session();
}

Status SessionRef::unmount_all() const {
    return session_ ? vl_umountall(session_) : no_session();
}

Status SessionRef::format(const char* path, int partition, std::string_view name) const {
    CText n(name);
    // The name is checked first, so a cut name is reported even on a null session.
    if (!n.whole()) return CText::cut_failure();
    return session_ ? vl_format(session_, path, partition, n.c_str()) : no_session();
}

Status SessionRef::make_partition_map(const char* path, int count, const char* drivers_from) const {
    return session_ ? vl_make_partition_map(session_, path, count, drivers_from) : no_session();
}

void SessionRef::set_journal_dir(const char* dir) const {
    if (session_) vl_set_journal_dir(session_, dir);
}

void SessionRef::set_synced_write_out(bool synced) const {
    if (session_) vl_set_synced_write_out(session_, synced);
}

void SessionRef::set_open_wrappers(bool open) const {
    if (session_) vl_set_open_wrappers(session_, open);
}

Result<MountSession> MountSession::begin() {
    Session* session = vl_begin_session();
    if (!session) return Status::failure(nullptr, ENOMEM);
    // From here begun owns the session, so the return on a failed allocation below ends it through
    // the destructor.
    MountSession begun(session);
    begun.file_systems_.reset(new (std::nothrow) std::vector<const FileSystem*>());
    if (!begun.file_systems_) return Status::failure(nullptr, ENOMEM);
    begun.added_ = begun.file_systems_.get();
    return begun;
}

MountSession::MountSession() = default;

MountSession::MountSession(Session* session) : SessionRef(session) {}

MountSession::MountSession(MountSession&& other) noexcept
    : SessionRef(std::exchange(other.session_, nullptr)),
      hooks_(std::move(other.hooks_)),
      file_systems_(std::move(other.file_systems_)) {
    // added_ belongs to the base, whose constructor takes just the session, so it is set here.
    // Nulling it in other keeps that object from pointing at a vector it no longer owns.
    added_ = std::exchange(other.added_, nullptr);
}

MountSession& MountSession::operator=(MountSession&& other) noexcept {
    if (this != &other) {
        // This session's volumes are unmounted while its own hooks are still in place; assigning
        // hooks_ first would destroy the object that the lower interface holds as context.
        end();
        session_ = std::exchange(other.session_, nullptr);
        hooks_ = std::move(other.hooks_);
        file_systems_ = std::move(other.file_systems_);
        added_ = std::exchange(other.added_, nullptr);
    }
    return *this;
}

MountSession::~MountSession() {
    end();
}

void MountSession::end() {
    // The volumes go first: unmounting one may still call a hook.
    vl_end_session(std::exchange(session_, nullptr));
    hooks_.reset();
    // Cleared before the vector it points at is freed. A SessionRef copied from this one still
    // holds that address, so it must not mount after this.
    added_ = nullptr;
    file_systems_.reset();
}

void MountSession::add_file_system(const FileSystem& fs) {
    // A null or ended session has no vector, so nothing happens there. Only the address of fs is
    // kept.
    if (file_systems_) file_systems_->push_back(&fs);
}

void MountSession::on_lock_wait(std::function<void(const char* path)> notify) {
    if (!session_) return;
    if (!hooks_) hooks_ = std::make_unique<Hooks>();
    // The function is replaced inside the same Hooks object, so the context address that other
    // hooks were registered with stays good.
    hooks_->lock_wait = std::move(notify);
    if (hooks_->lock_wait)
        vl_on_lock_wait(session_, Hooks::tell_lock_wait, hooks_.get());
    else
        vl_on_lock_wait(session_, nullptr, nullptr);
}

void MountSession::on_bitmap_repair(std::function<void(const char* path, uint32_t blocks)> notify) {
    if (!session_) return;
    if (!hooks_) hooks_ = std::make_unique<Hooks>();
    hooks_->bitmap_repair = std::move(notify);
    if (hooks_->bitmap_repair)
        vl_on_bitmap_repair(session_, Hooks::tell_bitmap_repair, hooks_.get());
    else
        vl_on_bitmap_repair(session_, nullptr, nullptr);
}

void MountSession::on_journal_set_aside(
    std::function<void(const char* path, const char* aside, const char* why)> notify) {
    if (!session_) return;
    if (!hooks_) hooks_ = std::make_unique<Hooks>();
    hooks_->journal_set_aside = std::move(notify);
    if (hooks_->journal_set_aside)
        vl_on_journal_set_aside(session_, Hooks::tell_journal_set_aside, hooks_.get());
    else
        vl_on_journal_set_aside(session_, nullptr, nullptr);
}

void MountSession::journal_dir_from(std::function<std::string()> find) {
    if (!session_) return;
    if (!hooks_) hooks_ = std::make_unique<Hooks>();
    // find is only stored here; it runs when the lower interface calls find_journal_dir.
    hooks_->journal_dir = std::move(find);
    if (hooks_->journal_dir)
        vl_on_journal_dir(session_, Hooks::find_journal_dir, hooks_.get());
    else
        vl_on_journal_dir(session_, nullptr, nullptr);
}

Status size_image(const char* path, uint64_t blocks) {
    return vl_size_image(path, blocks);
}

Status make_diskcopy(const char* path, uint64_t blocks, std::string_view name) {
    CText n(name);
    return n.whole() ? vl_make_diskcopy(path, blocks, n.c_str()) : CText::cut_failure();
}

}  // namespace quivane
