// Growable containers used by the commands: DynArray (fixed-size elements),
// StringList (strings packed with their pointer table into one heap block)
// and DynString (a string builder with a small inline buffer). Each reports
// an allocation failure by its return value alone and leaves the container
// as it was, still valid and still to be freed by its owner.
#pragma once

#include <cstdint>

// Elements stored by value, contiguously, in the order appended.
// Invariants: data <= end <= data + capacity; (end - data) is a multiple of
// element_size. Always allocated by dynarray_new.
struct DynArray {
    unsigned char* data;
    uint32_t capacity;   // bytes allocated at data
    unsigned char* end;  // one past the last element
    uint32_t element_size;
};

// A new array with room for 8 elements, or null (element_size 0 or no memory).
DynArray* dynarray_new(uint32_t element_size);
void dynarray_free(DynArray* array);
uint32_t dynarray_count(const DynArray* array);
// The first element; valid until the next append.
void* dynarray_data(const DynArray* array);
// Address of the stored copy of *element, or null when growing fails.
void* dynarray_append(DynArray* array, const void* element);
// Keeps the first n elements; nothing when n is not below the count.
void dynarray_truncate(DynArray* array, uint32_t n);
void dynarray_sort(DynArray* array, int (*compare)(const void*, const void*));

// One heap block: the pointer table grows up from its start, the string
// bytes grow down from its end. Invariants: block <= pointers_end <=
// strings_start <= block + size; each stored pointer points at a terminated
// copy inside [strings_start, block + size). The table is not null-terminated.
// Whoever takes the block from strlist_data frees everything with one free.
struct StringList {
    char** block;
    uint32_t size;        // bytes in the block
    char** pointers_end;  // next free pointer slot
    char* strings_start;  // lowest byte of string text; block + size when empty
};

// 0, or -1 when the first 100 bytes cannot be allocated.
int strlist_init(StringList* list);
// Appends a copy of s: 0, or -1 when growing fails (list unchanged).
int strlist_add(StringList* list, const char* s);
uint32_t strlist_count(const StringList* list);
// The block itself: strlist_count pointers, no null terminator.
char** strlist_data(const StringList* list);
void strlist_free(StringList* list);

enum : uint32_t { DYNSTR_INLINE_SIZE = 50 };

// Invariants: capacity > length; data[length] is 0 after init and after
// every append. While data points at inline_buffer the record must not be
// copied or moved.
struct DynString {
    char* data;
    int32_t length;
    uint32_t capacity;
    char inline_buffer[DYNSTR_INLINE_SIZE];
};

void dynstr_init(DynString* s);
// Appends n bytes of text (n < 0: the whole terminated text): 0, or -1 when
// growing fails (string unchanged). text may point into s itself.
int dynstr_append(DynString* s, const char* text, int32_t n);
char* dynstr_data(DynString* s);
int32_t dynstr_length(const DynString* s);
// Lowers the length only; the next append writes the terminator.
void dynstr_truncate(DynString* s, int32_t n);
// Frees a heap buffer; the record itself is the caller's.
void dynstr_free(DynString* s);
