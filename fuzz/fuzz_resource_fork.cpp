// Arbitrary bytes as a resource fork: its map read, and the folder names an
// MFS Desktop file would give. Nothing may crash, hang or overrun.
#include <span>

#include "codec/resource_fork.h"
#include "mfs/desktop.h"

using namespace quivane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const unsigned char> fork(data, size);
    if (Result<std::vector<Resource>> list = resource_list(fork); list.ok()) {
        for (const Resource& r : *list)
            if (r.offset > size || r.length > size - r.offset) __builtin_trap();
    }
    static_cast<void>(mfs_desktop_folders(fork));
    return 0;
}
