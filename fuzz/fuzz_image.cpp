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
    File* f = vl_open(vol, path.c_str());
    if (!f) return;
    static char buf[4096];
    for (int fork = 0; fork < 2; ++fork) {
        if (vl_setfork(f, fork) < 0) break;
        for (int i = 0; i < 64 && vl_read(f, buf, sizeof buf) > 0; ++i) {
        }
    }
    DirEntry ent;
    vl_fstat(f, &ent);
    vl_close(f);
}

void walk(Volume* vol, const std::string& path, int depth, int& budget) {
    if (depth > kMaxDepth) return;
    Dir* d = vl_opendir(vol, path.c_str());
    if (!d) return;
    DirEntry ent;
    std::string dirs[32];
    int ndirs = 0;
    while (budget-- > 0 && vl_readdir(d, &ent) == 0) {
        if (strchr(ent.name, ':')) continue;
        std::string child = path + ":" + ent.name;
        DirEntry st;
        vl_stat(vol, child.c_str(), &st);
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
        if (Volume* vol = vl_mount(image.c_str(), partition, MOUNT_READONLY)) {
            VolumeEntry ve;
            vl_vstat(vol, &ve);
            int budget = kMaxEntries;
            walk(vol, "", 0, budget);
            vl_umount(vol);
        }
    }
    if (Volume* vol = vl_mount(image.c_str(), 0, MOUNT_READWRITE)) {
        vl_mkdir(vol, ":fuzz dir");
        if (vl_create(vol, ":fuzz dir:file", "TEXT", "ttxt") == 0) {
            if (File* f = vl_open(vol, ":fuzz dir:file")) {
                static char buf[3000];
                memset(buf, 'x', sizeof buf);
                vl_write(f, buf, sizeof buf);
                vl_setfork(f, 1);
                vl_write(f, buf, 700);
                vl_truncate(f, 100);
                vl_close(f);
            }
            vl_rename(vol, ":fuzz dir:file", ":renamed");
            vl_delete(vol, ":renamed");
        }
        vl_rmdir(vol, ":fuzz dir");
        vl_umount(vol);
    }
    vl_umountall();
    return 0;
}
