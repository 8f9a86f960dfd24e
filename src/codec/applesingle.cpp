// AppleSingle / AppleDouble header, version 2. All numbers big-endian.
//
//   Offset  Size  Field
//        0     4  Magic number: 0x00051600 AppleSingle, 0x00051607 AppleDouble
//        4     4  Version number: 0x00020000 (0x00010000 is read too)
//        8    16  Filler (zero in version 2; version 1's home file system;
//                 "Mac OS X        " in macOS's AppleDouble files, and ours)
//       24     2  Number of entries
//       26  12*n  Entry descriptors:
//                   0  4  Entry ID (0 is invalid)
//                   4  4  Offset of the entry's data from the start of the file
//                   8  4  Length of the entry's data
//
// Entries used here:
//   1  Data Fork            (AppleSingle only)
//   2  Resource Fork
//   3  Real Name            the file's name, no terminator
//   8  File Dates Info      16 bytes: creation, modification, backup and
//                           access dates, signed seconds since 2000-01-01 UTC,
//                           0x80000000 when unknown
//   9  Finder Info          32 bytes: FInfo and FXInfo (DInfo and DXInfo for a
//                           folder); macOS may put extended attributes behind
//  10  Macintosh File Info  4 bytes: bit 0 locked, bit 1 protected
#include "codec/applesingle.h"

#include <algorithm>
#include <cstring>

#include "hfs/format/volume_format.h"
#include "util/codec.h"

namespace quivane {

namespace {

enum : int {
    MAGIC = 0,
    VERSION = 4,
    FILLER = 8,
    NUMBER_OF_ENTRIES = 24,
    ENTRY_ID = 0,
    ENTRY_OFFSET = 4,
    ENTRY_LENGTH = 8,
};

// Seconds from 1970-01-01 to 2000-01-01, both UTC.
constexpr int64_t UNIX_TO_2000 = 946684800;

uint32_t field(const unsigned char* p, int offset) {
    return static_cast<uint32_t>(get_long(p + offset));
}

// The least an entry of this ID must hold to be read, and the most it may
// (0: no bound beyond the file).
struct LengthRule {
    uint32_t id;
    uint32_t min;
    uint32_t max;
    const char* message;
};

constexpr LengthRule length_rules[] = {
    {APPLE_DATA_FORK, 0, FORK_MAX_LENGTH, "invalid AppleSingle file (data fork too long)"},
    {APPLE_RESOURCE_FORK, 0, FORK_MAX_LENGTH, "invalid AppleSingle file (resource fork too long)"},
    {APPLE_REAL_NAME, 1, APPLE_NAME_MAX, "invalid AppleSingle file (bad real name)"},
    {APPLE_FILE_DATES_INFO, APPLE_DATES_SIZE, 0, "invalid AppleSingle file (short dates entry)"},
    {APPLE_FINDER_INFO, APPLE_FINDER_INFO_SIZE, 0, "invalid AppleSingle file (short Finder info)"},
    {APPLE_MACINTOSH_FILE_INFO, APPLE_FILE_INFO_SIZE, 0,
     "invalid AppleSingle file (short file info)"},
};

// Null when the entry's length suits its ID, else the message.
const char* check_length(const AppleEntry& e) {
    for (const LengthRule& rule : length_rules)
        if (rule.id == e.id && (e.length < rule.min || (rule.max && e.length > rule.max)))
            return rule.message;
    return nullptr;
}

}  // namespace

const AppleEntry* AppleHeader::find(uint32_t id) const {
    for (const AppleEntry& e : entries)
        if (e.id == id) return &e;
    return nullptr;
}

bool apple_has_magic(const unsigned char* bytes, size_t n, uint32_t magic) {
    if (n < 8 || field(bytes, MAGIC) != magic) return false;
    uint32_t version = field(bytes, VERSION);
    return version == APPLE_VERSION_1 || version == APPLE_VERSION_2;
}

Status apple_decode_prefix(const unsigned char* bytes, AppleHeader* header, uint16_t* count) {
    header->magic = field(bytes, MAGIC);
    header->version = field(bytes, VERSION);
    if (header->magic != APPLESINGLE_MAGIC && header->magic != APPLEDOUBLE_MAGIC)
        return Status::failure("not an AppleSingle or AppleDouble file", 0);
    if (header->version != APPLE_VERSION_1 && header->version != APPLE_VERSION_2)
        return Status::failure("unsupported AppleSingle file version", 0);
    *count = static_cast<uint16_t>(get_word(bytes + NUMBER_OF_ENTRIES));
    return Status();
}

Status apple_decode_entries(const unsigned char* bytes, uint16_t count, uint64_t file_size,
                            AppleHeader* header) {
    for (uint16_t i = 0; i < count; i++) {
        const unsigned char* d = bytes + static_cast<size_t>(i) * APPLE_ENTRY_SIZE;
        AppleEntry e{field(d, ENTRY_ID), field(d, ENTRY_OFFSET), field(d, ENTRY_LENGTH)};
        if (e.id == 0) return Status::failure("invalid AppleSingle file (entry ID 0)", 0);
        if (uint64_t{e.offset} + e.length > file_size)
            return Status::failure("invalid AppleSingle file (entry beyond the end of the file)",
                                   0);
        if (header->find(e.id))
            return Status::failure("invalid AppleSingle file (entry repeated)", 0);
        if (const char* problem = check_length(e)) return Status::failure(problem, 0);
        header->entries.push_back(e);
    }
    return Status();
}

std::string apple_encode_header(uint32_t magic, const std::vector<AppleEntry>& entries) {
    std::string out(APPLE_HEADER_SIZE + entries.size() * APPLE_ENTRY_SIZE, '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    put_long(p + MAGIC, magic);
    put_long(p + VERSION, APPLE_VERSION_2);
    if (magic == APPLEDOUBLE_MAGIC) memcpy(p + FILLER, APPLE_DOUBLE_FILLER, 16);
    put_word(p + NUMBER_OF_ENTRIES, static_cast<uint32_t>(entries.size()));
    unsigned char* d = p + APPLE_HEADER_SIZE;
    for (const AppleEntry& e : entries) {
        put_long(d + ENTRY_ID, e.id);
        put_long(d + ENTRY_OFFSET, e.offset);
        put_long(d + ENTRY_LENGTH, e.length);
        d += APPLE_ENTRY_SIZE;
    }
    return out;
}

std::vector<AppleEntry> apple_layout(const std::vector<std::pair<uint32_t, uint32_t>>& sizes) {
    std::vector<AppleEntry> entries;
    auto at = static_cast<uint32_t>(APPLE_HEADER_SIZE + sizes.size() * APPLE_ENTRY_SIZE);
    for (const auto& [id, length] : sizes) {
        entries.push_back({id, at, length});
        at += length;
    }
    return entries;
}

uint32_t apple_date_from_mac(uint32_t mac) {
    if (mac == 0) return APPLE_DATE_UNKNOWN;
    int64_t t = static_cast<int64_t>(host_time_from_mac(mac)) - UNIX_TO_2000;
    t = std::clamp<int64_t>(t, INT32_MIN + 1, INT32_MAX);
    return static_cast<uint32_t>(static_cast<int32_t>(t));
}

uint32_t mac_date_from_apple(uint32_t date) {
    if (date == APPLE_DATE_UNKNOWN) return 0;
    // mac_time_from_host adds a fixed offset; done here in 64 bits to clamp.
    int64_t offset = mac_time_from_host(0);
    int64_t m = static_cast<int64_t>(static_cast<int32_t>(date)) + UNIX_TO_2000 + offset;
    return static_cast<uint32_t>(std::clamp<int64_t>(m, 1, UINT32_MAX));
}

}  // namespace quivane
