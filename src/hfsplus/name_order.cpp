// Case folding as Apple's comparison of HFS Plus names does it: the upper
// case letters of the Latin, Greek, Cyrillic, Armenian and Georgian blocks,
// Roman numerals, circled and full-width Latin letters fold to lower case,
// each as the Unicode character data maps it, precomposed letters aside
// (names are stored decomposed, so they never meet one). Units the order
// ignores fold to 0; U+0000 to 0xFFFF.
#include "hfsplus/name_order.h"

#include <array>

namespace quivane {

namespace {

// count code points from first, every step-th, each folding to itself +
// delta.
struct FoldRun {
    uint16_t first;
    uint16_t count;
    int16_t delta;
    uint16_t step;
};

constexpr FoldRun FOLD_RUNS[] = {
    {0x0041, 26, 32, 1}, {0x00C6, 1, 32, 1},  {0x00D0, 1, 32, 1},    {0x00D8, 1, 32, 1},
    {0x00DE, 1, 32, 1},  {0x0110, 1, 1, 1},   {0x0126, 1, 1, 1},     {0x0132, 1, 1, 1},
    {0x013F, 2, 1, 2},   {0x014A, 1, 1, 1},   {0x0152, 1, 1, 1},     {0x0166, 1, 1, 1},
    {0x0181, 1, 210, 1}, {0x0182, 2, 1, 2},   {0x0186, 1, 206, 1},   {0x0187, 1, 1, 1},
    {0x0189, 2, 205, 1}, {0x018B, 1, 1, 1},   {0x018E, 1, 79, 1},    {0x018F, 1, 202, 1},
    {0x0190, 1, 203, 1}, {0x0191, 1, 1, 1},   {0x0193, 1, 205, 1},   {0x0194, 1, 207, 1},
    {0x0196, 1, 211, 1}, {0x0197, 1, 209, 1}, {0x0198, 1, 1, 1},     {0x019C, 1, 211, 1},
    {0x019D, 1, 213, 1}, {0x019F, 1, 214, 1}, {0x01A2, 2, 1, 2},     {0x01A6, 1, 218, 1},
    {0x01A7, 1, 1, 1},   {0x01A9, 1, 218, 1}, {0x01AC, 1, 1, 1},     {0x01AE, 1, 218, 1},
    {0x01B1, 2, 217, 1}, {0x01B3, 2, 1, 2},   {0x01B7, 1, 219, 1},   {0x01B8, 1, 1, 1},
    {0x01BC, 1, 1, 1},   {0x01C4, 1, 2, 1},   {0x01C5, 1, 1, 1},     {0x01C7, 1, 2, 1},
    {0x01C8, 1, 1, 1},   {0x01CA, 1, 2, 1},   {0x01CB, 1, 1, 1},     {0x01E4, 1, 1, 1},
    {0x01F1, 1, 2, 1},   {0x01F2, 1, 1, 1},   {0x0391, 17, 32, 1},   {0x03A3, 7, 32, 1},
    {0x03DA, 11, 1, 2},  {0x0402, 2, 80, 2},  {0x0405, 2, 80, 1},    {0x0408, 4, 80, 1},
    {0x040F, 1, 80, 1},  {0x0410, 9, 32, 1},  {0x041A, 22, 32, 1},   {0x0460, 11, 1, 2},
    {0x0478, 5, 1, 2},   {0x0490, 24, 1, 2},  {0x04C3, 1, 1, 1},     {0x04C7, 1, 1, 1},
    {0x04CB, 1, 1, 1},   {0x04D4, 1, 1, 1},   {0x04D8, 1, 1, 1},     {0x04E0, 1, 1, 1},
    {0x04E8, 1, 1, 1},   {0x0531, 38, 48, 1}, {0x10A0, 38, 7264, 1}, {0x2160, 16, 16, 1},
    {0x24B6, 26, 26, 1}, {0xFF21, 26, 32, 1},
};

// Units the order skips: joiners, direction marks and embeddings, the
// deprecated format characters and the byte order mark.
struct IgnoredRun {
    uint16_t first;
    uint16_t last;
};

constexpr IgnoredRun IGNORED[] = {
    {0x200C, 0x200F}, {0x202A, 0x202E}, {0x206A, 0x206F}, {0xFEFF, 0xFEFF}};

using FoldTable = std::array<uint16_t, 65536>;

FoldTable make_fold_table() {
    FoldTable t;
    for (unsigned c = 0; c < t.size(); c++) t[c] = static_cast<uint16_t>(c);
    for (const FoldRun& r : FOLD_RUNS) {
        for (unsigned i = 0; i < r.count; i++) {
            unsigned c = r.first + i * r.step;
            t[c] = static_cast<uint16_t>(static_cast<int>(c) + r.delta);
        }
    }
    for (const IgnoredRun& r : IGNORED)
        for (unsigned c = r.first; c <= r.last; c++) t[c] = 0;
    t[0] = 0xFFFF;
    return t;
}

const FoldTable& fold_table() {
    static const FoldTable table = make_fold_table();
    return table;
}

uint16_t unit_at(const unsigned char* p, size_t i) {
    return static_cast<uint16_t>(p[2 * i] << 8 | p[2 * i + 1]);
}

// The next unit the order does not ignore from *i on, folded, *i moved
// past it; 0 at the end.
uint16_t next_folded(const FoldTable& t, const unsigned char* p, size_t n, size_t* i) {
    while (*i < n) {
        uint16_t c = t[unit_at(p, (*i)++)];
        if (c != 0) return c;
    }
    return 0;
}

}  // namespace

uint16_t folded_unit(uint16_t c) {
    return fold_table()[c];
}

int compare_folded(const unsigned char* a, size_t na, const unsigned char* b, size_t nb) {
    const FoldTable& t = fold_table();
    size_t i = 0, j = 0;
    for (;;) {
        uint16_t ca = next_folded(t, a, na, &i);
        uint16_t cb = next_folded(t, b, nb, &j);
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
    }
}

int compare_binary(const unsigned char* a, size_t na, const unsigned char* b, size_t nb) {
    size_t n = na < nb ? na : nb;
    for (size_t i = 0; i < n; i++) {
        uint16_t ca = unit_at(a, i), cb = unit_at(b, i);
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return na == nb ? 0 : na < nb ? -1 : 1;
}

}  // namespace quivane
