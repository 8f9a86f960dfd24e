// Arbitrary bytes as an HFS Plus medium: mounted, every folder walked,
// every fork and attribute read. Nothing may crash, hang or overrun.
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "hfsplus/plus_attributes.h"
#include "hfsplus/plus_catalog.h"
#include "hfsplus/plus_volume.h"

using namespace quivane;

namespace {

constexpr int kMaxDepth = 16;
constexpr int kMaxEntries = 4000;
constexpr long kPaddedSize = 1L << 20;

void read_fork(PlusVolume* vol, const PlusEntry& e, uint8_t type, const HFSPlusForkData& data) {
    Result<PlusFork> fork = map_fork(vol, e.rec.id, type, data);
    if (!fork.ok()) return;
    static char buf[65536];
    for (uint64_t at = 0; at < (1u << 20);) {
        Result<size_t> n = fork_read(vol, *fork, at, buf, sizeof buf);
        if (!n.ok() || *n == 0) break;
        at += *n;
    }
}

void walk(PlusVolume* vol, uint32_t folder, int depth, int& budget) {
    if (depth > kMaxDepth) return;
    FolderWalk w(vol, folder);
    PlusEntry e;
    std::vector<uint32_t> folders;
    for (Result<bool> more = w.next(e); more.ok() && *more && budget-- > 0; more = w.next(e)) {
        static_cast<void>(file_attributes(vol, e.rec.id));
        if (e.rec.is_folder()) {
            folders.push_back(e.rec.id);
        } else {
            read_fork(vol, e, PLUS_DATA_FORK, e.rec.dataFork);
            read_fork(vol, e, PLUS_RESOURCE_FORK, e.rec.resourceFork);
        }
    }
    for (uint32_t f : folders) walk(vol, f, depth + 1, budget);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string image = fuzz_scratch_dir() + "/plus";
    // An odd-sized input is the head of a medium, filled with zeros to 1 MiB
    // (the seeds stay small); an even-sized one the whole medium.
    bool head = size % 2 == 1;
    if (!fuzz_write_file(image, data, head ? size - 1 : size)) return 0;
    if (head && !fuzz_extend_file(image, kPaddedSize)) return 0;
    Result<std::unique_ptr<PlusVolume>> vol = mount_plus_volume(image.c_str(), 0);
    if (!vol.ok()) return 0;
    int budget = kMaxEntries;
    walk(vol->get(), kHFSRootFolderID, 0, budget);
    return 0;
}
