// AppleSingle and AppleDouble, version 2: the header and entry table of a
// file that carries a Macintosh file's forks and Finder information on a
// host, and the dates of its File Dates Info entry.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace quivane {

enum : uint32_t {
    APPLESINGLE_MAGIC = 0x00051600,
    APPLEDOUBLE_MAGIC = 0x00051607,
    APPLE_VERSION_1 = 0x00010000,
    APPLE_VERSION_2 = 0x00020000,
    APPLE_HEADER_SIZE = 26,  // up to and with the number of entries
    APPLE_ENTRY_SIZE = 12,
    APPLE_DATE_UNKNOWN = 0x80000000,
};

// The entry IDs the conversions read and write; others are passed over.
enum : uint32_t {
    APPLE_DATA_FORK = 1,
    APPLE_RESOURCE_FORK = 2,
    APPLE_REAL_NAME = 3,
    APPLE_FILE_DATES_INFO = 8,
    APPLE_FINDER_INFO = 9,
    APPLE_MACINTOSH_FILE_INFO = 10,
};

enum : uint32_t {
    APPLE_FINDER_INFO_SIZE = 32,  // FInfo + FXInfo, or DInfo + DXInfo
    APPLE_DATES_SIZE = 16,        // creation, modification, backup, access
    APPLE_FILE_INFO_SIZE = 4,     // bit 0 locked, bit 1 protected
    APPLE_FILE_LOCKED = 1,
    APPLE_NAME_MAX = 255,  // a longer Real Name is refused
    // Where the Finder Info entry of a two-entry "._" file starts.
    APPLE_DOUBLE_FINDER_OFFSET = APPLE_HEADER_SIZE + 2 * APPLE_ENTRY_SIZE,
};

// The extended attributes (codec/apple_attributes.h) that carry in a "._"
// file what macOS's two entries have no room for: the File Dates Info and
// the Macintosh File Info, each in the form of its AppleSingle entry.
constexpr const char* APPLE_DATES_ATTRIBUTE = "org.quivane.FileDatesInfo";
constexpr const char* APPLE_FILE_INFO_ATTRIBUTE = "org.quivane.MacFileInfo";

// The filler macOS writes into its "._" files.
constexpr const char* APPLE_DOUBLE_FILLER = "Mac OS X        ";

struct AppleEntry {
    uint32_t id;
    uint32_t offset;
    uint32_t length;
};

struct AppleHeader {
    uint32_t magic = 0;
    uint32_t version = 0;
    std::vector<AppleEntry> entries;
    // The entry of that ID, or null.
    const AppleEntry* find(uint32_t id) const;
};

// Whether the first bytes (at least 8) begin an AppleSingle (magic
// APPLESINGLE_MAGIC) or AppleDouble header of a version this reads.
bool apple_has_magic(const unsigned char* bytes, size_t n, uint32_t magic);

// Checks the first APPLE_HEADER_SIZE bytes: success with the magic, version
// and number of entries set (entries not yet read), or the failure.
Status apple_decode_prefix(const unsigned char* bytes, AppleHeader* header, uint16_t* count);

// Checks count entry descriptors (count * APPLE_ENTRY_SIZE bytes) against a
// file of file_size bytes and appends them: success, or the failure of the
// first entry that does not fit, repeats an ID or has an impossible length.
Status apple_decode_entries(const unsigned char* bytes, uint16_t count, uint64_t file_size,
                            AppleHeader* header);

// The header and entry table of a version 2 file with these entries, whose
// offsets the caller has laid out; an AppleDouble one with macOS's filler.
std::string apple_encode_header(uint32_t magic, const std::vector<AppleEntry>& entries);

// Lays out entries of the given IDs and lengths one after the other behind
// the header and entry table: the entries with their offsets.
std::vector<AppleEntry> apple_layout(const std::vector<std::pair<uint32_t, uint32_t>>& sizes);

// File Dates Info dates (signed seconds since 2000-01-01 00:00 UTC) from and
// to Macintosh dates (local seconds since 1904). Macintosh date 0 (never) is
// APPLE_DATE_UNKNOWN; dates outside either range are held at its edge.
uint32_t apple_date_from_mac(uint32_t mac);
uint32_t mac_date_from_apple(uint32_t date);

}  // namespace quivane
