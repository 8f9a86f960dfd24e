// Where a volume lies: the open medium, the layers of its image format, the
// volume's place on it and its block cache. The volume record builds on this.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hfs/io/block_cache.h"
#include "hfs/io/medium_layer.h"

namespace quivane {

// Medium::flags; the volume keeps its own bits beside this one.
constexpr uint32_t VOL_READONLY = 0x01;  // nothing is ever written to the medium

// Told of every transfer that reaches the medium (write: true for a write;
// block: medium block number), context handed back unchanged; unset when
// nobody watches.
struct TransferObserver {
    void (*notify)(void* context, bool write, uint64_t block) = nullptr;
    void* context = nullptr;
    void operator()(bool write, uint64_t block) const {
        if (notify) notify(context, write, block);
    }
};

struct Medium {
    int fd;
    // The host file's path as opened, for the files beside it (an image's
    // "._" AppleDouble file); empty when not known.
    std::string path;
    uint32_t flags;
    int pnum;         // 0: no partition map, the volume starts at block 0
    uint32_t vstart;  // first medium block of the volume
    uint32_t vlen;    // volume length in blocks; 0 until known
    // Null: every block goes to the medium (formatting and mounting make
    // one, or fail).
    std::unique_ptr<BlockCache> cache;
    // From the image container down to the host file (backing.h); null:
    // the file is the medium as it is.
    std::unique_ptr<MediumLayer> layers;
    const char* readonly_reason;  // why the image may not be written, or null
    const char* note = nullptr;   // what the image's container has to tell, or null
    TransferObserver observer;
};

// Whether the volume was mounted read-only.
inline bool volume_readonly(const Medium* medium) {
    return (medium->flags & VOL_READONLY) != 0;
}

}  // namespace quivane
