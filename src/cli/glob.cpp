// HFS path globbing. glob_expand works on the first ':'-separated component
// of a pattern: a brace group is expanded textually and each alternative is
// expanded again from its start; a component without wildcards is appended
// as written; a wildcard component lists one directory and continues below
// each match. A wildcard that matches nothing yields the rest of the pattern
// literally (escapes removed) so that the command reports the missing name.
#include "cli/glob.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "cli/containers.h"
#include "hfs/library.h"
#include "util/codec.h"

namespace {

constexpr uint16_t FINDER_INVISIBLE = 0x4000;

// Bounds against hostile operands: nested wildcard components and brace
// groups (each one a level of recursion), and the number of paths produced.
constexpr int MAX_DEPTH = 1000;
constexpr uint32_t MAX_RESULTS = 1u << 20;
// Brace groups multiply: a short operand can ask for millions of expansions
// that each list a directory, so one operand gets a bounded number of steps.
constexpr uint32_t MAX_STEPS = 1u << 15;
uint32_t steps_left = 0;

// A DynString released on every way out of the function that owns it.
struct LocalString {
    DynString s;
    LocalString() { dynstr_init(&s); }
    ~LocalString() { dynstr_free(&s); }
    LocalString(const LocalString&) = delete;
    LocalString& operator=(const LocalString&) = delete;
    // 0, or -1 when the string cannot grow.
    int append(const char* text, int32_t n = -1) { return dynstr_append(&s, text, n); }
    char* data() { return dynstr_data(&s); }
};

struct DirCloser {
    Dir* dir;
    ~DirCloser() { vl_closedir(dir); }
};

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
        case '[': c.wild = true; break;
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
        default: break;
        }
    }
    c.end = p;
    return c;
}

// Adds one result: 0, or -1 (too many results, or out of memory).
int add_path(StringList* list, const char* path) {
    if (strlist_count(list) >= MAX_RESULTS) return -1;
    return strlist_add(list, path) < 0 ? -1 : 0;
}

int expand(Volume* vol, StringList* list, const char* prefix, const char* pattern, int depth);

// Each alternative of the group, in written order, as head + alternative +
// tail: 0, or -1 (no closing '}', or a failure below).
int expand_group(Volume* vol, StringList* list, const char* prefix, const char* pattern,
                 const Component& c, int depth) {
    if (!c.close) return -1;
    const char* alt = c.open + 1;
    for (;;) {
        const char* stop = alt;
        while (stop < c.close && *stop != ',') ++stop;
        LocalString text;
        if (text.append(pattern, int32_t(c.open - pattern)) < 0 ||
            text.append(alt, int32_t(stop - alt)) < 0 || text.append(c.close + 1) < 0)
            return -1;
        if (expand(vol, list, prefix, text.data(), depth + 1) < 0) return -1;
        if (stop == c.close) return 0;
        alt = stop + 1;
    }
}

// prefix + pattern with its backslash escapes removed (a final backslash
// stays): 0 or -1.
int add_literal(StringList* list, const char* prefix, const char* pattern) {
    LocalString path;
    if (path.append(prefix) < 0) return -1;
    for (const char* p = pattern; *p; ++p) {
        if (*p == '\\' && p[1]) ++p;
        if (path.append(p, 1) < 0) return -1;
    }
    return add_path(list, path.data());
}

// Lists the directory named by prefix and goes on below every visible entry
// that matches the component: 0, or -1.
int expand_wild(Volume* vol, StringList* list, const char* prefix, const char* pattern,
                const Component& c, int depth) {
    LocalString component;
    if (component.append(pattern, int32_t(c.end - pattern)) < 0) return -1;
    const char* listed = prefix;
    if (!*prefix && !strchr(pattern, ':')) listed = ":";
    Dir* dir = vl_opendir(vol, listed);
    if (!dir) return -1;
    DirCloser closer{dir};

    LocalString candidate;
    if (candidate.append(prefix) < 0) return -1;
    const int32_t base = dynstr_length(&candidate.s);
    const bool last = *c.end == '\0';
    bool found = false;
    DirEntry ent;
    while (vl_readdir(dir, &ent) >= 0) {
        ent.name[sizeof ent.name - 1] = '\0';
        if (ent.fdflags & FINDER_INVISIBLE) continue;
        if (!glob_match(ent.name, component.data())) continue;
        dynstr_truncate(&candidate.s, base);
        if (candidate.append(ent.name) < 0) return -1;
        if (last) {
            found = true;
            if (add_path(list, candidate.data()) < 0) return -1;
            continue;
        }
        if (!(ent.flags & ENTRY_DIRECTORY)) continue;
        if (candidate.append(":", 1) < 0) return -1;
        found = true;
        if (expand(vol, list, candidate.data(), c.end + 1, depth + 1) < 0) return -1;
    }
    if (errno != ENOENT) return -1;  // damage, not the end of the directory
    if (!found) return add_literal(list, prefix, pattern);
    return 0;
}

// Adds every path that prefix + pattern matches: 0, or -1 (nesting too
// deep, too many results, out of memory, or the library's failure).
int expand(Volume* vol, StringList* list, const char* prefix, const char* pattern, int depth) {
    if (depth > MAX_DEPTH || steps_left == 0) return -1;
    --steps_left;
    // Components without wildcards are taken over one after the other here,
    // so that a long literal path costs no recursion.
    LocalString path;
    if (path.append(prefix) < 0) return -1;
    for (;;) {
        Component c = scan_component(pattern);
        if (c.open) return expand_group(vol, list, path.data(), pattern, c, depth);
        if (c.wild) return expand_wild(vol, list, path.data(), pattern, c, depth);
        if (path.append(pattern, int32_t(c.end - pattern)) < 0) return -1;
        if (!*c.end) return add_path(list, path.data());
        if (path.append(":", 1) < 0) return -1;
        pattern = c.end + 1;
    }
}

// Sort value under which two Macintosh characters compare equal.
inline unsigned order(char ch) { return mac_order_table[static_cast<unsigned char>(ch)]; }

// Matches one single-character token at pat against ch. Returns the pattern
// position after the token, or null when it does not match.
const char* match_one(const char* pat, char ch) {
    switch (*pat) {
    case '?': return pat + 1;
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
    default: return order(*pat) == order(ch) ? pat + 1 : nullptr;
    }
}

}  // namespace

char** glob_paths(Volume* vol, int count, char* const* patterns, int* out_count) {
    StringList list;
    if (strlist_init(&list) < 0) return nullptr;
    for (int i = 0; i < count; ++i) {
        if (glob_expand(vol, &list, "", patterns[i]) < 0) {
            strlist_free(&list);
            return nullptr;
        }
    }
    *out_count = int(strlist_count(&list));
    return strlist_data(&list);
}

int glob_expand(Volume* vol, StringList* list, const char* prefix, const char* pattern) {
    steps_left = MAX_STEPS;
    return expand(vol, list, prefix, pattern, 0);
}

// Single-character tokens never need more than the last '*' to retry from,
// so the match runs in time proportional to name times pattern length.
bool glob_match(const char* name, const char* pattern) {
    const char* star = nullptr;  // pattern position after the last '*'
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
