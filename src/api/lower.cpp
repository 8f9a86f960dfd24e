// The crossings between Entry and the lower interface's DirEntry.
#include "api/lower.h"

#include <cstring>
#include <utility>

namespace quivane {

namespace {

// Writes five bytes, so out needs room for the four of the code and a terminator. The code is
// copied as raw bytes and may itself contain zeros.
void four_chars(char* out, const FourCC& code) {
    std::memcpy(out, code.bytes.data(), code.bytes.size());
    out[4] = '\0';
}

// Reads exactly four bytes of in and never looks for a terminator, so a code with a zero byte in
// it comes through whole.
FourCC four_char_code(const char* in) {
    FourCC code;
    std::memcpy(code.bytes.data(), in, code.bytes.size());
    return code;
}

}  // namespace

DirEntry to_dir_entry(const Entry& entry) {
    DirEntry ent;
    // Clears the whole record first: this pads the name with zeros and leaves at zero whatever the
    // branch below does not set. Without it those bytes would be indeterminate.
    std::memset(&ent, 0, sizeof ent);
    std::memcpy(ent.name, entry.name.view().data(), entry.name.size());
    ent.namelen = static_cast<uint8_t>(entry.name.size());
    // Both flags are built from nothing here, so no other bit is ever set in the record.
    ent.flags = (entry.is_folder() ? ENTRY_DIRECTORY : 0) | (entry.locked ? ENTRY_LOCKED : 0);
    ent.cnid = entry.id;
    ent.parid = entry.parent;
    ent.crdate = entry.created;
    ent.mddate = entry.modified;
    ent.bkdate = entry.backed_up;
    ent.fdflags = entry.finder_flags;
    ent.fdlocation.v = entry.location.v;
    ent.fdlocation.h = entry.location.h;
    if (entry.is_folder()) {
        ent.valence = entry.valence;
        ent.rect.top = entry.window.top;
        ent.rect.left = entry.window.left;
        ent.rect.bottom = entry.window.bottom;
        ent.rect.right = entry.window.right;
    } else {
        ent.dsize = entry.data_size;
        ent.rsize = entry.resource_size;
        four_chars(ent.type, entry.type);
        four_chars(ent.creator, entry.creator);
    }
    // The copy below takes its size from the record, so the two arrays must be equally long or it
    // would overrun the entry's.
    static_assert(sizeof ent.finder_info == std::tuple_size_v<FinderInfo>);
    std::memcpy(ent.finder_info, entry.finder_info.data(), sizeof ent.finder_info);
    return ent;
}

void to_entry(const DirEntry& ent, Entry& entry) {
    entry.name = EntryName(ent.name, ent.namelen);
    bool folder = ent.flags & ENTRY_DIRECTORY;
    entry.kind = folder ? EntryKind::folder : EntryKind::file;
    entry.locked = ent.flags & ENTRY_LOCKED;
    entry.id = ent.cnid;
    entry.parent = ent.parid;
    entry.created = ent.crdate;
    entry.modified = ent.mddate;
    entry.backed_up = ent.bkdate;
    entry.finder_flags = ent.fdflags;
    entry.location = {ent.fdlocation.v, ent.fdlocation.h};
    if (folder) {
        entry.valence = ent.valence;
        entry.window = {ent.rect.top, ent.rect.left, ent.rect.bottom, ent.rect.right};
        // The caller's entry may still describe a file from an earlier call, so the fields a
        // folder lacks are reset rather than left alone.
        entry.data_size = entry.resource_size = 0;
        entry.type = entry.creator = FourCC();
    } else {
        // The reverse case: a folder's valence and window must not survive in an entry reused for
        // a file.
        entry.valence = 0;
        entry.window = Rect();
        entry.data_size = ent.dsize;
        entry.resource_size = ent.rsize;
        entry.type = four_char_code(ent.type);
        entry.creator = four_char_code(ent.creator);
    }
    std::memcpy(entry.finder_info.data(), ent.finder_info, sizeof ent.finder_info);
}

}  // namespace quivane
