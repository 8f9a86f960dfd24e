// UDIF images, read only: a small writer of our own lays a disk out in
// chunks of each kind (stored, zero, zlib, bzip2, ADC) the way the published
// layout describes, and the commands mount, list and copy out of it through
// its partition map; writes and damaged or undecodable images are refused in
// one line.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/command_fixtures.h"
#include "support/harness.h"

namespace quivane {

namespace {

using qtest::RunResult;
using qtest::Session;

// The type word of a chunk entry. END closes each table and has no data. LZFSE has no encoder
// here; it is only written into entries to have them refused.
constexpr uint32_t RAW = 1, ZERO = 0, IGNORE = 2, ADC = 0x80000004, ZLIB = 0x80000005,
                   BZIP2 = 0x80000006, LZFSE = 0x80000007, END = 0xFFFFFFFF;

// Stores the low bytes of v big-endian over bytes s already has, so s must reach at + bytes.
// put(s, 0, 0x0102, 4) writes 00 00 01 02.
void put(std::string& s, size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
}

std::string base64(const std::string& in) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        // Bytes missing at the end leave zero bits in the 24-bit group, and '=' takes the place of
        // the characters they would fill: one byte gives two characters and "==", two give three
        // and "=".
        uint32_t n = static_cast<uint8_t>(in[i]) << 16;
        if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
        if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
        out += abc[n >> 18 & 63];
        out += abc[n >> 12 & 63];
        out += i + 1 < in.size() ? abc[n >> 6 & 63] : '=';
        out += i + 2 < in.size() ? abc[n & 63] : '=';
        // A line is 76 characters and its newline, hence 77. Characters come four at a time and 76
        // is a multiple of 4, so the length cannot step over the test.
        if (out.size() % 77 == 76) out += '\n';
    }
    return out;
}

// ADC: repeats of the byte before as back references (both forms), the
// rest as literal runs.
std::string adc(const std::string& in) {
    // References reach back only within in, so a chunk encoded alone decodes alone. "aaaaa"
    // becomes 80 61 04 00: a literal of one byte, then a reference of length 4 to the byte before.
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
        // How many bytes from i on repeat the one just before i. The cap of 67 is the longest the
        // three-byte form holds, 63 + 4; at i = 0 there is nothing to refer to and run stays 0.
        size_t run = 0;
        while (i > 0 && i + run < in.size() && in[i + run] == in[i - 1] && run < 67) ++run;
        // From 19 on the short form no longer fits: (19 - 3) << 2 is 0x40, the bit that marks the
        // long form. Zero offset bytes mean a distance of 1 in both forms.
        if (run >= 19) {
            out += static_cast<char>(0x40 | (run - 4));
            out += '\0';
            out += '\0';
            i += run;
        } else if (run >= 3) {
            // Lengths 3 to 18 give 0x00 to 0x3C; the low two bits, the top of the offset, stay 0.
            out += static_cast<char>((run - 3) << 2);
            out += '\0';
            i += run;
        } else {
            // Runs of one or two bytes go out as literals with the rest. A literal holds 1 to 128
            // bytes, its length less one in seven bits.
            size_t n = std::min<size_t>(128, in.size() - i);
            // At least one byte is taken, so the outer loop moves on. The scan stops where three
            // repeats of the preceding byte begin, which the next round turns into a reference.
            size_t lit = 1;
            while (lit < n &&
                   !(in[i + lit] == in[i + lit - 1] && i + lit + 2 < in.size() &&
                     in[i + lit + 1] == in[i + lit - 1] && in[i + lit + 2] == in[i + lit - 1]))
                ++lit;
            out += static_cast<char>(0x80 | (lit - 1));
            out += in.substr(i, lit);
            i += lit;
        }
    }
    return out;
}

std::string encode(uint32_t kind, const std::string& data) {
    if (kind == ZLIB) {
        // len goes in as the room there is and comes back as the size written, so the output is
        // cut to it. compressBound leaves room for data that does not shrink.
        uLongf len = compressBound(data.size());
        std::string out(len, '\0');
        compress2(reinterpret_cast<Bytef*>(out.data()), &len,
                  reinterpret_cast<const Bytef*>(data.data()), data.size(), 9);
        return out.substr(0, len);
    }
    if (kind == BZIP2) {
        // Room for bzip2's worst case, the input plus 1 percent plus 600 bytes.
        unsigned int len = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
        std::string out(len, '\0');
        BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                 static_cast<unsigned int>(data.size()), 9, 0, 0);
        return out.substr(0, len);
    }
    if (kind == ADC) return adc(data);
    // RAW chunks are stored as they are.
    return data;
}

struct Udif {
    std::string file;
    size_t xml_at = 0;  // where the property list starts
};

// The disk as a UDIF image of two chunk tables (halves), chunks of 64
// sectors of the kind given; all-zero chunks are zero or ignore chunks.
// edit may change each chunk entry as it is made (type, fields).
Udif udif(const std::string& disk, uint32_t kind,
          void (*edit)(std::string& entry, size_t n) = nullptr) {
    const uint64_t sectors = disk.size() / 512, per = 64;
    std::string fork, xml_tables;
    // Counts on across both tables, so an edit that tests n == 3 changes one chunk of the whole
    // image.
    size_t n = 0;
    for (uint64_t half : {uint64_t{0}, sectors / 2}) {
        uint64_t end = half == 0 ? sectors / 2 : sectors;
        std::vector<std::string> entries;
        for (uint64_t s = half; s < end; s += per) {
            uint64_t count = std::min(per, end - s);
            std::string data = disk.substr(s * 512, count * 512);
            bool zero = data.find_first_not_of('\0') == std::string::npos;
            // Chunks starting on a multiple of 128 become ZERO, other all-zero ones IGNORE, so
            // both kinds turn up: sector 128 gives ZERO, 192 IGNORE. Neither stores any bytes.
            uint32_t type = zero ? (s % 128 ? IGNORE : ZERO) : kind;
            std::string stored = zero ? "" : encode(kind, data);
            std::string e(40, '\0');
            put(e, 0, type, 4);
            // Counted from the table's own first sector, which its header holds; the data offset
            // below counts from the start of the chunk data that both tables share.
            put(e, 8, s - half, 8);
            put(e, 16, count, 8);
            put(e, 24, fork.size(), 8);
            put(e, 32, stored.size(), 8);
            // Runs after the data is encoded, so it changes only what the entry says: the bytes
            // added to the fork stay as they were.
            if (edit) edit(e, n++);
            fork += stored;
            entries.push_back(e);
        }
        std::string end_entry(40, '\0');
        put(end_entry, 0, END, 4);
        put(end_entry, 8, end - half, 8);
        entries.push_back(end_entry);
        std::string mish(204, '\0');
        mish.replace(0, 4, "mish");
        put(mish, 4, 1, 4);
        put(mish, 8, half, 8);
        put(mish, 16, end - half, 8);
        // The END entry counts too.
        put(mish, 200, entries.size(), 4);
        for (const auto& e : entries) mish += e;
        xml_tables +=
            "<dict>\n<key>Attributes</key><string>0x0050</string>\n<key>Data</key>\n<data>\n" +
            base64(mish) + "\n</data>\n<key>ID</key><string>" + std::to_string(half) +
            "</string>\n<key>Name</key><string>disk (Apple_HFS : 2)</string>\n</dict>\n";
    }
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST "
        "1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n"
        "<key>resource-fork</key>\n<dict>\n<key>blkx</key>\n<array>\n" +
        xml_tables + "</array>\n<key>plst</key>\n<array>\n</array>\n</dict>\n</dict>\n</plist>\n";
    // The trailer is the file's last 512 bytes. The chunk data starts at offset 0, so its length
    // is also the offset of the property list, and fork.size() goes into both fields.
    std::string koly(512, '\0');
    koly.replace(0, 4, "koly");
    put(koly, 4, 4, 4);
    put(koly, 8, 512, 4);
    put(koly, 32, fork.size(), 8);
    put(koly, 216, fork.size(), 8);
    put(koly, 224, xml.size(), 8);
    put(koly, 492, sectors, 8);
    return {fork + xml + koly, fork.size()};
}

using qtest::run;

// A device image with one HFS partition holding a few files.
std::string device_disk(const Session& s, const std::string& payload) {
    // An empty string tells the caller that the format failed. No qmount follows: the next
    // commands work on the volume qformat leaves current.
    if (run(s, "qformat", {"-l", "Disk", "-s", "2M", "-p", "1", "dev.hda"}).status != 0) return "";
    qtest::write_file(s.file("payload.bin"), payload);
    run(s, "qcopy", {"-r", "payload.bin", ":Payload"});
    run(s, "qmkdir", {"Folder"});
    // Unmounted before the file is read, so the image holds the finished volume.
    run(s, "qumount", {});
    return qtest::read_file(s.file("dev.hda"));
}

// Stretches of 100 equal bytes alternate with 151 that step by 37, so ADC gets both references and
// literals to code. At 90000 bytes the file takes more than two chunks of 32768.
std::string payload() {
    std::string p;
    for (int i = 0; i < 90000; ++i) p += static_cast<char>(i % 251 < 100 ? 'a' : i * 37 % 256);
    return p;
}

TEST(Udif, EachChunkKindReadsThroughThePartitionMap) {
    const std::string data = payload();
    for (uint32_t kind : {RAW, ZLIB, BZIP2, ADC}) {
        SCOPED_TRACE(kind);
        Session s;
        std::string disk = device_disk(s, data);
        ASSERT_FALSE(disk.empty());
        qtest::write_file(s.file("disk.dmg"), udif(disk, kind).file);
        RunResult m = run(s, "qmount", {"disk.dmg", "1"});
        ASSERT_EQ(m.status, 0) << m.err;
        // The mount succeeds with status 0 and still writes this note to stderr, so the text is
        // checked apart from the status.
        EXPECT_EQ(m.err,
                  "qmount: disk.dmg: UDIF images are read-only; qimage convert makes a raw image "
                  "of it that can be changed\n");
        EXPECT_EQ(run(s, "qls", {}).out, "Folder\nPayload\n");
        RunResult c = run(s, "qcopy", {"-r", ":Payload", "out.bin"});
        EXPECT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(qtest::read_file(s.file("out.bin")), data);
        std::string before = qtest::read_file(s.file("disk.dmg"));
        RunResult w = run(s, "qmkdir", {"New"});
        EXPECT_EQ(w.status, 1);
        EXPECT_EQ(w.err,
                  "qmkdir: \"New\": UDIF images are read-only; qimage convert makes a raw image of "
                  "it that can be changed (Read-only file system)\n");
        EXPECT_EQ(qtest::read_file(s.file("disk.dmg")), before);
    }
}

TEST(Udif, DamagedOrUndecodableImagesAreRefusedInOneLine) {
    Session s;
    std::string disk = device_disk(s, payload());
    ASSERT_FALSE(disk.empty());
    struct Row {
        const char* name;
        std::string image;
        const char* err;  // after "qmount: disk.dmg: "
    };
    Udif good = udif(disk, ZLIB);
    std::string beyond = good.file;
    // The trailer starts 512 bytes before the end and holds the property list's length at 224;
    // 2^40 bytes reach past the file.
    put(beyond, beyond.size() - 512 + 224, 1ull << 40, 8);
    std::string not_xml = good.file;
    // Byte 39 of the property list is the '<' of the DOCTYPE line, so a second '<' at byte 40
    // makes it "<<DOCTYPE".
    not_xml[good.xml_at + 40] = '<';
    std::string garbled_zlib = good.file;
    // The chunk data opens the file, so this overwrites compressed bytes while the zlib header
    // before them and both tables stay whole. The damage shows only when the mount reads the
    // chunk, hence a device error.
    for (size_t i = 10; i < 400; ++i) garbled_zlib[i] = static_cast<char>(i);
    std::vector<Row> rows = {
        {"property list beyond the file", beyond,
         "damaged UDIF trailer: the property list lies outside the file (Input/output error)"},
        {"not well-formed XML", not_xml,
         "damaged UDIF property list: not well-formed XML (Input/output error)"},
        {"LZFSE chunks", udif(disk, ZLIB, [](std::string& e, size_t) { put(e, 0, LZFSE, 4); }).file,
         "UDIF image has LZFSE-compressed chunks, which quivane cannot decode (Invalid argument)"},
        {"unknown chunk kind",
         udif(disk, ZLIB,
              [](std::string& e, size_t n) {
                  if (n == 3) put(e, 0, 0x80000009, 4);
              })
             .file,
         "UDIF image has chunks of a kind quivane cannot decode (Invalid argument)"},
        {"huge chunk",
         udif(disk, ZLIB,
              [](std::string& e, size_t n) {
                  // 2^30 sectors would make one chunk of 512 GB.
                  if (n == 0) put(e, 16, 1u << 30, 8);
              })
             .file,
         "damaged UDIF chunk table (Input/output error)"},
        {"chunk beyond the file",
         udif(disk, ZLIB,
              [](std::string& e, size_t n) {
                  if (n == 0) put(e, 24, 1ull << 40, 8);
              })
             .file,
         "damaged UDIF chunk table (Input/output error)"},
        {"overlapping chunks",
         udif(disk, RAW,
              [](std::string& e, size_t n) {
                  // Chunk 1 starts at sector 64 as built; moved to 10, it falls inside chunk 0,
                  // which covers 0 to 63.
                  if (n == 1) put(e, 8, 10, 8);
              })
             .file,
         "damaged UDIF chunk table: chunks overlap (Input/output error)"},
        {"garbled zlib data", garbled_zlib, "error reading from device (Input/output error)"},
    };
    for (const Row& row : rows) {
        qtest::write_file(s.file("disk.dmg"), row.image);
        RunResult r = run(s, "qmount", {"disk.dmg", "1"});
        EXPECT_EQ(r.status, 1) << row.name;
        // The whole of stderr is compared, so a second line would fail the row too.
        EXPECT_EQ(r.err, std::string("qmount: disk.dmg: ") + row.err + "\n") << row.name;
    }
}

}  // namespace

}  // namespace quivane
