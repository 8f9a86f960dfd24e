// DART images. All fields big-endian.
//
// Header, then the chunks one after the other:
//   offset size field
//   0      1    srcCmp    0 "fast" (run-length, codec/dart_rle.h), 1 "best"
//                         (LZHUF, codec/lzhuf.h), 2 not compressed
//   1      1    srcType   1 Macintosh, 2 Lisa, 3 Apple II, 16 Macintosh
//                         1440K, 17 MS-DOS 720K, 18 MS-DOS 1440K
//   2      2    srcSize   the disk's size in KiB: 400, 720, 800 or 1440
//   4      2n   bLength   n = 72 for a 1440K disk, else 40: each chunk's
//                         stored length, in words for srcCmp 0, else in
//                         bytes; -1 for a chunk stored as it is; 0 past the
//                         disk's end
// A chunk holds 40 sectors of the disk, 20480 bytes, then their 12-byte
// tags, 480 bytes: 20960 bytes decoded.
//
// The resource fork, when the file keeps one, holds the DiskCopy 4.2
// checksum (diskcopy_checksum) of the disk's data as 'CKSM' 2, and that of
// the tags as 'CKSM' 1.
#include "hfs/io/dart.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <list>
#include <utility>
#include <vector>

#include "codec/dart_rle.h"
#include "codec/lzhuf.h"
#include "codec/resource_fork.h"
#include "hfs/format/volume_format.h"
#include "hfs/io/diskcopy.h"
#include "util/codec.h"

namespace quivane {

namespace {

constexpr size_t CHUNK_DATA = 40 * size_t{BLOCK_SIZE};  // 40 sectors
constexpr size_t CHUNK_SIZE = CHUNK_DATA + 40 * 12;
constexpr uint16_t STORED = 0xFFFF;
constexpr size_t MAX_SLOTS = 72;
constexpr size_t HEADER_MAX = 4 + 2 * MAX_SLOTS;
constexpr size_t CACHED_CHUNKS = 4;
constexpr size_t RESOURCE_LIMIT = 1u << 20;

enum Compression : uint8_t { CMP_RLE = 0, CMP_LZH = 1, CMP_NONE = 2 };

struct Chunk {
    uint64_t offset;  // in the image
    uint32_t length;  // stored
    bool stored;      // as it is, not compressed
};

struct DartHeader {
    uint8_t srcCmp = 0;
    uint8_t srcType = 0;
    uint16_t srcSize = 0;
    std::vector<Chunk> chunks;
    uint64_t end = 0;  // of the last chunk in the image
};

bool known_disk(uint8_t type, uint16_t kib) {
    switch (type) {
        case 1:
        case 2:
            return kib == 400 || kib == 800;
        case 3:
            return kib == 800;
        case 16:
            return kib == 1440;
        case 17:
            return kib == 720;
        case 18:
            return kib == 1440;
        default:
            return false;
    }
}

// The header of the DART image on below, or the failure: EINVAL when it is
// not one.
Result<DartHeader> read_header(MediumLayer& below) {
    unsigned char h[HEADER_MAX];
    Status not_dart = Status::failure("not a DART image", EINVAL);
    DartHeader d;
    if (below.size() < 4 || !layer_transfer(below, false, h, 4, 0).ok()) return not_dart;
    d.srcCmp = h[0];
    d.srcType = h[1];
    d.srcSize = static_cast<uint16_t>(get_word(h + 2));
    if (d.srcCmp > CMP_NONE || !known_disk(d.srcType, d.srcSize)) return not_dart;
    size_t slots = d.srcSize == 1440 ? 72 : 40;
    size_t header = 4 + 2 * slots;
    if (below.size() < header || !layer_transfer(below, false, h, header, 0).ok()) return not_dart;
    size_t count = d.srcSize / 20;
    uint64_t at = header;
    for (size_t i = 0; i < slots; ++i) {
        uint16_t n = static_cast<uint16_t>(get_word(h + 4 + 2 * i));
        if ((i < count) != (n != 0)) return not_dart;
        if (i >= count) continue;
        Chunk c{at, n, n == STORED || d.srcCmp == CMP_NONE};
        if (c.stored && n != STORED && n != CHUNK_SIZE) return not_dart;
        c.length = c.stored ? uint32_t{CHUNK_SIZE} : d.srcCmp == CMP_RLE ? 2u * n : n;
        d.chunks.push_back(c);
        at += c.length;
    }
    d.end = at;
    return d;
}

// The disk of the DART image below, decoded a chunk at a time; never
// written.
class DartLayer final : public MediumLayer {
   public:
    DartLayer(std::unique_ptr<MediumLayer> image, DartHeader header)
        : MediumLayer(std::move(image)), h_(std::move(header)) {}

    Result<size_t> pread(void* buf, size_t size, uint64_t offset) override {
        if (offset >= this->size()) return size_t{0};
        size = static_cast<size_t>(std::min<uint64_t>(size, this->size() - offset));
        auto* out = static_cast<unsigned char*>(buf);
        for (size_t done = 0; done < size;) {
            uint64_t at = offset + done;
            size_t i = static_cast<size_t>(at / CHUNK_DATA);
            size_t within = static_cast<size_t>(at % CHUNK_DATA);
            size_t n = std::min(size - done, CHUNK_DATA - within);
            Result<const unsigned char*> chunk = hold(i);
            if (!chunk.ok()) return chunk.status();
            std::memcpy(out + done, *chunk + within, n);
            done += n;
        }
        return size;
    }

    Result<size_t> pwrite(const void*, size_t, uint64_t) override {
        return Status::failure(nullptr, EROFS);
    }

    uint64_t size() const override { return uint64_t{h_.srcSize} * 1024; }

    const char* readonly_reason() const override {
        return "DART images are read-only; convert it to a raw image to change it";
    }

    // The checksum of the disk's data: it, or the failure of a chunk.
    Result<uint32_t> data_checksum() {
        uint32_t sum = 0;
        for (size_t i = 0; i < h_.chunks.size(); ++i) {
            Result<const unsigned char*> chunk = hold(i);
            if (!chunk.ok()) return chunk.status();
            sum = diskcopy_checksum(*chunk, CHUNK_DATA, sum);
        }
        return sum;
    }

   private:
    struct Held {
        size_t index;
        std::vector<unsigned char> bytes;
    };

    // Chunk i decoded, the most recently used first among the few kept:
    // its bytes, or the failure without a message (EIO for a chunk that
    // does not decode, a read's error number).
    Result<const unsigned char*> hold(size_t i) {
        for (auto it = held_.begin(); it != held_.end(); ++it)
            if (it->index == i) {
                held_.splice(held_.begin(), held_, it);
                return held_.front().bytes.data();
            }
        Held h{i, {}};
        if (held_.size() >= CACHED_CHUNKS) {
            h.bytes = std::move(held_.back().bytes);
            held_.pop_back();
        }
        h.bytes.resize(CHUNK_SIZE);
        if (Status s = decode(h_.chunks[i], h.bytes.data()); !s.ok()) return s;
        held_.push_front(std::move(h));
        return held_.front().bytes.data();
    }

    Status decode(const Chunk& c, unsigned char* out) {
        if (c.stored) return layer_transfer(*below(), false, out, CHUNK_SIZE, c.offset);
        std::vector<unsigned char> in(c.length);
        if (Status s = layer_transfer(*below(), false, in.data(), in.size(), c.offset); !s.ok())
            return s;
        bool whole = h_.srcCmp == CMP_RLE ? dart_rle_decode(in.data(), in.size(), out, CHUNK_SIZE)
                                          : lzhuf_decode(in.data(), in.size(), out, CHUNK_SIZE);
        return whole ? Status{} : Status::failure(nullptr, EIO);
    }

    DartHeader h_;
    std::list<Held> held_;
};

// The data checksum the resource fork of below's file keeps, when it can
// be read and keeps one: whether there is one, with it in *sum.
bool kept_checksum(MediumLayer& below, uint32_t* sum) {
    Result<std::vector<unsigned char>> fork = below.resource_fork(RESOURCE_LIMIT);
    if (!fork.ok() || fork->empty()) return false;
    Result<std::vector<Resource>> list = resource_list(*fork);
    if (!list.ok()) return false;
    for (const Resource& r : *list)
        if (r.type == resource_type("CKSM") && r.id == 2 && r.length == 4) {
            *sum = static_cast<uint32_t>(get_long(fork->data() + r.offset));
            return true;
        }
    return false;
}

}  // namespace

bool dart_recognised(MediumLayer& below) {
    return read_header(below).ok();
}

Result<std::unique_ptr<MediumLayer>> dart_attach(std::unique_ptr<MediumLayer> below) {
    Result<DartHeader> header = read_header(*below);
    if (!header.ok()) return header.status();
    if (header->end > below->size())
        return Status::damage("DART image is truncated: its chunks end past the file");
    uint32_t kept = 0;
    bool check = kept_checksum(*below, &kept);
    auto layer = std::make_unique<DartLayer>(std::move(below), std::move(*header));
    if (check) {
        Result<uint32_t> sum = layer->data_checksum();
        if (!sum.ok()) return Status::damage("damaged DART image: a chunk does not decode");
        if (*sum != kept)
            return Status::damage("damaged DART image: its data does not match its checksum");
    }
    return std::unique_ptr<MediumLayer>(std::move(layer));
}

}  // namespace quivane
