// A program outside the tree, built by the install test against the
// installed headers and libquivane.so alone (pkg-config quivane): formats
// the image it is given, writes a file onto it, lists the root and reads
// the file back.
//   probe IMAGE
// Prints "format ok", the root's names one a line after "root:", the bytes
// read back after "read:", then "unmount ok"; on a failure one line
// "probe: STEP: MESSAGE" on standard error and exit status 1.
#include <cstdio>
#include <cstring>
#include <string>

#include "hfs/library.h"

namespace {

using quivane::Status;

const char kText[] = "Bytes written through libquivane.so\n";

int fail(const char* step, const Status& s) {
    std::fprintf(stderr, "probe: %s: %s (errno %d)\n", step,
                 s.message() ? s.message() : std::strerror(s.error()), s.error());
    return 1;
}

// Creates :Hello and writes kText into its data fork, as one operation.
Status write_hello(quivane::Volume* vol) {
    if (Status s = quivane::vl_begin_operation(vol); !s.ok()) return s;
    Status s = quivane::vl_create(vol, ":Hello", "TEXT", "ttxt");
    if (s.ok()) {
        quivane::Result<quivane::File*> file = quivane::vl_open(vol, ":Hello");
        if (!file.ok()) {
            s = file.status();
        } else {
            quivane::Result<long> n = quivane::vl_write(*file, kText, sizeof kText - 1);
            if (!n.ok()) s = n.status();
            Status closed = quivane::vl_close(*file);
            if (s.ok()) s = closed;
        }
    }
    Status ended = quivane::vl_end_operation(vol, s.ok());
    return s.ok() ? ended : s;
}

// Prints the names in the root, one a line.
Status list_root(quivane::Volume* vol) {
    quivane::Result<quivane::Dir*> dir = quivane::vl_opendir(vol, ":");
    if (!dir.ok()) return dir.status();
    quivane::DirHandle owner(*dir);
    std::printf("root:\n");
    quivane::DirEntry ent;
    for (;;) {
        quivane::Result<bool> more = quivane::vl_readdir(owner.get(), &ent);
        if (!more.ok()) return more.status();
        if (!*more) return Status();
        std::printf("%s\n", ent.name);
    }
}

// Prints what the data fork of :Hello holds.
Status read_hello(quivane::Volume* vol) {
    quivane::Result<quivane::File*> file = quivane::vl_open(vol, ":Hello");
    if (!file.ok()) return file.status();
    quivane::FileHandle owner(*file);
    std::string bytes;
    char buf[16];  // smaller than the file: reads go on where they stopped
    for (;;) {
        quivane::Result<long> n = quivane::vl_read(owner.get(), buf, sizeof buf);
        if (!n.ok()) return n.status();
        if (*n == 0) break;
        bytes.append(buf, static_cast<size_t>(*n));
    }
    std::printf("read: %s", bytes.c_str());
    return Status();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: probe IMAGE\n");
        return 2;
    }
    quivane::SessionHandle session(quivane::vl_begin_session());
    if (!session) return fail("session", Status::failure(nullptr, ENOMEM));
    if (Status s = quivane::vl_format(session.get(), argv[1], 0, "Probe"); !s.ok())
        return fail("format", s);
    std::printf("format ok\n");

    quivane::Result<quivane::Volume*> mounted =
        quivane::vl_mount(session.get(), argv[1], 0, quivane::MOUNT_READWRITE);
    if (!mounted.ok()) return fail("mount", mounted.status());
    quivane::VolumeHandle vol(*mounted);
    if (Status s = quivane::vl_mkdir(vol.get(), ":Folder"); !s.ok()) return fail("mkdir", s);
    if (Status s = write_hello(vol.get()); !s.ok()) return fail("write", s);
    if (Status s = list_root(vol.get()); !s.ok()) return fail("list", s);
    if (Status s = read_hello(vol.get()); !s.ok()) return fail("read", s);
    if (Status s = quivane::vl_umount(vol.release()); !s.ok()) return fail("unmount", s);
    std::printf("unmount ok\n");
    return 0;
}
