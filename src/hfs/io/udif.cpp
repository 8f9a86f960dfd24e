// UDIF disk images, read only (udif_writer.cpp writes them). All fields
// big-endian. Of the checksums, each of type 2 (CRC-32) is verified: when
// the image is attached, the trailer's masterChecksum over the chunk tables'
// checksums, and its dataChecksum over the data fork when that fork is small
// enough to read whole at every attach (a command on a large image must not
// cost a pass over all of it); each chunk table's over its sectors once they
// have been read in order, as a conversion reads them, which covers every
// byte of a large image's disk. A mismatch is the layer's note, and the
// image is still read.
//
// Trailer ("koly"), the last 512 bytes of the file:
//   offset size field
//   0      4    signature         "koly"
//   4      4    version           4
//   8      4    headerSize        512
//   12     4    flags
//   16     8    runningDataForkOffset
//   24     8    dataForkOffset    base of every chunk's offset
//   32     8    dataForkLength
//   40     8    rsrcForkOffset    48 8 rsrcForkLength
//   56     4    segmentNumber     60 4 segmentCount    64 16 segmentID
//   80     136  dataChecksum      type, size, 32 longs
//   216    8    xmlOffset         the property list
//   224    8    xmlLength
//   232    120  reserved
//   352    136  masterChecksum
//   488    4    imageVariant
//   492    8    sectorCount       512-byte sectors of the disk
//
// Chunk table ("mish"), the Data of each entry of the property list's
// resource-fork/blkx array, 204 bytes and then 40 bytes per chunk:
//   0   4   signature        "mish"
//   4   4   version          1
//   8   8   sectorNumber     first disk sector the table covers
//   16  8   sectorCount
//   24  8   dataOffset       added to each chunk's compressedOffset
//   32  4   buffersNeeded    36 4 blockDescriptors   40 24 reserved
//   64  136 checksum
//   200 4   numberOfBlockChunks
// Chunk:
//   0   4   entryType        see UdifChunkType (udif_format.h)
//   4   4   comment
//   8   8   sectorNumber     relative to the table's
//   16  8   sectorCount
//   24  8   compressedOffset
//   32  8   compressedLength
#include "hfs/io/udif.h"

#if QUIVANE_HAVE_UDIF
#include <bzlib.h>
#include <zlib.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "codec/adc.h"
#include "hfs/io/udif_format.h"
#include "hfs/io/udif_plist.h"

namespace quivane {

namespace {

constexpr uint64_t MAX_XML = 64ull << 20;
constexpr uint64_t MAX_CHUNK_SECTORS = (64ull << 20) / UDIF_SECTOR;  // decoded chunk: 64 MiB
constexpr uint64_t MAX_COMPRESSED = (64ull << 20) + (1ull << 20);

struct Chunk {
    uint64_t sector;  // first disk sector
    uint64_t count;
    uint32_t type;
    uint64_t offset;  // in the image
    uint64_t length;
};

// Each byte is widened before the shift, because a plain int could not hold a top byte of 0x80 or
// more shifted by 24. Reading by bytes also needs no alignment: the bytes 00 00 02 00 give 512.
uint32_t be32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint64_t be64(const unsigned char* p) {
    return uint64_t{be32(p)} << 32 | be32(p + 4);
}

constexpr size_t VERIFY_CHUNK = 1u << 20;
// The largest data fork whose checksum is verified at attach: a floppy's or
// a small disk's, read in a few milliseconds.
constexpr uint64_t VERIFY_FORK_MAX = 64ull << 20;

// The CRC-32 a checksum field (type, bits, 32 longs) holds, or -1 when it
// holds another kind or none.
int64_t crc32_field(const unsigned char* field) {
    if (be32(field) != UDIF_CHECKSUM_CRC32 || be32(field + 4) != 32) return -1;
    return be32(field + 8);
}

#if QUIVANE_HAVE_UDIF
uint32_t crc_over(uint32_t crc, const unsigned char* data, size_t size) {
    return static_cast<uint32_t>(crc32(crc, data, static_cast<uInt>(size)));
}
#else
uint32_t crc_over(uint32_t crc, const unsigned char*, size_t) {
    return crc;
}
#endif

bool read_at(MediumLayer& image, unsigned char* buf, size_t size, uint64_t offset) {
    return layer_transfer(image, false, buf, size, offset).ok();
}

Status damaged(const char* what) {
    return Status::damage(what);
}

// Where the disk's sectors are in the image.
// A chunk table's checksum, over the disk sectors it covers.
struct TableSum {
    uint64_t first;  // disk sector
    uint64_t count;
    int64_t crc;  // -1: none, or not a CRC-32
};

struct ChunkMap {
    std::vector<Chunk> chunks;  // ascending, not overlapping
    uint64_t sectors = 0;
    std::vector<TableSum> sums;  // of each table, in the property list's order
};

// Adds the chunks of one table: success, or the failure (damaged, or of a
// kind we cannot decode).
Status add_table(ChunkMap* map, const std::string& blob, uint64_t fork, uint64_t file_size) {
    auto* b = reinterpret_cast<const unsigned char*>(blob.data());
    if (blob.size() < UDIF_TABLE_HEADER || std::memcmp(b, UDIF_TABLE_SIGNATURE, 4) != 0)
        return damaged("damaged UDIF chunk table");
    uint64_t first = be64(b + 8);
    uint64_t base = be64(b + 24);
    uint32_t n = be32(b + 200);
    if (n > (blob.size() - UDIF_TABLE_HEADER) / UDIF_TABLE_CHUNK)
        return damaged("damaged UDIF chunk table");
    // A table claiming sectors no disk here has is summed never.
    uint64_t count = be64(b + 16);
    bool countable = first <= UINT32_MAX && count <= UINT32_MAX - first;
    map->sums.push_back({first, count, countable ? crc32_field(b + 64) : -1});
    for (uint32_t i = 0; i < n; ++i) {
        const unsigned char* c = b + UDIF_TABLE_HEADER + size_t{i} * UDIF_TABLE_CHUNK;
        Chunk k{be64(c + 8), be64(c + 16), be32(c), be64(c + 24), be64(c + 32)};
        if (k.type == CHUNK_END) break;
        if (k.type == CHUNK_COMMENT || k.count == 0) continue;
        if (k.type == CHUNK_LZFSE) {
            return Status::failure(
                "UDIF image has LZFSE-compressed chunks, which quivane cannot decode", EINVAL);
        }
        if (k.type != CHUNK_ZERO && k.type != CHUNK_IGNORE && k.type != CHUNK_RAW &&
            k.type != CHUNK_ADC && k.type != CHUNK_ZLIB && k.type != CHUNK_BZIP2) {
            return Status::failure("UDIF image has chunks of a kind quivane cannot decode", EINVAL);
        }
        if (k.count > MAX_CHUNK_SECTORS || k.sector > UINT64_MAX - first)
            return damaged("damaged UDIF chunk table");
        k.sector += first;
        if (k.sector > UINT32_MAX || k.sector + k.count > UINT32_MAX)
            return damaged("damaged UDIF chunk table");
        bool stored = k.type != CHUNK_ZERO && k.type != CHUNK_IGNORE;
        if (stored) {
            if (k.offset > UINT64_MAX - base || k.offset + base > UINT64_MAX - fork) {
                return damaged("damaged UDIF chunk table");
            }
            k.offset += base + fork;
            if (k.length > MAX_COMPRESSED || k.offset > file_size ||
                k.length > file_size - k.offset ||
                (k.type == CHUNK_RAW && k.length != k.count * UDIF_SECTOR)) {
                return damaged("damaged UDIF chunk table");
            }
        }
        map->chunks.push_back(k);
    }
    return {};
}

// Sorts the chunks and checks that none overlaps the next: success, or damage.
Status order_chunks(ChunkMap* map) {
    auto& c = map->chunks;
    std::sort(c.begin(), c.end(),
              [](const Chunk& a, const Chunk& b) { return a.sector < b.sector; });
    for (size_t i = 0; i + 1 < c.size(); ++i)
        if (c[i].sector + c[i].count > c[i + 1].sector)
            return damaged("damaged UDIF chunk table: chunks overlap");
    uint64_t end = c.empty() ? 0 : c.back().sector + c.back().count;
    map->sectors = std::max(map->sectors, end);
    return {};
}

#if QUIVANE_HAVE_UDIF
bool zlib_decode(const unsigned char* in, size_t in_size, unsigned char* out, size_t out_size) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<unsigned char*>(in);
    z.avail_in = static_cast<uInt>(in_size);
    z.next_out = out;
    z.avail_out = static_cast<uInt>(out_size);
    int r = inflate(&z, Z_FINISH);
    bool whole = r == Z_STREAM_END && z.total_out == out_size;
    inflateEnd(&z);
    return whole;
}

bool bzip2_decode(const unsigned char* in, size_t in_size, unsigned char* out, size_t out_size) {
    // Passes in the room available and comes back as the bytes produced, so a stream that decodes
    // short is caught below.
    auto len = static_cast<unsigned int>(out_size);
    int r = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out), &len,
                                       const_cast<char*>(reinterpret_cast<const char*>(in)),
                                       static_cast<unsigned int>(in_size), 0, 0);
    return r == BZ_OK && len == out_size;
}
#else
// A build without zlib and bzip2 attaches no UDIF image, so these are never reached.
bool zlib_decode(const unsigned char*, size_t, unsigned char*, size_t) {
    return false;
}
bool bzip2_decode(const unsigned char*, size_t, unsigned char*, size_t) {
    return false;
}
#endif

// Decodes a compressed chunk of the type given from in into out, which it
// fills: whether it could.
bool decode(uint32_t type, const std::vector<unsigned char>& in, std::vector<unsigned char>& out) {
    if (type == CHUNK_ADC) return adc_decode(in.data(), in.size(), out.data(), out.size());
    if (type == CHUNK_ZLIB) return zlib_decode(in.data(), in.size(), out.data(), out.size());
    return bzip2_decode(in.data(), in.size(), out.data(), out.size());
}

// The disk of the UDIF image below, read through its chunks; never written.
class UdifLayer final : public MediumLayer {
   public:
    UdifLayer(std::unique_ptr<MediumLayer> image, ChunkMap map)
        : MediumLayer(std::move(image)), map_(std::move(map)) {}

    Result<size_t> pread(void* buf, size_t size, uint64_t offset) override {
        if (offset >= this->size()) return size_t{0};
        size = static_cast<size_t>(std::min<uint64_t>(size, this->size() - offset));
        Result<size_t> n = read(static_cast<unsigned char*>(buf), size, offset);
        if (n.ok()) verify_tables(static_cast<const unsigned char*>(buf), *n, offset);
        return n;
    }

    Result<size_t> pwrite(const void*, size_t, uint64_t) override {
        return Status::failure(nullptr, EROFS);
    }

    uint64_t size() const override { return map_.sectors * UDIF_SECTOR; }

    const char* readonly_reason() const override {
        return "UDIF images are read-only; qimage convert makes a raw image of it that can be "
               "changed";
    }

    const char* note() const override { return note_ ? note_ : MediumLayer::note(); }
    void set_note(const char* note) { note_ = note; }

   private:
    // size bytes of the disk at offset, which lie on the disk: size, or the
    // failure without a message (the read's error number; EIO for a chunk
    // that cannot be read or decoded).
    Result<size_t> read(unsigned char* out, size_t size, uint64_t offset);
    // Decodes chunk i into decoded_: success, or the failure without a
    // message (EIO, or the read's error number).
    Status decode_chunk(size_t i);
    // Index of the first chunk that ends after sector s (chunks.size() if none).
    size_t chunk_after(uint64_t s) const;
    // Sums what a read of size bytes at offset brought of each chunk
    // table's sectors into its checksum, where it continues the table's
    // bytes read so far in order (as a conversion reads the disk); a table
    // read whole whose checksum does not match becomes the note.
    void verify_tables(const unsigned char* data, size_t size, uint64_t offset);

    ChunkMap map_;
    const char* note_ = nullptr;  // a checksum that does not match, or null
    size_t held_ = SIZE_MAX;      // index of the chunk held in decoded_
    // Of each chunk table: the bytes of its sectors summed so far, in order,
    // and their CRC-32.
    std::vector<uint64_t> summed_ = std::vector<uint64_t>(map_.sums.size(), 0);
    std::vector<uint32_t> sums_ = std::vector<uint32_t>(map_.sums.size(), 0);
    std::vector<unsigned char> decoded_;
};

Status UdifLayer::decode_chunk(size_t i) {
    if (held_ == i) return {};
    const Chunk& c = map_.chunks[i];
    held_ = SIZE_MAX;
    decoded_.resize(c.count * UDIF_SECTOR);
    std::vector<unsigned char> in(c.length);
    if (Status s = layer_transfer(*below(), false, in.data(), in.size(), c.offset); !s.ok())
        return s;
    if (!decode(c.type, in, decoded_)) return Status::failure(nullptr, EIO);
    held_ = i;
    return {};
}

void UdifLayer::verify_tables(const unsigned char* data, size_t size, uint64_t offset) {
    for (size_t t = 0; t < map_.sums.size(); ++t) {
        const TableSum& sum = map_.sums[t];
        uint64_t start = sum.first * UDIF_SECTOR, length = sum.count * UDIF_SECTOR;
        uint64_t at = start + summed_[t];
        if (sum.crc < 0 || summed_[t] >= length || at < offset || at >= offset + size) continue;
        uint64_t end = std::min(start + length, offset + size);
        sums_[t] = crc_over(sums_[t], data + (at - offset), static_cast<size_t>(end - at));
        summed_[t] = end - start;
        if (summed_[t] == length && sums_[t] != sum.crc && !note_)
            note_ = "UDIF chunk table checksum does not match its data: the image may be damaged";
    }
}

size_t UdifLayer::chunk_after(uint64_t s) const {
    const std::vector<Chunk>& chunks = map_.chunks;
    auto it = std::upper_bound(chunks.begin(), chunks.end(), s,
                               [](uint64_t v, const Chunk& c) { return v < c.sector + c.count; });
    return static_cast<size_t>(it - chunks.begin());
}

Result<size_t> UdifLayer::read(unsigned char* out, size_t size, uint64_t offset) {
    const std::vector<Chunk>& chunks = map_.chunks;
    size_t done = 0;
    while (done < size) {
        uint64_t at = offset + done;
        uint64_t s = at / UDIF_SECTOR;
        size_t i = chunk_after(s);
        size_t want = size - done;
        if (i == chunks.size() || chunks[i].sector > s) {
            // Between chunks the disk reads as zeros.
            uint64_t next = i == chunks.size() ? UINT64_MAX : chunks[i].sector * UDIF_SECTOR;
            size_t n = static_cast<size_t>(std::min<uint64_t>(want, next - at));
            std::memset(out + done, 0, n);
            done += n;
            continue;
        }
        const Chunk& c = chunks[i];
        uint64_t within = at - c.sector * UDIF_SECTOR;
        size_t n = static_cast<size_t>(std::min<uint64_t>(want, c.count * UDIF_SECTOR - within));
        if (c.type == CHUNK_ZERO || c.type == CHUNK_IGNORE) {
            std::memset(out + done, 0, n);
        } else if (c.type == CHUNK_RAW) {
            if (Status r = layer_transfer(*below(), false, out + done, n, c.offset + within);
                !r.ok())
                return r;
        } else {
            if (Status r = decode_chunk(i); !r.ok()) return r;
            std::memcpy(out + done, decoded_.data() + within, n);
        }
        done += n;
    }
    return done;
}

// What the trailer's checksums say of the image: null when each that is a
// CRC-32 matches, else the note for the first that does not. A data fork
// of up to VERIFY_FORK_MAX bytes is read whole for it.
const char* checksum_note(MediumLayer& image, const unsigned char* trailer,
                          const std::vector<std::string>& tables) {
    if (int64_t master = crc32_field(trailer + 352); master >= 0) {
        uint32_t crc = 0;
        for (const std::string& t : tables) {
            if (t.size() < UDIF_TABLE_HEADER) continue;
            auto* b = reinterpret_cast<const unsigned char*>(t.data());
            if (crc32_field(b + 64) >= 0) crc = crc_over(crc, b + 72, 4);
        }
        if (crc != master)
            return "UDIF master checksum does not match its chunk tables: the image may be "
                   "damaged";
    }
    int64_t fork_sum = crc32_field(trailer + 80);
    uint64_t fork = be64(trailer + 24), length = be64(trailer + 32);
    if (fork_sum < 0 || fork > image.size() || length > image.size() - fork) return nullptr;
    if (length > VERIFY_FORK_MAX) return nullptr;
    std::vector<unsigned char> buf(VERIFY_CHUNK);
    uint32_t crc = 0;
    for (uint64_t done = 0; done < length;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - done));
        if (!read_at(image, buf.data(), n, fork + done))
            return "UDIF data fork cannot be read whole";
        crc = crc_over(crc, buf.data(), n);
        done += n;
    }
    if (crc != fork_sum)
        return "UDIF data checksum does not match its data fork: the image may be damaged";
    return nullptr;
}

}  // namespace

bool udif_recognised(MediumLayer& below) {
    uint64_t size = below.size();
    unsigned char t[16];
    if (size < UDIF_TRAILER_SIZE || !read_at(below, t, sizeof t, size - UDIF_TRAILER_SIZE))
        return false;
    return std::memcmp(t, UDIF_TRAILER_SIGNATURE, 4) == 0 && be32(t + 8) == UDIF_TRAILER_SIZE;
}

Result<std::unique_ptr<MediumLayer>> udif_attach(std::unique_ptr<MediumLayer> below) {
#if !QUIVANE_HAVE_UDIF
    return Status::failure(
        "UDIF images (.dmg) cannot be read by this build: it was built without zlib, bzip2 and "
        "expat",
        ENOTSUP);
#endif
    uint64_t file_size = below->size();
    unsigned char t[UDIF_TRAILER_SIZE];
    if (!read_at(*below, t, sizeof t, file_size - UDIF_TRAILER_SIZE))
        return damaged("UDIF trailer cannot be read");
    uint64_t fork = be64(t + 24), xml_at = be64(t + 216), xml_len = be64(t + 224);
    if (xml_len == 0)
        return Status::failure("UDIF image without a property list (an old layout) cannot be read",
                               EINVAL);
    if (xml_len > MAX_XML || xml_at > file_size || xml_len > file_size - xml_at) {
        return damaged("damaged UDIF trailer: the property list lies outside the file");
    }
    std::string xml(xml_len, '\0');
    if (!read_at(*below, reinterpret_cast<unsigned char*>(xml.data()), xml.size(), xml_at)) {
        return damaged("UDIF property list cannot be read");
    }
    std::vector<std::string> tables;
    if (Status s = udif_chunk_tables(xml, &tables); !s.ok()) return s;
    ChunkMap map;
    map.sectors = be64(t + 492);
    for (const std::string& blob : tables)
        if (Status s = add_table(&map, blob, fork, file_size); !s.ok()) return s;
    if (Status s = order_chunks(&map); !s.ok()) return s;
    if (map.sectors == 0 || map.sectors > UINT32_MAX)
        return damaged("damaged UDIF trailer: no usable sector count");
    const char* note = checksum_note(*below, t, tables);
    auto layer = std::make_unique<UdifLayer>(std::move(below), std::move(map));
    layer->set_note(note);
    return std::unique_ptr<MediumLayer>(std::move(layer));
}

}  // namespace quivane
