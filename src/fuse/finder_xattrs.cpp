/*
 * Translates between extended-attribute names or values and the Finder fields of an Entry held in
 * memory. finder_attribute turns a name into an enum value, which entry_attribute and
 * set_entry_attribute then switch on; attribute_names lists what an entry shows. Setting Finder
 * information also refreshes the separate fields decoded from it. Two further functions add or
 * strip the host's prefix for the volume's own attributes.
 */
#include "fuse/finder_xattrs.h"

#include <cerrno>
#include <cstring>

namespace quivane {

namespace {

#ifdef __APPLE__
#define QUIVANE_XATTR_APPLE ""
#else
#define QUIVANE_XATTR_APPLE "user."
#endif

constexpr std::string_view TYPE_NAME = "hfs.type";
constexpr std::string_view CREATOR_NAME = "hfs.creator";
constexpr std::string_view FINDER_INFO_NAME = QUIVANE_XATTR_APPLE "com.apple.FinderInfo";
constexpr std::string_view RESOURCE_FORK_NAME = QUIVANE_XATTR_APPLE "com.apple.ResourceFork";

constexpr std::string_view USER_PREFIX = QUIVANE_XATTR_APPLE;

// Joins two big-endian bytes and reinterprets them as signed, so coordinates may be negative: FF
// F6 gives 65526, then -10. Flags are cast back to unsigned by the caller, which keeps their bits.
int16_t be16(const uint8_t* p) {
    return static_cast<int16_t>(p[0] << 8 | p[1]);
}

// The fields the entry carries beside its Finder information, which
// setting attributes takes over the information's bytes, made to agree with
// them (FInfo: fdType, fdCreator, fdFlags, fdLocation; DInfo: frRect,
// frFlags, frLocation).
void fields_from_finder_info(Entry& e) {
    const uint8_t* f = e.finder_info.data();
    // A folder's window rectangle fills the eight bytes where a file has type and creator; flags
    // and location sit at the same offsets in both.
    if (e.is_folder()) {
        e.window = Rect{be16(f), be16(f + 2), be16(f + 4), be16(f + 6)};
        e.finder_flags = static_cast<uint16_t>(be16(f + 8));
        e.location = Point{be16(f + 10), be16(f + 12)};
        return;
    }
    std::memcpy(e.type.bytes.data(), f, 4);
    std::memcpy(e.creator.bytes.data(), f + 4, 4);
    e.finder_flags = static_cast<uint16_t>(be16(f + 8));
    e.location = Point{be16(f + 10), be16(f + 12)};
}

void append_name(std::string& out, std::string_view name) {
    out.append(name);
    out.push_back('\0');
}

}  // namespace

// Matches whole names only. volume_attribute_name would accept the two com.apple names as well, so
// a caller using both must ask here first.
std::optional<FinderAttribute> finder_attribute(std::string_view name) {
    if (name == TYPE_NAME) return FinderAttribute::type;
    if (name == CREATOR_NAME) return FinderAttribute::creator;
    if (name == FINDER_INFO_NAME) return FinderAttribute::finder_info;
    if (name == RESOURCE_FORK_NAME) return FinderAttribute::resource_fork;
    return std::nullopt;
}

std::string attribute_names(const Entry& entry) {
    std::string names;
    if (!entry.is_folder()) {
        append_name(names, TYPE_NAME);
        append_name(names, CREATOR_NAME);
    }
    append_name(names, FINDER_INFO_NAME);
    if (!entry.is_folder() && entry.resource_size > 0) append_name(names, RESOURCE_FORK_NAME);
    return names;
}

Result<std::string> entry_attribute(const Entry& entry, FinderAttribute attr) {
    switch (attr) {
        case FinderAttribute::type:
            // Leaving the switch leads to the shared ENODATA at the end.
            if (entry.is_folder()) break;
            return std::string(entry.type.view());
        case FinderAttribute::creator:
            if (entry.is_folder()) break;
            return std::string(entry.creator.view());
        case FinderAttribute::finder_info:
            return std::string(reinterpret_cast<const char*>(entry.finder_info.data()),
                               entry.finder_info.size());
        case FinderAttribute::resource_fork:
            break;
    }
    return Status::failure(nullptr, ENODATA);
}

Status set_entry_attribute(Entry& entry, FinderAttribute attr, std::string_view value) {
    switch (attr) {
        case FinderAttribute::type:
        case FinderAttribute::creator:
            if (entry.is_folder()) break;
            // Checked before the entry is touched, so a refused value leaves it unchanged.
            if (value.size() != 4)
                return Status::failure("a type or creator is four bytes", ERANGE);
            (attr == FinderAttribute::type ? entry.type : entry.creator) = FourCC::of(value);
            return {};
        case FinderAttribute::finder_info:
            // The exact length also keeps the copy below within both buffers.
            if (value.size() != entry.finder_info.size())
                return Status::failure("Finder information is 32 bytes", ERANGE);
            std::memcpy(entry.finder_info.data(), value.data(), value.size());
            // Must follow the copy, since the fields are decoded from the new bytes.
            fields_from_finder_info(entry);
            return {};
        case FinderAttribute::resource_fork:
            break;
    }
    return Status::failure(nullptr, ENODATA);
}

std::optional<std::string> volume_attribute_name(std::string_view name) {
    // With the prefix "user.", "user.note" gives "note", while a bare "user." is refused because
    // no name would remain.
    if (name.size() <= USER_PREFIX.size() || name.substr(0, USER_PREFIX.size()) != USER_PREFIX)
        return std::nullopt;
    return std::string(name.substr(USER_PREFIX.size()));
}

std::string shown_attribute_name(std::string_view volume_name) {
    return std::string(USER_PREFIX) + std::string(volume_name);
}

}  // namespace quivane
