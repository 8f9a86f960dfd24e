// NDIF images. All fields big-endian.
//
// The 'bcem' resource (ID 128): a header of 128 bytes, then 12 bytes per
// chunk:
//   offset size field
//   0      2    version       10, 11 or 12
//   2      2    driver
//   4      64   name          length byte and up to 63 characters
//   68     4    sectorCount   512-byte sectors of the disk
//   72     4    maxChunk      sectors of the longest chunk
//   76     4    dataStart     added to every chunk's offset
//   80     4    checksum      (not checked)
//   84     4    segmented
//   88     36   reserved
//   124    4    chunkCount
// Chunk:
//   0      3    sector        the disk sector it starts at; it ends where
//                             the next chunk starts
//   3      1    type          0 zeros, 2 stored as it is, 0x83 ADC
//                             (codec/adc.h), 0xFF the end of the table
//   4      4    offset        in the data fork
//   8      4    length        stored there
#include "hfs/io/ndif.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "codec/adc.h"
#include "codec/resource_fork.h"
#include "hfs/format/volume_format.h"
#include "util/codec.h"

namespace quivane {

namespace {

constexpr uint64_t SECTOR = BLOCK_SIZE;  // NDIF counts its sectors in logical blocks
constexpr size_t HEADER = 128;
constexpr size_t ENTRY = 12;
constexpr size_t RESOURCE_LIMIT = 16u << 20;
constexpr uint64_t MAX_CHUNK_SECTORS = (16u << 20) / SECTOR;  // decoded chunk: 16 MiB

enum ChunkType : uint8_t {
    CHUNK_ZERO = 0x00,
    CHUNK_RAW = 0x02,
    CHUNK_ADC = 0x83,
    CHUNK_END = 0xFF,
};

struct Chunk {
    uint64_t sector;
    uint64_t count;
    uint8_t type;
    uint64_t offset;  // in the data fork
    uint64_t length;
};

uint32_t be32(const unsigned char* p) {
    return static_cast<uint32_t>(get_long(p));
}

Status damaged(const char* what) {
    return Status::damage(what);
}

// The 'bcem' resource of below's file: its bytes, none when there is none,
// or the failure of reading the resource fork.
Result<std::vector<unsigned char>> chunk_table(MediumLayer& below) {
    Result<std::vector<unsigned char>> fork = below.resource_fork(RESOURCE_LIMIT);
    if (!fork.ok()) return fork.status();
    Result<std::vector<Resource>> list = resource_list(*fork);
    if (!list.ok()) return std::vector<unsigned char>();
    for (const Resource& r : *list)
        if (r.type == resource_type("bcem") && r.id == 128)
            return std::vector<unsigned char>(fork->begin() + r.offset,
                                              fork->begin() + r.offset + r.length);
    return std::vector<unsigned char>();
}

struct ChunkMap {
    std::vector<Chunk> chunks;
    uint64_t sectors = 0;
};

// Checks one chunk against the data fork of data_size bytes: success, or
// the failure.
Status check_chunk(const Chunk& c, uint64_t data_size) {
    if (c.type != CHUNK_ZERO && c.type != CHUNK_RAW && c.type != CHUNK_ADC) {
        char kind[8];
        std::snprintf(kind, sizeof kind, "0x%02X", c.type);
        return Status::made_failure(
            std::string("NDIF image has chunks of a kind quivane cannot decode (type ") + kind +
                ")",
            ENOTSUP);
    }
    if (c.count > MAX_CHUNK_SECTORS)
        return damaged("damaged NDIF chunk table: a chunk is too large");
    if (c.type == CHUNK_ZERO) return {};
    if (c.offset > data_size || c.length > data_size - c.offset)
        return damaged("damaged NDIF chunk table: a chunk lies outside the data fork");
    if (c.type == CHUNK_RAW && c.length < c.count * SECTOR)
        return damaged("damaged NDIF chunk table: a stored chunk is shorter than its sectors");
    return {};
}

// The chunks of the table, each ending where the next begins: them, or the
// failure.
Result<ChunkMap> read_chunks(const std::vector<unsigned char>& t, uint64_t data_size) {
    if (t.size() < HEADER) return damaged("damaged NDIF chunk table: its header is cut short");
    uint16_t version = static_cast<uint16_t>(get_word(t.data()));
    if (version < 10 || version > 12)
        return Status::failure("NDIF image of a version quivane cannot read", ENOTSUP);
    ChunkMap map;
    map.sectors = be32(t.data() + 68);
    uint64_t base = be32(t.data() + 76);
    uint32_t count = be32(t.data() + 124);
    if (count > (t.size() - HEADER) / ENTRY)
        return damaged("damaged NDIF chunk table: it has more chunks than it holds");
    std::vector<Chunk> entries;
    for (uint32_t i = 0; i < count; ++i) {
        const unsigned char* e = t.data() + HEADER + size_t{i} * ENTRY;
        Chunk c{uint64_t{e[0]} << 16 | uint64_t{e[1]} << 8 | e[2], 0, e[3], base + be32(e + 4),
                be32(e + 8)};
        if (!entries.empty() && c.sector < entries.back().sector)
            return damaged("damaged NDIF chunk table: its chunks are out of order");
        entries.push_back(c);
        if (c.type == CHUNK_END) break;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        Chunk c = entries[i];
        if (c.type == CHUNK_END) break;
        uint64_t end = i + 1 < entries.size() ? entries[i + 1].sector : map.sectors;
        if (end < c.sector || end > map.sectors)
            return damaged("damaged NDIF chunk table: a chunk lies past the disk's end");
        c.count = end - c.sector;
        if (c.count == 0) continue;
        if (Status s = check_chunk(c, data_size); !s.ok()) return s;
        map.chunks.push_back(c);
    }
    return map;
}

// The disk of the NDIF image below, read through its chunks; never written.
class NdifLayer final : public MediumLayer {
   public:
    NdifLayer(std::unique_ptr<MediumLayer> image, ChunkMap map)
        : MediumLayer(std::move(image)), map_(std::move(map)) {}

    Result<size_t> pread(void* buf, size_t size, uint64_t offset) override {
        if (offset >= this->size()) return size_t{0};
        size = static_cast<size_t>(std::min<uint64_t>(size, this->size() - offset));
        auto* out = static_cast<unsigned char*>(buf);
        for (size_t done = 0; done < size;) {
            Result<size_t> n = read_part(out + done, size - done, offset + done);
            if (!n.ok()) return n.status();
            done += *n;
        }
        return size;
    }

    Result<size_t> pwrite(const void*, size_t, uint64_t) override {
        return Status::failure(nullptr, EROFS);
    }

    uint64_t size() const override { return map_.sectors * SECTOR; }

    const char* readonly_reason() const override {
        return "NDIF images are read-only; convert it to a raw image to change it";
    }

   private:
    // Up to size bytes at offset, from one chunk or the gap before one:
    // the bytes, or the failure without a message.
    Result<size_t> read_part(unsigned char* out, size_t size, uint64_t offset) {
        const std::vector<Chunk>& chunks = map_.chunks;
        uint64_t s = offset / SECTOR;
        auto it = std::upper_bound(chunks.begin(), chunks.end(), s, [](uint64_t v, const Chunk& c) {
            return v < c.sector + c.count;
        });
        if (it == chunks.end() || it->sector > s) {
            // Sectors no chunk covers read as zeros.
            uint64_t next = it == chunks.end() ? UINT64_MAX : it->sector * SECTOR;
            size_t n = static_cast<size_t>(std::min<uint64_t>(size, next - offset));
            std::memset(out, 0, n);
            return n;
        }
        const Chunk& c = *it;
        uint64_t within = offset - c.sector * SECTOR;
        size_t n = static_cast<size_t>(std::min<uint64_t>(size, c.count * SECTOR - within));
        if (c.type == CHUNK_ZERO) {
            std::memset(out, 0, n);
        } else if (c.type == CHUNK_RAW) {
            if (Status r = layer_transfer(*below(), false, out, n, c.offset + within); !r.ok())
                return r;
        } else {
            if (Status r = hold(static_cast<size_t>(it - chunks.begin())); !r.ok()) return r;
            std::memcpy(out, decoded_.data() + within, n);
        }
        return n;
    }

    // Decodes chunk i into decoded_: success, or the failure without a
    // message (EIO for a chunk that does not decode to its size).
    Status hold(size_t i) {
        if (held_ == i) return {};
        const Chunk& c = map_.chunks[i];
        held_ = SIZE_MAX;
        std::vector<unsigned char> in(c.length);
        if (Status s = layer_transfer(*below(), false, in.data(), in.size(), c.offset); !s.ok())
            return s;
        decoded_.resize(c.count * SECTOR);
        if (!adc_decode(in.data(), in.size(), decoded_.data(), decoded_.size()))
            return Status::failure(nullptr, EIO);
        held_ = i;
        return {};
    }

    ChunkMap map_;
    size_t held_ = SIZE_MAX;  // the chunk in decoded_
    std::vector<unsigned char> decoded_;
};

}  // namespace

bool ndif_recognised(MediumLayer& below) {
    Result<std::vector<unsigned char>> t = chunk_table(below);
    return t.ok() && !t->empty();
}

Result<std::unique_ptr<MediumLayer>> ndif_attach(std::unique_ptr<MediumLayer> below) {
    Result<std::vector<unsigned char>> t = chunk_table(*below);
    if (!t.ok()) return t.status();
    Result<ChunkMap> map = read_chunks(*t, below->size());
    if (!map.ok()) return map.status();
    if (map->sectors == 0 || map->sectors > UINT32_MAX)
        return damaged("damaged NDIF chunk table: no usable sector count");
    return std::unique_ptr<MediumLayer>(
        std::make_unique<NdifLayer>(std::move(below), std::move(*map)));
}

}  // namespace quivane
