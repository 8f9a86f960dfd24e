// Directory listing shared between the walk (listing.cpp) and the output
// formats (listing_formats.cpp): the entries to show and the settings that
// say how.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hfs/library.h"
#include "platform/charset.h"

namespace quivane {

// What a listing shows of a DirEntry, under the same names: a listing holds
// every entry of a directory at once to sort it, and a directory may hold
// hundreds of thousands, so the Finder information and the rest stay behind.
struct ShownEntry {
    char name[32];  // namelen bytes as the catalog stores them, zeros after
    uint8_t namelen;
    int flags;
    uint32_t cnid;
    time_t crdate;
    time_t mddate;
    uint16_t fdflags;
    uint16_t valence;  // a directory's; the fields below are a file's
    uint32_t dsize;
    uint32_t rsize;
    char type[5];
    char creator[5];

    ShownEntry() = default;
    explicit ShownEntry(const DirEntry& d);
};

// One entry to be shown. path is the display path of an operand (or a
// queued subdirectory); null for entries read from a directory, which show
// their own name.
struct ListEntry {
    std::unique_ptr<std::string> path;
    ShownEntry ent;
};

enum ListFormat : int {
    FORMAT_LONG,
    FORMAT_SINGLE,
    FORMAT_COLUMNS,  // columns down
    FORMAT_ACROSS,
    FORMAT_COMMAS,
};

enum SortKey : int {
    SORT_NAME,
    SORT_TIME,
    SORT_SIZE,
};

struct ListSettings {
    ListFormat format;
    SortKey sort;
    bool use_crdate;
    bool show_all;
    bool escape;
    bool quote;
    bool hide_control;
    bool dir_as_entry;
    bool show_id;
    bool reverse;
    bool show_blocks;
    bool indicators;
    bool recursive;
    int width;
    // Names and codes are shown in it; taken once for the whole listing.
    Charset charset;
};

// The text an entry is shown and sorted under: for an entry read from a
// directory all of its name, a NUL among it.
inline std::string_view list_entry_name(const ListEntry& e) {
    return e.path ? std::string_view(*e.path) : std::string_view(e.ent.name, e.ent.namelen);
}

// Data plus resource fork size of a file; directories have no forks and count 0.
inline uint64_t list_entry_size(const ListEntry& e) {
    if (e.ent.flags & ENTRY_DIRECTORY) return 0;
    return uint64_t{e.ent.dsize} + e.ent.rsize;
}

// Appends to out the rendering of text under the character settings
// (escape, hide control; quotes and indicators are not added).
void render_text(std::string& out, std::string_view text, const ListSettings& s);

// Prints one group of entries in the settings' format on stdout.
void print_group(const std::vector<ListEntry>& group, const ListSettings& s);

}  // namespace quivane
