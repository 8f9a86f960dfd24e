// Reading the chunk tables out of a UDIF image's XML property list with
// expat. The part used:
//   <plist><dict>
//     <key>resource-fork</key><dict>
//       <key>blkx</key><array>
//         <dict> ... <key>Data</key><data>base64 chunk table</data> ... </dict>
//         ...
#include "hfs/io/udif_plist.h"

#if QUIVANE_HAVE_UDIF
#include <expat.h>
#endif

#include <cerrno>
#include <cstdint>

namespace quivane {

#if QUIVANE_HAVE_UDIF
namespace {

struct Frame {
    std::string name;
    std::string last_key;  // of a dict: the key read last
    bool blkx = false;     // an array under the key "blkx"
};

struct Reader {
    std::vector<Frame> stack;
    std::string text;  // of the key or data element being read
    bool collecting = false;
    bool bad_data = false;
    std::vector<std::string>* tables;
};

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes base64 text, white space ignored: true, or false.
bool base64_decode(const std::string& text, std::string* out) {
    uint32_t bits = 0;
    int count = 0;
    bool ended = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '=') {
            ended = true;
            continue;
        }
        int v = base64_value(c);
        if (v < 0 || ended) return false;
        bits = bits << 6 | static_cast<uint32_t>(v);
        if (++count == 4) {
            out->push_back(static_cast<char>(bits >> 16));
            out->push_back(static_cast<char>(bits >> 8));
            out->push_back(static_cast<char>(bits));
            bits = 0;
            count = 0;
        }
    }
    if (count == 1) return false;
    if (count >= 2) out->push_back(static_cast<char>(bits >> (count == 2 ? 4 : 10)));
    if (count == 3) out->push_back(static_cast<char>(bits >> 2));
    return true;
}

// Whether the element about to start is the Data of a blkx entry.
bool at_table(const Reader& r) {
    size_t n = r.stack.size();
    return n >= 2 && r.stack[n - 1].name == "dict" && r.stack[n - 1].last_key == "Data" &&
           r.stack[n - 2].blkx;
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
    auto* r = static_cast<Reader*>(data);
    Frame f;
    f.name = name;
    if (f.name == "array" && !r->stack.empty())
        f.blkx = r->stack.back().name == "dict" && r->stack.back().last_key == "blkx";
    r->collecting = f.name == "key" || (f.name == "data" && at_table(*r));
    r->text.clear();
    r->stack.push_back(f);
}

void XMLCALL on_end(void* data, const XML_Char*) {
    auto* r = static_cast<Reader*>(data);
    Frame f = r->stack.back();
    r->stack.pop_back();
    if (r->collecting && f.name == "key" && !r->stack.empty()) r->stack.back().last_key = r->text;
    if (r->collecting && f.name == "data") {
        std::string blob;
        if (base64_decode(r->text, &blob))
            r->tables->push_back(std::move(blob));
        else
            r->bad_data = true;
    }
    r->collecting = false;
    r->text.clear();
}

void XMLCALL on_text(void* data, const XML_Char* s, int len) {
    auto* r = static_cast<Reader*>(data);
    if (r->collecting) r->text.append(s, static_cast<size_t>(len));
}

}  // namespace

Status udif_chunk_tables(const std::string& xml, std::vector<std::string>* tables) {
    XML_Parser p = XML_ParserCreate(nullptr);
    if (!p) return Status::failure(nullptr, ENOMEM);
    Reader r;
    r.tables = tables;
    XML_SetUserData(p, &r);
    XML_SetElementHandler(p, on_start, on_end);
    XML_SetCharacterDataHandler(p, on_text);
    bool parsed = XML_Parse(p, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(p);
    if (!parsed) return Status::damage("damaged UDIF property list: not well-formed XML");
    if (r.bad_data)
        return Status::damage("damaged UDIF property list: a chunk table is not valid base64");
    if (tables->empty()) return Status::damage("UDIF property list has no chunk tables");
    return {};
}
#else
// Without expat no UDIF image is attached, so no property list is read.
Status udif_chunk_tables(const std::string&, std::vector<std::string>*) {
    return Status::failure("UDIF property lists cannot be read by this build (built without expat)",
                           ENOTSUP);
}
#endif

}  // namespace quivane
