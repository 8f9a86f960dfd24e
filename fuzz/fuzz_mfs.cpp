// Arbitrary bytes as a medium, mounted for reading through the C++
// interface: an MFS volume (its MDB, block map, directory and the Desktop
// file's resource map), raw or in a container or wrapper (DiskCopy 4.2,
// MacBinary, BinHex), listed, walked and read to the end of every fork.
// Nothing may crash, hang or overrun.
#include <cstring>
#include <string>
#include <vector>

#include "api/quivane.h"
#include "fuzz_support.h"

using namespace quivane;

namespace {

constexpr int kMaxDepth = 8;
constexpr int kMaxEntries = 2000;
constexpr long kPaddedSize = 1600L * 512;  // room for a wrapped floppy

void read_forks(VolumeRef vol, uint32_t folder, const Entry& entry) {
    Result<OpenFork> opened = vol.open(folder, entry.name.view());
    if (!opened.ok()) return;
    static std::byte buf[4096];
    for (Fork fork : {Fork::data, Fork::resource}) {
        if (!opened->select(fork).ok()) break;
        static_cast<void>(opened->seek(1000, SeekFrom::start));
        static_cast<void>(opened->seek(0, SeekFrom::start));
        for (int i = 0; i < 64; ++i) {
            Result<size_t> n = opened->read(buf);
            if (!n.ok() || *n == 0) break;
        }
    }
    static_cast<void>(opened->stat());
}

void walk(VolumeRef vol, uint32_t folder, int depth, int& budget) {
    if (depth > kMaxDepth) return;
    Result<DirListing> listing = vol.list(folder);
    if (!listing.ok()) return;
    std::vector<uint32_t> folders;
    Entry entry;
    while (budget-- > 0) {
        Result<bool> more = listing->next(entry);
        if (!more.ok() || !*more) break;
        static_cast<void>(vol.stat(folder, entry.name.view()));
        if (entry.is_folder())
            folders.push_back(entry.id);
        else
            read_forks(vol, folder, entry);
    }
    for (uint32_t id : folders) {
        static_cast<void>(vol.folder_thread(id));
        walk(vol, id, depth + 1, budget);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string image = fuzz_scratch_dir() + "/mfs";
    SessionRef session(fuzz_session());
    // As for fuzz_image: an odd-sized input is the head of a medium, padded
    // with zeros; an even-sized one the whole medium.
    bool head = size % 2 == 1;
    if (!fuzz_write_file(image, data, head ? size - 1 : size)) return 0;
    if (head && !fuzz_extend_file(image, kPaddedSize)) return 0;
    Result<MountedVolume> vol = session.mount(image.c_str(), 0, MountAccess::read_only);
    if (!vol.ok()) return 0;
    static_cast<void>(vol->info());
    static_cast<void>(vol->change_dir(":"));
    static_cast<void>(vol->stat("::"));
    int budget = kMaxEntries;
    walk(*vol, vol->cwd(), 0, budget);
    static_cast<void>(vol->make_dir(":fuzz"));
    static_cast<void>(std::move(*vol).unmount());
    return 0;
}
