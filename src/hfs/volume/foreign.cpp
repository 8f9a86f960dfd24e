// What a medium holds when it is not a usable HFS volume. The signatures
// looked at, big-endian, offsets in bytes:
//   volume byte 1024 (block 2)   0x482B "H+" HFS+, 0x4858 "HX" HFSX,
//                                0x4244 "BD" HFS (an MFS volume, 0xD2D7,
//                                is the MFS driver's: api/mfs_driver.cpp)
//   HFS MDB byte 124             drEmbedSigWord 0x482B: an HFS+ volume
//                                wrapped in HFS (drVCSize in older MDBs)
//   medium byte 32769            "CD001", the ISO 9660 volume descriptor
//   medium bytes 510-511         0x55 0xAA closing a PC boot sector; a FAT
//                                one has "FAT" at 54 (FAT12/16) or 82 (FAT32)
#include "hfs/volume/foreign.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "hfs/format/volume_format.h"
#include "hfs/io/backing.h"
#include "hfs/io/block_cache.h"
#include "hfs/volume/session.h"
#include "hfs/volume/volume.h"
#include "util/codec.h"

namespace quivane {

namespace {

constexpr uint64_t ISO_DESCRIPTOR = 32769;
constexpr uint64_t ZERO_SCAN_LIMIT = 64ull << 20;
constexpr size_t SCAN_CHUNK = 65536;

Status refuse(const char* msg) {
    return Status::failure(msg, EINVAL);
}

// Whether size bytes at offset of the medium could be read into buf.
bool read_medium(Volume* vol, uint64_t offset, unsigned char* buf, size_t size) {
    Result<size_t> n = medium_pread(vol, buf, size, offset);
    return n.ok() && *n == size;
}

bool iso9660(Volume* vol) {
    unsigned char id[5];
    return vol->vstart == 0 && read_medium(vol, ISO_DESCRIPTOR, id, sizeof id) &&
           std::memcmp(id, "CD001", 5) == 0;
}

bool fat(Volume* vol) {
    unsigned char b[BLOCK_SIZE];
    if (vol->vstart != 0 || !read_medium(vol, 0, b, sizeof b) || b[510] != 0x55 || b[511] != 0xAA)
        return false;
    return std::memcmp(b + 54, "FAT", 3) == 0 || std::memcmp(b + 82, "FAT", 3) == 0;
}

// Whether the medium holds nothing but zeros, as far as the scan reaches.
bool zero_filled(Volume* vol) {
    std::vector<unsigned char> buf(SCAN_CHUNK);
    uint64_t end = std::min(medium_size(vol), ZERO_SCAN_LIMIT);
    if (end == 0) return false;
    for (uint64_t at = 0; at < end; at += SCAN_CHUNK) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(SCAN_CHUNK, end - at));
        if (!read_medium(vol, at, buf.data(), n)) return false;
        for (size_t i = 0; i < n; ++i)
            if (buf[i] != 0) return false;
    }
    return true;
}

}  // namespace

Status refuse_short_medium(Volume* vol) {
    if (!medium_is_image(vol)) return {};
    uint64_t size = medium_size(vol);
    if (size == 0) return refuse("is an empty image: no volume has been written on it");
    if (size < 3 * BLOCK_SIZE) return refuse("is truncated: too short to hold a volume");
    return {};
}

Status refuse_foreign_volume(Volume* vol) {
    unsigned char b[BLOCK_SIZE];
    uint16_t sig = block_read(vol, 2, b).ok() ? static_cast<uint16_t>(get_word(b)) : 0;
    if (sig == HFS_PLUS_SIGNATURE)
        return refuse("is an HFS+ volume; quivane reads and writes HFS only");
    if (sig == HFSX_SIGNATURE)
        return refuse("is an HFSX volume; quivane reads and writes HFS only");
    if (iso9660(vol))
        return refuse("is an ISO 9660 CD-ROM without HFS; quivane reads and writes HFS only");
    if (fat(vol)) return refuse("is a FAT volume; quivane reads and writes HFS only");
    if (zero_filled(vol)) return refuse("holds only zeros: no volume has been written on it");
    return refuse("not a Macintosh HFS volume");
}

Status refuse_unusable_hfs(Volume* vol) {
    const Mdb& m = vol->mdb;
    if (m.drVCSize == HFS_PLUS_SIGNATURE) {
        if (!vol->session || !vol->session->open_wrappers)
            return refuse("is an HFS+ volume wrapped in HFS; quivane reads and writes HFS only");
        // Asked for: the wrapper itself, which is not written, so that the
        // volume embedded in it stays as it is.
        vol->flags |= VOL_READONLY;
        vol->readonly_reason = WRAPPER_READ_ONLY;
    }
    uint64_t medium = medium_size(vol) / BLOCK_SIZE;
    uint64_t last = uint64_t{vol->vstart} + m.drAlBlSt + uint64_t{m.drNmAlBlks} * vol->lpa;
    if (medium != 0 && last > medium) {
        return Status::damage(
            "is truncated: the image ends before the last allocation block of its volume");
    }
    return {};
}

}  // namespace quivane
