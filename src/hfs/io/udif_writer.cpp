// Writing UDIF images with zlib chunks. All fields big-endian; the layouts
// of the trailer ("koly") and of the chunk tables ("mish") are those at the
// top of udif.cpp. What is written:
//   data fork     from byte 0: the stored chunks, one after the other
//   property list after it: resource-fork/blkx, one dict per part with
//                 Attributes, CFName, Data (its chunk table), ID and Name
//   trailer       the last 512 bytes: version 4, flags 1 (flattened), one
//                 segment, imageVariant 1, sectorCount the disk
// Chunks cover at most CHUNK_SECTORS sectors and never cross a part: an
// all-zero chunk is a zero chunk (nothing stored), one that zlib does not
// shrink is stored raw. Checksums, each of type 2 (CRC-32, 32 bits): a
// chunk table's over the disk bytes of its part, the trailer's
// dataChecksum over the data fork, its masterChecksum over the tables'
// checksums, each as 4 big-endian bytes in table order.
#include "hfs/io/udif_writer.h"

#if QUIVANE_HAVE_UDIF
#include <zlib.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hfs/io/file_layer.h"
#include "hfs/io/udif_format.h"
#include "platform/interrupt.h"
#include "util/codec.h"

namespace quivane {

#if QUIVANE_HAVE_UDIF
namespace {

constexpr uint64_t CHUNK_SECTORS = 2048;  // 1 MiB of disk per chunk

void put64(unsigned char* p, uint64_t v) {
    put_long(p, static_cast<uint32_t>(v >> 32));
    put_long(p + 4, static_cast<uint32_t>(v));
}

// A checksum field (type, bits, 32 longs) holding one CRC-32.
void put_checksum(unsigned char* p, uint32_t crc) {
    put_long(p, UDIF_CHECKSUM_CRC32);
    put_long(p + 4, 32);
    put_long(p + 8, crc);
}

// crc continued over size bytes of data.
uint32_t crc_of(uint32_t crc, const unsigned char* data, size_t size) {
    while (size > 0) {
        auto n = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
        crc = static_cast<uint32_t>(crc32(crc, data, n));
        data += n;
        size -= n;
    }
    return crc;
}

const char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 in lines of 68 characters, each after a tab, as property lists
// carry data.
std::string base64(const std::string& bytes) {
    std::string out, line;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        line += BASE64[v >> 18 & 63];
        line += BASE64[v >> 12 & 63];
        line += i + 1 < bytes.size() ? BASE64[v >> 6 & 63] : '=';
        line += i + 2 < bytes.size() ? BASE64[v & 63] : '=';
        if (line.size() >= 68) {
            out += "\t\t\t\t" + line + "\n";
            line.clear();
        }
    }
    if (!line.empty()) out += "\t\t\t\t" + line + "\n";
    return out;
}

// Text for an XML element's content.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// What the writing of one image keeps track of.
struct Writer {
    int fd = -1;
    uint64_t fork = 0;                        // bytes of the data fork written so far
    uint32_t fork_crc = 0;                    // over them
    std::vector<unsigned char> disk, packed;  // a chunk as read, and compressed

    // Writes size bytes of data at the end of what was written: success, or
    // the failure.
    Status append(const unsigned char* data, size_t size) {
        if (Status s = file_transfer(fd, true, const_cast<unsigned char*>(data), size, fork);
            !s.ok())
            return Status::failure("error writing the UDIF image", s.error());
        fork_crc = crc_of(fork_crc, data, size);
        fork += size;
        return {};
    }
};

// Writes the chunks of one part and returns its chunk table: it, or the
// failure.
Result<std::string> write_part(Writer& w, MediumLayer& source, uint64_t offset,
                               const UdifPart& part, uint32_t id) {
    std::vector<unsigned char> chunks;
    uint32_t crc = 0;
    auto add_chunk = [&](uint32_t type, uint64_t sector, uint64_t count, uint64_t at,
                         uint64_t length) {
        unsigned char c[UDIF_TABLE_CHUNK] = {};
        put_long(c, type);
        put64(c + 8, sector);
        put64(c + 16, count);
        put64(c + 24, at);
        put64(c + 32, length);
        chunks.insert(chunks.end(), c, c + UDIF_TABLE_CHUNK);
    };
    for (uint64_t s = 0; s < part.sectors; s += CHUNK_SECTORS) {
        if (interrupted()) return Status::failure(nullptr, EINTR);
        uint64_t count = std::min(CHUNK_SECTORS, part.sectors - s);
        size_t bytes = static_cast<size_t>(count * UDIF_SECTOR);
        w.disk.resize(bytes);
        uint64_t from = offset + (part.first_sector + s) * UDIF_SECTOR;
        if (Status r = layer_transfer(source, false, w.disk.data(), bytes, from); !r.ok())
            return Status::failure("error reading from device", r.error());
        crc = crc_of(crc, w.disk.data(), bytes);
        if (std::all_of(w.disk.begin(), w.disk.end(), [](unsigned char b) { return b == 0; })) {
            add_chunk(CHUNK_ZERO, s, count, w.fork, 0);
            continue;
        }
        uLongf packed = compressBound(static_cast<uLong>(bytes));
        w.packed.resize(packed);
        if (compress2(w.packed.data(), &packed, w.disk.data(), static_cast<uLong>(bytes),
                      Z_DEFAULT_COMPRESSION) != Z_OK)
            return Status::failure("error compressing a UDIF chunk", ENOMEM);
        bool shrunk = packed < bytes;
        add_chunk(shrunk ? CHUNK_ZLIB : CHUNK_RAW, s, count, w.fork, shrunk ? packed : bytes);
        if (Status a = shrunk ? w.append(w.packed.data(), packed) : w.append(w.disk.data(), bytes);
            !a.ok())
            return a;
    }
    add_chunk(CHUNK_END, part.sectors, 0, w.fork, 0);
    std::string table(UDIF_TABLE_HEADER, '\0');
    auto* t = reinterpret_cast<unsigned char*>(table.data());
    std::memcpy(t, UDIF_TABLE_SIGNATURE, 4);
    put_long(t + 4, 1);
    put64(t + 8, part.first_sector);
    put64(t + 16, part.sectors);
    put64(t + 24, 0);
    put_long(t + 32, static_cast<uint32_t>(CHUNK_SECTORS + 8));
    put_long(t + 36, id);
    put_checksum(t + 64, crc);
    put_long(t + 200, static_cast<uint32_t>(chunks.size() / UDIF_TABLE_CHUNK));
    table.append(reinterpret_cast<const char*>(chunks.data()), chunks.size());
    return table;
}

// The property list of the chunk tables, one for each part.
std::string property_list(const std::vector<UdifPart>& parts,
                          const std::vector<std::string>& tables) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "\t<key>resource-fork</key>\n\t<dict>\n\t\t<key>blkx</key>\n\t\t<array>\n";
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string name = escaped(parts[i].name);
        xml += "\t\t\t<dict>\n\t\t\t\t<key>Attributes</key>\n\t\t\t\t<string>0x0050</string>\n";
        xml += "\t\t\t\t<key>CFName</key>\n\t\t\t\t<string>" + name + "</string>\n";
        xml +=
            "\t\t\t\t<key>Data</key>\n\t\t\t\t<data>\n" + base64(tables[i]) + "\t\t\t\t</data>\n";
        xml += "\t\t\t\t<key>ID</key>\n\t\t\t\t<string>" + std::to_string(static_cast<int>(i) - 1) +
               "</string>\n";
        xml += "\t\t\t\t<key>Name</key>\n\t\t\t\t<string>" + name + "</string>\n\t\t\t</dict>\n";
    }
    xml += "\t\t</array>\n\t</dict>\n</dict>\n</plist>\n";
    return xml;
}

}  // namespace

Status udif_write(int fd, MediumLayer& source, uint64_t offset,
                  const std::vector<UdifPart>& parts) {
    Writer w;
    w.fd = fd;
    std::vector<std::string> tables;
    uint64_t sectors = 0;
    std::string master;  // the tables' checksums, in order
    for (size_t i = 0; i < parts.size(); ++i) {
        Result<std::string> table =
            write_part(w, source, offset, parts[i], static_cast<uint32_t>(i));
        if (!table.ok()) return table.status();
        master.append(table->data() + 72, 4);
        tables.push_back(std::move(*table));
        sectors = std::max(sectors, parts[i].first_sector + parts[i].sectors);
    }
    uint64_t fork_length = w.fork;
    uint32_t fork_crc = w.fork_crc;
    std::string xml = property_list(parts, tables);
    if (Status s = w.append(reinterpret_cast<const unsigned char*>(xml.data()), xml.size());
        !s.ok())
        return s;
    unsigned char t[UDIF_TRAILER_SIZE] = {};
    std::memcpy(t, UDIF_TRAILER_SIGNATURE, 4);
    put_long(t + 4, 4);
    put_long(t + 8, UDIF_TRAILER_SIZE);
    put_long(t + 12, 1);
    put64(t + 32, fork_length);
    put_long(t + 56, 1);
    put_long(t + 60, 1);
    put_checksum(t + 80, fork_crc);
    put64(t + 216, fork_length);
    put64(t + 224, xml.size());
    put_checksum(t + 352,
                 crc_of(0, reinterpret_cast<const unsigned char*>(master.data()), master.size()));
    put_long(t + 488, 1);
    put64(t + 492, sectors);
    return w.append(t, sizeof t);
}

#else

Status udif_write(int, MediumLayer&, uint64_t, const std::vector<UdifPart>&) {
    return Status::failure("this build cannot write UDIF images: it was built without zlib",
                           ENOTSUP);
}

#endif

}  // namespace quivane
