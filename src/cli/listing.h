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

#include "api/entry.h"
#include "platform/charset.h"

namespace quivane {

// What a listing shows of an Entry, under the same names: a listing holds
// every entry of a directory at once to sort it, and a directory may hold
// hundreds of thousands, so the Finder information and the rest stay behind.
struct ShownEntry {
    EntryName name;
    EntryKind kind = EntryKind::file;
    bool locked = false;
    uint32_t id = 0;
    time_t created = 0;
    time_t modified = 0;
    uint16_t finder_flags = 0;
    uint16_t valence = 0;  // a folder's; the fields below are a file's
    uint32_t data_size = 0;
    uint32_t resource_size = 0;
    FourCC type;
    FourCC creator;

    ShownEntry() = default;
    explicit ShownEntry(const Entry& e);

    bool is_folder() const { return kind == EntryKind::folder; }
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
    return e.path ? std::string_view(*e.path) : e.ent.name.view();
}

// Data plus resource fork size of a file; directories have no forks and count 0.
inline uint64_t list_entry_size(const ListEntry& e) {
    if (e.ent.is_folder()) return 0;
    return uint64_t{e.ent.data_size} + e.ent.resource_size;
}

// Appends to out the rendering of text under the character settings
// (escape, hide control; quotes and indicators are not added).
void render_text(std::string& out, std::string_view text, const ListSettings& s);

// Prints one group of entries in the settings' format on stdout.
void print_group(const std::vector<ListEntry>& group, const ListSettings& s);

}  // namespace quivane
