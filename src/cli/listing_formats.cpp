// The five listing formats: one sorted group of entries at a time, each
// shown as an optional id and size prefix and its rendered name.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "cli/listing.h"
#include "platform/charset.h"

namespace quivane {

namespace {

// Character classes of the C locale, independent of any locale in force.
bool is_graphic(unsigned char c) {
    return c > 0x20 && c < 0x7f;
}
bool is_printable(unsigned char c) {
    return c >= 0x20 && c < 0x7f;
}

// The backslash form of c under escape, or null when c has none.
const char* escape_of(unsigned char c) {
    switch (c) {
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\b':
            return "\\b";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        case '\f':
            return "\\f";
        case ' ':
            return "\\ ";
        case '"':
            return "\\\"";
        default:
            return nullptr;
    }
}

void append_octal(std::string& out, unsigned char c) {
    char oct[5];
    snprintf(oct, sizeof oct, "\\%03o", c);
    out += oct;
}

void render_byte(std::string& out, unsigned char c, const ListSettings& s) {
    if (s.escape) {
        if (const char* e = escape_of(c))
            out += e;
        else if (is_graphic(c))
            out += static_cast<char>(c);
        else
            append_octal(out, c);
        return;
    }
    // A NUL (in a name only as another writer stored it) would end the
    // text wherever it is shown: it is '?' even where control bytes pass.
    out += (is_printable(c) || !s.hide_control) && c != 0 ? static_cast<char>(c) : '?';
}

// A character beyond ASCII, in the host's character set: shown as it is when
// printable; otherwise (a C1 control, or a byte the volume's script has no
// character for) as the bytes it came from, each like a control byte.
void render_wide(std::string& out, char32_t c, const ListSettings& s) {
    bool undecoded = c >= HFS_UNDECODED && c <= HFS_UNDECODED + 0xFF;
    if (!undecoded && !(c >= 0x80 && c < 0xA0)) {
        append_utf8(out, c);
        return;
    }
    std::string bytes;
    if (undecoded)
        bytes += static_cast<char>(c - HFS_UNDECODED);
    else
        append_utf8(bytes, c);
    for (unsigned char b : bytes) {
        if (s.escape)
            append_octal(out, b);
        else
            out += s.hide_control ? '?' : static_cast<char>(b);
    }
}

// render_text when names are converted: ASCII as in the C locale, the rest
// through render_wide.
void render_characters(std::string& out, std::string_view text, const ListSettings& s,
                       const Charset& cs) {
    for (char32_t c : hfs_characters(text, cs)) {
        if (c < 0x80)
            render_byte(out, static_cast<unsigned char>(c), s);
        else
            render_wide(out, c, s);
    }
}

// The rendered name of one entry.
std::string render_entry(const ListEntry& e, const ListSettings& s) {
    std::string out;
    if (s.quote) out += '"';
    render_text(out, list_entry_name(e), s);
    if (s.quote) out += '"';
    if (s.indicators) {
        if (e.ent.is_folder())
            out += ':';
        else if (e.ent.type == FourCC("APPL"))
            out += '*';
    }
    return out;
}

// Writes the id and size prefix of e into buf; returns its length.
int format_prefix(char* buf, size_t size, const ListEntry& e, const ListSettings& s) {
    int n = 0;
    buf[0] = '\0';
    if (s.show_id) n += snprintf(buf + n, size - n, "%7lu ", static_cast<unsigned long>(e.ent.id));
    if (s.show_blocks) {
        unsigned long kb = static_cast<unsigned long>((list_entry_size(e) + 1023) / 1024);
        n += snprintf(buf + n, size - n, "%4lu ", kb);
    }
    return n;
}

// Everything a format routine needs about the group.
struct Group {
    const ListEntry* entries;
    uint32_t count;
    const ListSettings& s;
};

// Every rendered name of the group, for the formats that lay out a grid: the
// others render each name as they print it.
std::vector<std::string> render_names(const Group& g) {
    std::vector<std::string> names;
    names.reserve(g.count);
    for (uint32_t i = 0; i < g.count; i++) names.push_back(render_entry(g.entries[i], g.s));
    return names;
}

void put_blanks(int n) {
    for (; n > 0; n--) putchar(' ');
}

// Prints prefix and rendered name of entry i; returns the number of
// characters printed.
int put_entry(const Group& g, uint32_t i, const std::string& name) {
    char prefix[48];
    int n = format_prefix(prefix, sizeof prefix, g.entries[i], g.s);
    fputs(prefix, stdout);
    fputs(name.c_str(), stdout);
    return n + static_cast<int>(host_text_columns(name, g.s.charset));
}

// The visible width of entry i: prefix plus rendered name.
int entry_width(const Group& g, uint32_t i, const std::string& name) {
    char prefix[48];
    return format_prefix(prefix, sizeof prefix, g.entries[i], g.s) +
           static_cast<int>(host_text_columns(name, g.s.charset));
}

// The widest entry of the group plus the two blanks between columns, and the
// number of columns that fit the line width (at least one).
void grid_measure(const Group& g, const std::vector<std::string>& names, int* cell,
                  uint32_t* columns) {
    int w = 0;
    for (uint32_t i = 0; i < g.count; i++) {
        int n = entry_width(g, i, names[i]);
        if (n > w) w = n;
    }
    *cell = w + 2;
    int c = g.s.width / *cell;
    *columns = c < 1 ? 1 : static_cast<uint32_t>(c);
}

// Month, day and either the time of day or, for a date more than 180 days
// old or more than an hour ahead, the year: 12 characters.
void format_date(char* buf, size_t size, time_t date, time_t now) {
    struct tm tm;
    if (!localtime_r(&date, &tm)) {
        snprintf(buf, size, "%-12s", "?");
        return;
    }
    bool far = now > date + 15552000 || now < date - 3600;
    if (!strftime(buf, size, far ? "%b %e  %Y" : "%b %e %H:%M", &tm))
        snprintf(buf, size, "%-12s", "?");
}

// The four type or creator bytes as stored, with non-printable bytes shown
// as '?' when control characters are hidden, in the host's character set
// and right-aligned in four columns.
std::string format_code(const FourCC& code, const ListSettings& s) {
    char buf[5];
    memcpy(buf, code.bytes.data(), 4);
    buf[4] = '\0';
    if (s.hide_control)
        for (int i = 0; buf[i]; i++)
            if (!is_printable(static_cast<unsigned char>(buf[i])) &&
                !(s.charset.converts() && static_cast<unsigned char>(buf[i]) >= 0x80))
                buf[i] = '?';
    std::string shown = host_display(buf, s.charset);
    size_t columns = host_text_columns(shown, s.charset);
    return columns < 4 ? std::string(4 - columns, ' ') + shown : shown;
}

void print_long(const Group& g) {
    time_t now = time(nullptr);
    for (uint32_t i = 0; i < g.count; i++) {
        const ShownEntry& d = g.entries[i].ent;
        std::string name = render_entry(g.entries[i], g.s);
        char date[32];
        format_date(date, sizeof date, g.s.use_crdate ? d.created : d.modified, now);
        char prefix[48];
        format_prefix(prefix, sizeof prefix, g.entries[i], g.s);
        fputs(prefix, stdout);
        char invisible = (d.finder_flags & 0x4000) ? 'i' : ' ';
        if (d.is_folder()) {
            printf("d%c %9u item%c               %s %s\n", invisible, unsigned{d.valence},
                   d.valence == 1 ? ' ' : 's', date, name.c_str());
        } else {
            std::string type = format_code(d.type, g.s);
            std::string creator = format_code(d.creator, g.s);
            printf("%c%c %s/%s %9lu %9lu %s %s\n", d.locked ? 'F' : 'f', invisible, type.c_str(),
                   creator.c_str(), static_cast<unsigned long>(d.resource_size),
                   static_cast<unsigned long>(d.data_size), date, name.c_str());
        }
    }
}

void print_single(const Group& g) {
    for (uint32_t i = 0; i < g.count; i++) {
        put_entry(g, i, render_entry(g.entries[i], g.s));
        putchar('\n');
    }
}

void print_columns(const Group& g) {
    if (g.count == 0) return;
    std::vector<std::string> names = render_names(g);
    int cell;
    uint32_t columns;
    grid_measure(g, names, &cell, &columns);
    uint32_t rows = (g.count + columns - 1) / columns;
    for (uint32_t r = 0; r < rows; r++) {
        for (uint32_t i = r; i < g.count; i += rows) {
            int n = put_entry(g, i, names[i]);
            if (i + rows < g.count) put_blanks(cell - n);
        }
        putchar('\n');
    }
}

void print_across(const Group& g) {
    if (g.count == 0) return;
    std::vector<std::string> names = render_names(g);
    int cell;
    uint32_t columns;
    grid_measure(g, names, &cell, &columns);
    int last = 0;
    for (uint32_t i = 0; i < g.count; i++) {
        if (i > 0) {
            if (i % columns == 0)
                putchar('\n');
            else
                put_blanks(cell - last);
        }
        last = put_entry(g, i, names[i]);
    }
    putchar('\n');
}

void print_commas(const Group& g) {
    int counter = 0;
    for (uint32_t i = 0; i < g.count; i++) {
        bool last = i + 1 == g.count;
        std::string name = render_entry(g.entries[i], g.s);
        int w = entry_width(g, i, name) + (last ? 0 : 2);
        if (counter != 0 && counter + w >= g.s.width) {
            putchar('\n');
            counter = 0;
        }
        put_entry(g, i, name);
        if (!last) fputs(", ", stdout);
        counter += w;
    }
    if (counter != 0) putchar('\n');
}

using FormatRoutine = void (*)(const Group&);

// Indexed by ListFormat.
constexpr FormatRoutine format_routines[] = {
    print_long, print_single, print_columns, print_across, print_commas,
};

}  // namespace

void render_text(std::string& out, std::string_view text, const ListSettings& s) {
    if (s.charset.converts()) {
        render_characters(out, text, s, s.charset);
        return;
    }
    if (!s.escape && !s.quote && !s.hide_control && text.find('\0') == std::string_view::npos) {
        out += text;
        return;
    }
    for (char c : text) render_byte(out, static_cast<unsigned char>(c), s);
}

ShownEntry::ShownEntry(const Entry& e)
    : name(e.name),
      kind(e.kind),
      locked(e.locked),
      id(e.id),
      created(e.created),
      modified(e.modified),
      finder_flags(e.finder_flags),
      valence(e.valence),
      data_size(e.data_size),
      resource_size(e.resource_size),
      type(e.type),
      creator(e.creator) {}

void print_group(const std::vector<ListEntry>& group, const ListSettings& s) {
    Group g{group.data(), static_cast<uint32_t>(group.size()), s};
    format_routines[s.format](g);
}

}  // namespace quivane
