// A program outside the tree, built by the install test against the
// installed headers and libquivane.so alone (pkg-config quivane), through
// the C++ interface (api/quivane.h) only: formats the image it is given,
// mounts it, makes a folder, copies the host file SOURCE in as :Hello (its
// data fork, and a resource fork of its own), lists the root, then copies
// the data fork of :Hello out to the host file DEST and reads the resource
// fork back.
//   probe IMAGE SOURCE DEST
// Prints "format ok", "copied in: N bytes", the root's entries one a line
// after "root:", "copied out: N bytes", the resource fork after
// "resource:", then "unmount ok"; on a failure one line
// "probe: STEP: MESSAGE" on standard error and exit status 1.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api/quivane.h"

namespace {

using quivane::Entry;
using quivane::FourCC;
using quivane::OpenFork;
using quivane::Result;
using quivane::Status;
using quivane::VolumeRef;

const char kResource[] = "resource fork written through libquivane.so";

int fail(const char* step, const Status& s) {
    std::fprintf(stderr, "probe: %s: %s (errno %d)\n", step,
                 s.message() ? s.message() : std::strerror(s.error()), s.error());
    return 1;
}

Status host_failure() {
    return Status::failure(nullptr, errno);
}

// A host file closed when it goes out of scope.
struct HostFile {
    explicit HostFile(std::FILE* f) : file(f) {}
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;
    ~HostFile() {
        if (file) std::fclose(file);
    }
    std::FILE* file;
};

// Writes all of bytes at the fork's position: success, or the failure.
Status write_all(OpenFork& file, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        Result<size_t> n = file.write(bytes);
        if (!n.ok()) return n.status();
        bytes = bytes.subspan(*n);
    }
    return Status();
}

// Creates :Hello and fills its forks, the data fork from the host file at
// source in pieces of 4 KiB, as one operation: success, or the failure.
Status fill_hello(VolumeRef vol, const char* source, size_t* copied) {
    HostFile in(std::fopen(source, "rb"));
    if (!in.file) return host_failure();
    if (Status s = vol.create(":Hello", FourCC("TEXT"), FourCC("ttxt")); !s.ok()) return s;
    Result<OpenFork> opened = vol.open(":Hello");
    if (!opened.ok()) return opened.status();
    OpenFork& file = *opened;
    std::vector<std::byte> buf(4096);
    *copied = 0;
    for (;;) {
        size_t n = std::fread(buf.data(), 1, buf.size(), in.file);
        if (n == 0) break;
        if (Status s = write_all(file, std::span(buf).first(n)); !s.ok()) return s;
        *copied += n;
    }
    if (std::ferror(in.file)) return host_failure();
    if (Status s = file.select(quivane::Fork::resource); !s.ok()) return s;
    std::span<const char> text(kResource, sizeof kResource - 1);
    if (Status s = write_all(file, std::as_bytes(text)); !s.ok()) return s;
    return std::move(file).close();
}

Status copy_in(VolumeRef vol, const char* source, size_t* copied) {
    Result<quivane::VolumeOperation> operation = vol.begin_operation();
    if (!operation.ok()) return operation.status();
    Status s = fill_hello(vol, source, copied);
    Status ended = s.ok() ? std::move(*operation).commit() : std::move(*operation).undo();
    return s.ok() ? ended : s;
}

// Prints the entries in the root, one a line: a folder with its valence, a
// file with its type, creator and fork lengths.
Status list_root(VolumeRef vol) {
    Result<quivane::DirListing> listing = vol.list(":");
    if (!listing.ok()) return listing.status();
    std::printf("root:\n");
    Entry ent;
    for (;;) {
        Result<bool> more = listing->next(ent);
        if (!more.ok()) return more.status();
        if (!*more) return Status();
        std::string name = ent.name.str();
        if (ent.is_folder()) {
            std::printf("%s: folder of %u\n", name.c_str(), unsigned{ent.valence});
        } else {
            std::string type(ent.type.view()), creator(ent.creator.view());
            std::printf("%s: %s %s, %llu + %llu bytes\n", name.c_str(), type.c_str(),
                        creator.c_str(), static_cast<unsigned long long>(ent.data_size),
                        static_cast<unsigned long long>(ent.resource_size));
        }
    }
}

// Reads the rest of the fork into out, in pieces smaller than a block of
// the medium, so that reads go on where they stopped: success, or the
// failure.
Status read_rest(OpenFork& file, std::string& out) {
    std::byte buf[500];
    for (;;) {
        Result<size_t> n = file.read(buf);
        if (!n.ok()) return n.status();
        if (*n == 0) return Status();
        out.append(reinterpret_cast<const char*>(buf), *n);
    }
}

// Copies the data fork of :Hello to the host file dest, then prints the
// resource fork: success, or the failure.
Status copy_out(VolumeRef vol, const char* dest) {
    Result<OpenFork> opened = vol.open(":Hello");
    if (!opened.ok()) return opened.status();
    OpenFork& file = *opened;
    std::string data;
    if (Status s = read_rest(file, data); !s.ok()) return s;
    HostFile out(std::fopen(dest, "wb"));
    if (!out.file) return host_failure();
    if (std::fwrite(data.data(), 1, data.size(), out.file) != data.size()) return host_failure();
    std::printf("copied out: %zu bytes\n", data.size());
    if (Status s = file.select(quivane::Fork::resource); !s.ok()) return s;
    std::string resource;
    if (Status s = read_rest(file, resource); !s.ok()) return s;
    std::printf("resource: %s\n", resource.c_str());
    return std::move(file).close();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: probe IMAGE SOURCE DEST\n");
        return 2;
    }
    const char* image = argv[1];
    Result<quivane::MountSession> begun = quivane::MountSession::begin();
    if (!begun.ok()) return fail("session", begun.status());
    quivane::MountSession& session = *begun;
    if (Status s = session.format(image, 0, "Probe"); !s.ok()) return fail("format", s);
    std::printf("format ok\n");

    Result<quivane::MountedVolume> mounted =
        session.mount(image, 0, quivane::MountAccess::read_write);
    if (!mounted.ok()) return fail("mount", mounted.status());
    quivane::MountedVolume& vol = *mounted;
    if (Status s = vol.make_dir(":Folder"); !s.ok()) return fail("mkdir", s);
    size_t copied = 0;
    if (Status s = copy_in(vol, argv[2], &copied); !s.ok()) return fail("copy in", s);
    std::printf("copied in: %zu bytes\n", copied);
    if (Status s = list_root(vol); !s.ok()) return fail("list", s);
    if (Status s = copy_out(vol, argv[3]); !s.ok()) return fail("copy out", s);
    if (Status s = std::move(vol).unmount(); !s.ok()) return fail("unmount", s);
    std::printf("unmount ok\n");
    return 0;
}
