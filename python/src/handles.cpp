// The library context, its mounted volumes and their open forks
// (binding.h). Every function here runs with the library's lock held.
#include <cerrno>
#include <cstdio>
#include <span>
#include <vector>

#include "binding.h"

namespace quivane::python {

namespace {

Status no_volume() {
    return Status::failure("the volume is not mounted", EBADF);
}

}  // namespace

Library::Library() {
    Result<MountSession> begun = MountSession::begin();
    check(begun.status());
    session_ = std::move(*begun);
    // The hook runs inside a call, without the interpreter's lock: it
    // writes to the standard error itself, as the commands do.
    session_.on_lock_wait([](const char* path) {
        std::fprintf(stderr, "quivane: %s: waiting for another run to release the medium\n", path);
    });
}

// Called by mount and format_medium before either touches the medium. The set holds plain
// pointers, so a handle must be forgotten (VolumeHandle::unmount) before it goes.
void Library::check_not_mounted(const std::string& path) const {
    for (VolumeHandle* v : volumes_)
        if (v->vol().is_medium(path.c_str()))
            fail("the medium is mounted already in this process", EBUSY, path);
}

std::shared_ptr<VolumeHandle> Library::mount(const std::string& path, int partition,
                                             bool readonly) {
    check_not_mounted(path);
    MountAccess access = readonly ? MountAccess::read_only : MountAccess::read_write_wanted;
    MountedVolume vol = take(session_.mount(path.c_str(), partition, access), path);
    // The handle shares ownership of the library, while the library keeps only a plain pointer
    // back, so the two do not keep each other alive.
    auto handle = std::make_shared<VolumeHandle>(shared_from_this(), std::move(vol), path);
    volumes_.insert(handle.get());
    return handle;
}

Status Library::unmount_all() {
    Status first;
    // A copy, because each unmount calls forget on this library while the loop runs. A failure
    // does not stop the loop; the first one is returned.
    std::vector<VolumeHandle*> left(volumes_.begin(), volumes_.end());
    for (VolumeHandle* v : left)
        if (Status s = v->unmount(); !s.ok() && first.ok()) first = s;
    return first;
}

VolumeHandle::~VolumeHandle() {
    // The last reference gone (a volume never unmounted): as the unmount.
    std::lock_guard<std::mutex> held(lib_->lock());
    // A destructor has nobody to report to, so the status is dropped. For a volume already
    // unmounted this returns at once.
    static_cast<void>(unmount());
}

VolumeRef VolumeHandle::vol() const {
    return vol_;
}

bool VolumeHandle::can_write() const {
    if (!vol_) return false;
    Result<VolumeInfo> info = vol_.info();
    return info.ok() && !info->locked;
}

Result<VolumeOperation> VolumeHandle::begin(const std::string& path) {
    if (!vol_) throw Failure{no_volume(), path};
    if (!can_write()) fail("the volume is mounted for reading only", EROFS, path);
    // One flag is enough for the volume: a second writer is refused here, so fork_closed can clear
    // it without counting.
    if (writer_) fail("a file of the volume is open for writing: close it first", EBUSY, path);
    return take(vol_.begin_operation(), path);
}

void VolumeHandle::write_out(const std::string& path) {
    // Inside a batch nothing is flushed here; the end_batch that brings the count to 0 does it for
    // all the operations since.
    if (batch_ == 0 && vol_) check(vol_.flush(), path);
}

void VolumeHandle::end_batch() {
    // An unmount sets the count to 0, so an end_batch that comes after it must not take the count
    // below that.
    if (batch_ > 0) batch_--;
    write_out();
}

void VolumeHandle::fork_opened(ForkHandle* fork, bool writing) {
    forks_.insert(fork);
    if (writing) writer_ = true;
}

void VolumeHandle::fork_closed(ForkHandle* fork, bool writing) {
    forks_.erase(fork);
    if (writing) writer_ = false;
}

Status VolumeHandle::unmount() {
    if (!vol_) return {};
    // A fork left open for writing is kept as written so far, as a close
    // would keep it; the others just go.
    Status first;
    // A copy, because close and abandon both call fork_closed, which erases from forks_.
    std::vector<ForkHandle*> open(forks_.begin(), forks_.end());
    for (ForkHandle* f : open) {
        try {
            f->writing() ? f->close() : f->abandon();
        } catch (const Failure& failure) {
            if (first.ok()) first = failure.status;
            f->abandon();
        }
    }
    batch_ = 0;
    lib_->forget(this);
    Status s = std::move(vol_).unmount();
    // Leaves an empty volume in place of the moved one, so that later calls see it as not mounted
    // and a second unmount does nothing.
    vol_ = MountedVolume();
    return first.ok() ? s : first;
}

ForkHandle::ForkHandle(std::shared_ptr<VolumeHandle> vol, OpenFork file, VolumeOperation op,
                       bool writing, std::string path)
    : vol_(std::move(vol)),
      file_(std::move(file)),
      op_(std::move(op)),
      writing_(writing),
      path_(std::move(path)) {
    vol_->fork_opened(this, writing_);
}

ForkHandle::~ForkHandle() {
    // Released at the end of this body, before vol_ is destroyed. That matters when vol_ is the
    // last reference, since ~VolumeHandle then takes the same lock.
    std::lock_guard<std::mutex> held(vol_->library().lock());
    try {
        close();
    } catch (const Failure&) {
        // Dropped as a file object's close at collection drops it.
    }
}

size_t ForkHandle::read(std::byte* into, size_t size) {
    if (!file_) fail("the file is closed", EBADF, path_);
    size_t done = 0;
    // The fork reads what it holds in pieces; a read stops at its end.
    while (done < size) {
        size_t n = take(file_.read(std::span(into + done, size - done)), path_);
        if (n == 0) break;
        done += n;
    }
    return done;
}

size_t ForkHandle::write(const std::byte* bytes, size_t size) {
    if (!file_) fail("the file is closed", EBADF, path_);
    if (!writing_) fail("the file is open for reading only", EBADF, path_);
    size_t done = 0;
    while (done < size) done += take(file_.write(std::span(bytes + done, size - done)), path_);
    return done;
}

uint64_t ForkHandle::seek(int64_t offset, int whence) {
    if (!file_) fail("the file is closed", EBADF, path_);
    // A whence other than 0 or 1 becomes the end here, so from must not be used before the range
    // check below.
    SeekFrom from = whence == 0   ? SeekFrom::start
                    : whence == 1 ? SeekFrom::position
                                  : SeekFrom::end;
    if (whence < 0 || whence > 2) fail("whence must be 0, 1 or 2", EINVAL, path_);
    if (whence == 0 && offset < 0) fail("negative seek position", EINVAL, path_);
    return take(file_.seek(offset, from), path_);
}

uint64_t ForkHandle::length() {
    if (!file_) fail("the file is closed", EBADF, path_);
    Entry ent = take(file_.stat(), path_);
    return file_.fork() == Fork::data ? ent.data_size : ent.resource_size;
}

void ForkHandle::truncate(uint64_t size) {
    if (!file_) fail("the file is closed", EBADF, path_);
    if (!writing_) fail("the file is open for reading only", EBADF, path_);
    // The position is kept and restored at the end, since growing moves it. From 100 bytes to
    // 150000, 149900 zeros are written in pieces of 65536, 65536 and 18828.
    uint64_t at = seek(0, 1);
    uint64_t now = length();
    if (size < now) {
        check(file_.truncate(size), path_);
    } else if (size > now) {
        // Longer: zeros, as a host file grows.
        std::vector<std::byte> zeros(64 * 1024);
        seek(0, 2);
        for (uint64_t left = size - now; left > 0;) {
            size_t n = left < zeros.size() ? static_cast<size_t>(left) : zeros.size();
            write(zeros.data(), n);
            left -= n;
        }
    }
    seek(static_cast<int64_t>(at), 0);
}

void ForkHandle::close() {
    if (!file_) return;
    Status closed = std::move(file_).close();
    // The handle is emptied and taken off the volume's list before anything can throw, so even a
    // failed close leaves it closed and the volume free for another writer.
    file_ = OpenFork();
    vol_->fork_closed(this, writing_);
    if (!op_.open()) {
        check(closed, path_);
        return;
    }
    // The operation is committed only if the file closed well. If not, it is undone, and the
    // close's failure is the one thrown.
    Status ended = closed.ok() ? std::move(op_).commit() : std::move(op_).undo();
    check(closed, path_);
    check(ended, path_);
    vol_->write_out(path_);
}

// Unlike close, this undoes an open operation and throws nothing; unmount uses it for readers and
// after a failed close.
void ForkHandle::abandon() {
    if (!file_) return;
    file_ = OpenFork();
    if (op_.open()) static_cast<void>(std::move(op_).undo());
    vol_->fork_closed(this, writing_);
}

}  // namespace quivane::python
