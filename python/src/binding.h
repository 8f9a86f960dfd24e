// The state behind the Python module: one library context (the session
// every mount and format is made in, and the lock that serialises calls
// into it), the volumes mounted in it and the forks open on them. Calls
// run with the interpreter's lock released and this context's lock held,
// so that threads wait for each other's I/O, never for Python.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "api/quivane.h"
#include "util/result.h"

namespace quivane::python {

class VolumeHandle;
class ForkHandle;

// A failure of a call, to be raised in Python as the exception its error
// number and place choose (module.cpp), with the path it was about.
struct Failure {
    Status status;
    std::string path;
};

// Throws status as a Failure when it failed.
inline void check(const Status& status, const std::string& path = {}) {
    if (!status.ok()) throw Failure{status, path};
}
template <typename T>
T take(Result<T> result, const std::string& path = {}) {
    check(result.status(), path);
    return std::move(*result);
}

// The failure of a call the module refuses itself.
[[noreturn]] inline void fail(const char* message, int error, const std::string& path = {}) {
    throw Failure{Status::failure(message, error), path};
}

class Library : public std::enable_shared_from_this<Library> {
   public:
    Library();

    // Held around every call into the session.
    std::mutex& lock() { return lock_; }
    SessionRef session() const { return session_; }

    // The volume on the medium at path, mounted here: refused (EBUSY)
    // where this process has mounted it already, since the mounts would
    // share one volume and its open operation.
    std::shared_ptr<VolumeHandle> mount(const std::string& path, int partition, bool readonly);
    // Refuses (EBUSY) a medium this process has mounted: a format must not
    // write under a mounted volume, nor a second mount share it.
    void check_not_mounted(const std::string& path) const;
    void forget(VolumeHandle* vol) { volumes_.erase(vol); }
    // Unmounts every volume still mounted (at exit): the first failure.
    Status unmount_all();

    void set_journal_dir(const std::string& dir) { session_.set_journal_dir(dir.c_str()); }
    void set_synced(bool synced) { session_.set_synced_write_out(synced); }

   private:
    std::mutex lock_;
    MountSession session_;
    std::set<VolumeHandle*> volumes_;
};

// A mounted volume. Each change is one operation of the volume, written
// out when it ends unless a batch is open (then when the batch ends).
class VolumeHandle : public std::enable_shared_from_this<VolumeHandle> {
   public:
    VolumeHandle(std::shared_ptr<Library> lib, MountedVolume vol, std::string medium)
        : lib_(std::move(lib)), vol_(std::move(vol)), medium_(std::move(medium)) {}
    ~VolumeHandle();

    Library& library() { return *lib_; }
    VolumeRef vol() const;
    const std::string& medium() const { return medium_; }
    bool mounted() const { return static_cast<bool>(vol_); }
    bool can_write() const;

    // Runs change as one operation (with the library's lock held): kept
    // when it succeeds, undone when it fails, then written out outside a
    // batch. Refused while a fork is open for writing, whose operation it
    // would have to share.
    template <typename F>
    void change(F&& change_it, const std::string& path) {
        Result<VolumeOperation> op = begin(path);
        Status s = change_it();
        Status ended = s.ok() ? std::move(*op).commit() : std::move(*op).undo();
        check(s, path);
        check(ended, path);
        write_out(path);
    }
    // Begins an operation of the volume (for a change, or for a fork open
    // for writing): refused on a volume mounted for reading only, or while
    // a fork is open for writing.
    Result<VolumeOperation> begin(const std::string& path);
    // Writes out what is kept, unless a batch is open.
    void write_out(const std::string& path = {});

    void begin_batch() { batch_++; }
    void end_batch();
    int batch_depth() const { return batch_; }

    void fork_opened(ForkHandle* fork, bool writing);
    void fork_closed(ForkHandle* fork, bool writing);

    // Closes the forks left open, writes everything out and lets the volume
    // go: the first failure.
    Status unmount();

   private:
    std::shared_ptr<Library> lib_;
    MountedVolume vol_;
    std::string medium_;
    int batch_ = 0;
    bool writer_ = false;  // a fork is open for writing, inside its operation
    std::set<ForkHandle*> forks_;
};

// One fork of a file, open for reading or, inside an operation of its own
// from open to close, for writing.
class ForkHandle {
   public:
    ForkHandle(std::shared_ptr<VolumeHandle> vol, OpenFork file, VolumeOperation op, bool writing,
               std::string path);
    ~ForkHandle();

    Library& library() { return vol_->library(); }
    bool closed() const { return !file_; }
    bool writing() const { return writing_; }
    // Each with the library's lock held.
    size_t read(std::byte* into, size_t size);
    size_t write(const std::byte* bytes, size_t size);
    uint64_t seek(int64_t offset, int whence);
    uint64_t length();
    void truncate(uint64_t length);
    // Closes the fork and ends its operation, kept: written out outside a
    // batch. Closing a closed fork does nothing.
    void close();
    // Lets the fork go without ending its operation well: the unmount
    // closes what was left open.
    void abandon();

    const std::string& path() const { return path_; }

   private:
    std::shared_ptr<VolumeHandle> vol_;
    OpenFork file_;
    VolumeOperation op_;
    bool writing_;
    std::string path_;
};

// Names and paths between Python and the volume (names.cpp).
//
// The volume's bytes of a host name or path (UTF-8, converted as the
// commands convert their operands); bytes given as bytes cross unchanged.
std::string hfs_from_host(const std::string& host, const std::string& subject);
// The host characters of the volume's bytes (UTF-8), as the commands show
// them; a byte without a character is a failure naming it.
std::string host_from_hfs(const std::string& hfs);
// A path of the Python API (from the volume's root; a leading ':' optional)
// as the C++ interface reads it.
std::string volume_path(const std::string& hfs);

}  // namespace quivane::python
