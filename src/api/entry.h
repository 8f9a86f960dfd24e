// A catalog entry as the C++ interface reports it: a file or a folder, with
// its whole name and every attribute the catalog keeps, as plain values.
// The folder part and the file part are separate fields (zero for the
// other kind), so that nothing is read through the wrong one.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace quivane {

// A file type or creator: four bytes as the catalog stores them.
struct FourCC {
    std::array<char, 4> bytes{};

    constexpr FourCC() = default;
    // The four characters of a literal: FourCC("TEXT").
    constexpr FourCC(const char (&text)[5]) : bytes{text[0], text[1], text[2], text[3]} {}
    // The first four bytes of text, a shorter text padded with spaces (as a
    // file is created with a short type).
    static FourCC of(std::string_view text) {
        FourCC code;
        for (size_t i = 0; i < 4; i++) code.bytes[i] = i < text.size() ? text[i] : ' ';
        return code;
    }

    std::string_view view() const { return {bytes.data(), bytes.size()}; }
    friend bool operator==(const FourCC&, const FourCC&) = default;
};

// The name of a catalog entry: on HFS its 0 to 31 bytes as the catalog
// stores them (Mac Roman), whole, kept inline: reading an entry allocates
// nothing, so that a listing of many costs what the lower interface's did.
// A longer name (an HFS Plus name, up to 255 characters as UTF-8: at most
// long_max_size bytes) is kept on the heap. Another writer may have stored
// a NUL among the bytes: view() has them all, c_str() (for C callers) those
// before the first NUL.
class EntryName {
   public:
    static constexpr size_t max_size = 31;
    static constexpr size_t long_max_size = 765;

    EntryName() = default;
    // The first long_max_size bytes of text.
    EntryName(std::string_view text) { assign(text); }
    EntryName(const char* text) : EntryName(std::string_view(text)) {}
    // The first size bytes of a 32-byte field with zeros after them, as
    // the lower interface's records keep a name (DirEntry::name).
    EntryName(const char (&field)[max_size + 1], size_t size) {
        std::memcpy(bytes_, field, sizeof bytes_);
        bytes_[max_size] = '\0';
        size_ = static_cast<uint8_t>(size < max_size ? size : max_size);
    }

    void assign(std::string_view text) {
        if (text.size() > max_size) {
            long_.assign(text.substr(0, long_max_size));
            size_ = 0;
            bytes_[0] = '\0';
            return;
        }
        long_.clear();
        size_ = static_cast<uint8_t>(text.size());
        std::memcpy(bytes_, text.data(), size_);
        std::memset(bytes_ + size_, 0, sizeof bytes_ - size_);
    }

    std::string_view view() const {
        return long_.empty() ? std::string_view(bytes_, size_) : std::string_view(long_);
    }
    operator std::string_view() const { return view(); }
    std::string str() const { return std::string(view()); }
    const char* c_str() const { return long_.empty() ? bytes_ : long_.c_str(); }
    size_t size() const { return long_.empty() ? size_ : long_.size(); }
    bool empty() const { return size() == 0; }

    // Against a name, a std::string or a literal alike.
    friend bool operator==(const EntryName& a, std::string_view b) { return a.view() == b; }

   private:
    char bytes_[max_size + 1] = {};  // zeros after the name
    uint8_t size_ = 0;
    std::string long_;  // a name longer than max_size bytes; empty otherwise
};

// A point and a rectangle of the Finder's window coordinates.
struct Point {
    int16_t v = 0;
    int16_t h = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
    int16_t top = 0;
    int16_t left = 0;
    int16_t bottom = 0;
    int16_t right = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

enum class EntryKind : uint8_t {
    file,
    folder,
};

// The Finder information as the catalog stores it, big-endian: FInfo then
// FXInfo for a file, DInfo then DXInfo for a folder.
using FinderInfo = std::array<uint8_t, 32>;

struct Entry {
    // Whole: a name holding a NUL byte cannot be named by a path.
    EntryName name;
    EntryKind kind = EntryKind::file;
    bool locked = false;  // files only: the file's locked bit
    uint32_t id = 0;      // catalog node id
    uint32_t parent = 0;  // the id of the folder holding it (1 for a root)
    time_t created = 0;
    time_t modified = 0;
    time_t backed_up = 0;
    uint16_t finder_flags = 0;
    Point location;  // in the window of the folder holding it

    // Folders.
    uint16_t valence = 0;  // entries directly inside
    Rect window;           // the folder's own window

    // Files.
    uint64_t data_size = 0;  // logical length of each fork (an HFS fork stays below 2 GiB)
    uint64_t resource_size = 0;
    FourCC type;
    FourCC creator;

    // All of it, including what the fields above do not carry (folder,
    // view, scroll, put-away and the rest). Setting attributes takes it
    // first and the fields above over it.
    FinderInfo finder_info{};

    bool is_folder() const { return kind == EntryKind::folder; }
    // Whether a path can name the entry: its name holds no NUL byte.
    bool name_in_paths() const { return name.view().find('\0') == std::string_view::npos; }
};

}  // namespace quivane
