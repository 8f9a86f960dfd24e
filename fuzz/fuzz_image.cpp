// Arbitrary bytes as a medium: mount read-only and walk everything, then
// mount read-write and change a little. Nothing may crash, hang or overrun.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "hfs/library.h"

using namespace quivane;

namespace {

constexpr int kMaxDepth = 16;
constexpr int kMaxEntries = 4000;
constexpr long kPaddedSize = 4096L * 512;

void read_forks(Volume* vol, const std::string& path) {
    Result<File*> opened = vl_open(vol, path.c_str());
    if (!opened.ok()) return;
    File* f = *opened;
    static char buf[4096];
    for (int fork = 0; fork < 2; ++fork) {
        if (!vl_setfork(f, fork).ok()) break;
        for (int i = 0; i < 64; ++i) {
            Result<long> n = vl_read(f, buf, sizeof buf);
            if (!n.ok() || *n <= 0) break;
        }
    }
    DirEntry ent;
    vl_fstat(f, &ent);
    static_cast<void>(vl_close(f));
}

void walk(Volume* vol, const std::string& path, int depth, int& budget) {
    if (depth > kMaxDepth) return;
    Result<Dir*> opened = vl_opendir(vol, path.c_str());
    if (!opened.ok()) return;
    Dir* d = *opened;
    DirEntry ent;
    std::string dirs[32];
    int ndirs = 0;
    while (budget-- > 0) {
        Result<bool> next = vl_readdir(d, &ent);
        if (!next.ok() || !*next) break;
        if (strchr(ent.name, ':')) continue;
        std::string child = path + ":" + ent.name;
        DirEntry st;
        static_cast<void>(vl_stat(vol, child.c_str(), &st));
        if (ent.flags & ENTRY_DIRECTORY) {
            if (ndirs < 32) dirs[ndirs++] = child;
        } else {
            read_forks(vol, child);
        }
    }
    vl_closedir(d);
    for (int i = 0; i < ndirs; ++i) walk(vol, dirs[i], depth + 1, budget);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string image = fuzz_scratch_dir() + "/image";
    // An odd-sized input is the head of a medium: its last byte is dropped
    // and zeros fill it up to a medium large enough for a volume, so the
    // seeds stay small while reaching everything behind a successful mount.
    // An even-sized input is the whole medium, truncations included.
    bool head = size % 2 == 1;
    if (!fuzz_write_file(image, data, head ? size - 1 : size)) return 0;
    if (head && !fuzz_extend_file(image, kPaddedSize)) return 0;

    for (int partition : {0, 1}) {
        if (Result<Volume*> vol =
                vl_mount(fuzz_session(), image.c_str(), partition, MOUNT_READONLY);
            vol.ok()) {
            VolumeEntry ve;
            static_cast<void>(vl_vstat(*vol, &ve));
            int budget = kMaxEntries;
            walk(*vol, "", 0, budget);
            static_cast<void>(vl_umount(*vol));
        }
    }
    if (Result<Volume*> mounted = vl_mount(fuzz_session(), image.c_str(), 0, MOUNT_READWRITE);
        mounted.ok()) {
        Volume* vol = *mounted;
        static_cast<void>(vl_mkdir(vol, ":fuzz dir"));
        if (vl_create(vol, ":fuzz dir:file", "TEXT", "ttxt").ok()) {
            if (Result<File*> f = vl_open(vol, ":fuzz dir:file"); f.ok()) {
                static char buf[3000];
                memset(buf, 'x', sizeof buf);
                static_cast<void>(vl_write(*f, buf, sizeof buf));
                static_cast<void>(vl_setfork(*f, 1));
                static_cast<void>(vl_write(*f, buf, 700));
                static_cast<void>(vl_truncate(*f, 100));
                static_cast<void>(vl_close(*f));
            }
            static_cast<void>(vl_rename(vol, ":fuzz dir:file", ":renamed"));
            static_cast<void>(vl_delete(vol, ":renamed"));
        }
        static_cast<void>(vl_rmdir(vol, ":fuzz dir"));
        static_cast<void>(vl_umount(vol));
    }
    static_cast<void>(vl_umountall(fuzz_session()));
    return 0;
}
