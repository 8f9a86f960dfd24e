// DynArray, StringList and DynString. All three use malloc, realloc and
// free; a failed allocation leaves the container exactly as it was. Sizes
// are checked against overflow before they are computed.
#include "cli/containers.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t DYNARRAY_INITIAL_ELEMENTS = 8;
// Size in bytes for the whole block, pointer table and text together, not a number of strings.
constexpr uint32_t STRLIST_INITIAL_SIZE = 100;

}  // namespace

DynArray* dynarray_new(uint32_t element_size) {
    // Rejecting larger elements keeps the initial capacity, eight times element_size, within 32
    // bits. Rejecting 0 protects the division in dynarray_count.
    if (element_size == 0 || element_size > UINT32_MAX / DYNARRAY_INITIAL_ELEMENTS) return nullptr;
    auto* array = static_cast<DynArray*>(malloc(sizeof(DynArray)));
    if (!array) return nullptr;
    array->capacity = DYNARRAY_INITIAL_ELEMENTS * element_size;
    array->data = static_cast<unsigned char*>(malloc(array->capacity));
    if (!array->data) {
        free(array);
        return nullptr;
    }
    array->end = array->data;
    array->element_size = element_size;
    return array;
}

void dynarray_free(DynArray* array) {
    if (!array) return;
    free(array->data);
    free(array);
}

uint32_t dynarray_count(const DynArray* array) {
    return static_cast<uint32_t>(array->end - array->data) / array->element_size;
}

void* dynarray_data(const DynArray* array) {
    return array->data;
}

void* dynarray_append(DynArray* array, const void* element) {
    auto used = static_cast<uint32_t>(array->end - array->data);
    // Equality is enough to detect a full array: capacity starts as a multiple of element_size and
    // only doubles, and end moves by whole elements. With 12-byte elements the ninth append finds
    // 96 bytes used and grows to 192.
    if (used == array->capacity) {
        if (used > UINT32_MAX / 2) return nullptr;
        auto* grown = static_cast<unsigned char*>(realloc(array->data, used * 2));
        if (!grown) return nullptr;
        array->data = grown;
        // realloc may have moved the block, so end is rebuilt from the byte count taken
        // beforehand. Addresses returned by earlier appends are no longer valid.
        array->end = grown + used;
        array->capacity = used * 2;
    }
    unsigned char* slot = array->end;
    memcpy(slot, element, array->element_size);
    array->end += array->element_size;
    return slot;
}

// Only end moves back; the capacity stays for later appends, and nothing is released on behalf of
// the dropped elements.
void dynarray_truncate(DynArray* array, uint32_t n) {
    if (n < dynarray_count(array))
        array->end = array->data + static_cast<size_t>(n) * array->element_size;
}

// qsort promises no order among elements that compare equal. Elements move, so an address from
// dynarray_append may hold a different one afterwards.
void dynarray_sort(DynArray* array, int (*compare)(const void*, const void*)) {
    uint32_t count = dynarray_count(array);
    if (count > 1) qsort(array->data, count, array->element_size, compare);
}

int strlist_init(StringList* list) {
    list->block = static_cast<char**>(malloc(STRLIST_INITIAL_SIZE));
    if (!list->block) return -1;
    list->size = STRLIST_INITIAL_SIZE;
    list->pointers_end = list->block;
    list->strings_start = reinterpret_cast<char*>(list->block) + list->size;
    return 0;
}

namespace {

// Moves the list into a fresh block of new_size bytes, the strings ending at
// its end and every pointer rebased onto them: 0, or -1 (list unchanged).
int strlist_regrow(StringList* list, size_t new_size) {
    auto* fresh = static_cast<char*>(malloc(new_size));
    if (!fresh) return -1;
    char* old_base = reinterpret_cast<char*>(list->block);
    size_t text_bytes = static_cast<size_t>(old_base + list->size - list->strings_start);
    char* strings = fresh + new_size - text_bytes;
    memcpy(strings, list->strings_start, text_bytes);
    auto* table = reinterpret_cast<char**>(fresh);
    size_t count = static_cast<size_t>(list->pointers_end - list->block);
    // Each pointer keeps its distance from the lowest text byte. Growing from 100 to 212 bytes
    // with 8 bytes of text, strings_start goes from offset 92 to 204, and a string at 96 goes to
    // 208. The old block must still exist here, since its table is being read.
    for (size_t i = 0; i < count; i++) table[i] = strings + (list->block[i] - list->strings_start);
    free(list->block);
    list->block = table;
    list->size = static_cast<uint32_t>(new_size);
    list->pointers_end = table + count;
    list->strings_start = strings;
    return 0;
}

}  // namespace

int strlist_add(StringList* list, const char* s) {
    // The terminator is counted, so the copy below brings it along.
    size_t len = strlen(s) + 1;
    if (len > UINT32_MAX / 2) return -1;
    size_t needed = len + sizeof(char*);
    auto gap =
        static_cast<size_t>(list->strings_start - reinterpret_cast<char*>(list->pointers_end));
    // The free space between table and text must hold both the new text and its pointer. With
    // 8-byte pointers, "abc" needs 12 bytes: eight of them leave 4 of the first 100, so the ninth
    // asks for 12 + 200 = 212.
    if (gap < needed) {
        size_t new_size = needed + 2 * static_cast<size_t>(list->size);
        if (new_size > UINT32_MAX) return -1;
        if (strlist_regrow(list, new_size) != 0) return -1;
    }
    list->strings_start -= len;
    memcpy(list->strings_start, s, len);
    *list->pointers_end++ = list->strings_start;
    return 0;
}

uint32_t strlist_count(const StringList* list) {
    return static_cast<uint32_t>(list->pointers_end - list->block);
}

char** strlist_data(const StringList* list) {
    return list->block;
}

// Clearing the fields makes a second call harmless, as free accepts null.
void strlist_free(StringList* list) {
    free(list->block);
    list->block = nullptr;
    list->pointers_end = nullptr;
    list->strings_start = nullptr;
    list->size = 0;
}

void dynstr_init(DynString* s) {
    s->data = s->inline_buffer;
    s->length = 0;
    s->capacity = DYNSTR_INLINE_SIZE;
    s->inline_buffer[0] = 0;
}

int dynstr_append(DynString* s, const char* text, int32_t n) {
    size_t count = n < 0 ? strlen(text) : static_cast<size_t>(n);
    // The new length must fit the signed length field, and its double must fit the 32-bit
    // capacity.
    if (count > static_cast<size_t>(INT32_MAX - s->length) ||
        static_cast<size_t>(s->length) + count > UINT32_MAX / 2)
        return -1;
    auto new_length = static_cast<uint32_t>(s->length + count);
    // Equality also grows, because the terminator needs one byte past the text. In the 50-byte
    // inline buffer a length of 49 fits, while 50 moves to a heap buffer of 100.
    if (s->capacity <= new_length) {
        uint32_t new_capacity = 2 * new_length;
        auto* grown = static_cast<char*>(malloc(new_capacity));
        if (!grown) return -1;
        memcpy(grown, s->data, static_cast<size_t>(s->length));
        // The text is copied before the old buffer goes, since it may lie in it.
        memcpy(grown + s->length, text, count);
        if (s->data != s->inline_buffer) free(s->data);
        s->data = grown;
        s->capacity = new_capacity;
    } else {
        // memmove, because text may overlap the destination when it points into this same buffer.
        memmove(s->data + s->length, text, count);
    }
    s->length = static_cast<int32_t>(new_length);
    s->data[s->length] = 0;
    return 0;
}

char* dynstr_data(DynString* s) {
    return s->data;
}

int32_t dynstr_length(const DynString* s) {
    return s->length;
}

// A negative n, or one not below the length, changes nothing. The buffer is kept at its current
// capacity.
void dynstr_truncate(DynString* s, int32_t n) {
    if (n >= 0 && n < s->length) s->length = n;
}

void dynstr_free(DynString* s) {
    if (s->data != s->inline_buffer) free(s->data);
    // Back on the inline buffer and empty, the record can be appended to or freed again.
    dynstr_init(s);
}
