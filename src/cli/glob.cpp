// HFS path globbing. An Expansion works on the first ':'-separated component
// of a pattern: a brace group is expanded textually and each alternative is
// expanded again from its start; a component without wildcards is appended
// as written; a wildcard component lists one directory and continues below
// each match. A wildcard that matches nothing yields the rest of the pattern
// literally (escapes removed) so that the command reports the missing name.
#include "cli/glob.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "cli/command_helpers.h"
#include "hfs/format/volume_format.h"
#include "util/codec.h"

namespace quivane {

namespace {

// Bounds against hostile operands: nested wildcard components and brace
// groups (each one a level of recursion), and the number of paths produced.
constexpr int MAX_DEPTH = 1000;
constexpr size_t MAX_RESULTS = 1u << 20;
// Brace groups multiply: a short operand can ask for millions of expansions
// that each list a directory, so one operand gets a bounded number of steps.
constexpr uint32_t MAX_STEPS = 1u << 15;

// What the walk over the first component of a pattern noted.
struct Component {
    const char* end;    // the ':' ending the component, or the pattern's end
    bool wild;          // *, ?, [ or a backslash seen
    const char* open;   // the first '{', or null
    const char* close;  // the first '}' after it, or null
};

Component scan_component(const char* pattern) {
    Component c{nullptr, false, nullptr, nullptr};
    const char* p = pattern;
    for (; *p; ++p) {
        if (*p == ':' && !c.open) break;
        switch (*p) {
            case '*':
            case '?':
            case '[':
                c.wild = true;
                break;
            case '\\':
                c.wild = true;
                if (p[1]) ++p;
                break;
            case '{':
                if (!c.open) c.open = p;
                break;
            case '}':
                if (c.open && !c.close) c.close = p;
                break;
            default:
                break;
        }
    }
    c.end = p;
    return c;
}

// One operand's expansion: the paths found so far and the steps it has left.
// Each member returns 0, or -1 on failure.
class Expansion {
   public:
    Expansion(VolumeRef vol, PathList& paths) : vol_(vol), paths_(paths) {}

    // Adds every path that prefix + pattern matches (nesting too deep, too
    // many results or steps, or the library's failure: -1).
    int expand(const std::string& prefix, const char* pattern, int depth);

   private:
    int add_path(std::string_view path);
    int expand_group(const std::string& prefix, const char* pattern, const Component& c, int depth);
    int add_literal(const std::string& prefix, const char* pattern);
    int expand_wild(const std::string& prefix, const char* pattern, const Component& c, int depth);

    VolumeRef vol_;
    PathList& paths_;
    uint32_t steps_left_ = MAX_STEPS;
};

int Expansion::add_path(std::string_view path) {
    if (paths_.size() >= MAX_RESULTS || !paths_.push_back(path)) return -1;
    return 0;
}

// Each alternative of the group, in written order, as head + alternative +
// tail: 0, or -1 (no closing '}', or a failure below).
int Expansion::expand_group(const std::string& prefix, const char* pattern, const Component& c,
                            int depth) {
    if (!c.close) return -1;
    const char* alt = c.open + 1;
    for (;;) {
        const char* stop = alt;
        while (stop < c.close && *stop != ',') ++stop;
        std::string text(pattern, c.open);
        text.append(alt, stop);
        text.append(c.close + 1);
        if (expand(prefix, text.c_str(), depth + 1) < 0) return -1;
        if (stop == c.close) return 0;
        alt = stop + 1;
    }
}

// prefix + pattern with its backslash escapes removed (a final backslash
// stays).
int Expansion::add_literal(const std::string& prefix, const char* pattern) {
    std::string path = prefix;
    for (const char* p = pattern; *p; ++p) {
        if (*p == '\\' && p[1]) ++p;
        path += *p;
    }
    return add_path(path);
}

// Lists the directory named by prefix and goes on below every visible entry
// that matches the component.
int Expansion::expand_wild(const std::string& prefix, const char* pattern, const Component& c,
                           int depth) {
    const std::string component(pattern, c.end);
    const char* listed = prefix.c_str();
    if (prefix.empty() && !strchr(pattern, ':')) listed = ":";
    Result<DirListing> opened = vol_.list(listed);
    if (!opened.ok()) return -1;
    DirListing& dir = *opened;

    const bool last = *c.end == '\0';
    bool found = false;
    Entry ent;
    for (;;) {
        Result<bool> next = dir.next(ent);
        if (!next.ok()) return -1;  // damage, not the end of the directory
        if (!*next) break;
        if (ent.finder_flags & FINDER_INVISIBLE) continue;
        // No path names an entry whose name holds a NUL: cut short there,
        // its name could name another entry.
        if (!ent.name_in_paths()) continue;
        if (!glob_match(ent.name.c_str(), component.c_str())) continue;
        std::string candidate = prefix + ent.name.c_str();
        if (last) {
            found = true;
            if (add_path(candidate) < 0) return -1;
            continue;
        }
        if (!ent.is_folder()) continue;
        candidate += ':';
        found = true;
        if (expand(candidate, c.end + 1, depth + 1) < 0) return -1;
    }
    if (!found) return add_literal(prefix, pattern);
    return 0;
}

int Expansion::expand(const std::string& prefix, const char* pattern, int depth) {
    if (depth > MAX_DEPTH || steps_left_ == 0) return -1;
    --steps_left_;
    // Components without wildcards are taken over one after the other here,
    // so that a long literal path costs no recursion.
    std::string path = prefix;
    for (;;) {
        Component c = scan_component(pattern);
        if (c.open) return expand_group(path, pattern, c, depth);
        if (c.wild) return expand_wild(path, pattern, c, depth);
        path.append(pattern, c.end);
        if (!*c.end) return add_path(path);
        path += ':';
        pattern = c.end + 1;
    }
}

// Sort value under which two Macintosh characters compare equal.
inline unsigned order(char ch) {
    return mac_order_table[static_cast<unsigned char>(ch)];
}

// Matches one single-character token at pat against ch. Returns the pattern
// position after the token, or null when it does not match.
const char* match_one(const char* pat, char ch) {
    switch (*pat) {
        case '?':
            return pat + 1;
        case '\\':
            if (!pat[1] || order(pat[1]) != order(ch)) return nullptr;
            return pat + 2;
        case '[': {
            const char* p = pat + 1;
            if (*p == ']') return nullptr;  // an empty set matches nothing
            bool matched = false;
            while (*p && *p != ']') {
                unsigned x = order(*p);
                if (x == order(ch)) matched = true;
                if (p[1] == '-') {
                    if (!p[2]) return nullptr;
                    unsigned y = order(p[2]);
                    unsigned lo = x < y ? x : y, hi = x < y ? y : x;
                    if (order(ch) >= lo && order(ch) <= hi) matched = true;
                    p += 3;
                } else {
                    ++p;
                }
            }
            if (!matched) return nullptr;
            return *p ? p + 1 : p;
        }
        default:
            return order(*pat) == order(ch) ? pat + 1 : nullptr;
    }
}

}  // namespace

bool PathList::push_back(std::string_view path) {
    if (text_.size() + path.size() >= UINT32_MAX) return false;
    text_.append(path);
    ends_.push_back(static_cast<uint32_t>(text_.size()));
    text_.push_back('\0');
    return true;
}

std::optional<PathList> glob_paths(VolumeRef vol, int count, char* const* patterns) {
    PathList paths;
    try {
        for (int i = 0; i < count; ++i)
            if (Expansion(vol, paths).expand("", patterns[i], 0) < 0) return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    return paths;
}

// Single-character tokens never need more than the last '*' to retry from,
// so the match runs in time proportional to name times pattern length.
bool glob_match(const char* name, const char* pattern) {
    const char* star = nullptr;   // pattern position after the last '*'
    const char* retry = nullptr;  // name position that '*' swallows up to
    for (;;) {
        if (*pattern == '*') {
            while (*pattern == '*') ++pattern;
            if (!*pattern) return true;
            star = pattern;
            retry = name;
            continue;
        }
        if (!*name) {
            if (!*pattern) return true;
        } else if (*pattern) {
            const char* next = match_one(pattern, *name);
            if (next) {
                pattern = next;
                ++name;
                continue;
            }
        }
        // A mismatch: let the last '*' take one more character, if it can.
        if (!star || !*retry) return false;
        ++retry;
        name = retry;
        pattern = star;
    }
}

}  // namespace quivane
