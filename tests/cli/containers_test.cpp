/*
 * Exercises three growable containers down to their memory layout: an array of fixed-size
 * elements, a string list that keeps pointers and text in one block, and a string that starts in
 * an inline buffer. The tests fill each to its limit, go past it and check that contents and
 * pointers fit the new storage. Growing may move that storage, so a data pointer taken before an
 * append must be fetched again after it.
 */
#include "cli/containers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Sixty {
    unsigned char bytes[60];
};

int compare_ints(const void* a, const void* b) {
    int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
    // Gives 1, 0 or -1 without subtracting the values, which could overflow: 5 and 3 give 1 - 0 =
    // 1.
    return (x > y) - (x < y);
}

std::vector<std::string> strings_of(const StringList& list) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < strlist_count(&list); i++) out.emplace_back(strlist_data(&list)[i]);
    return out;
}

}  // namespace

TEST(DynArray, HoldsEightThenDoublesAndReturnsTheNewCopy) {
    DynArray* a = dynarray_new(sizeof(Sixty));
    ASSERT_NE(a, nullptr);
    // Capacity counts bytes, not elements: 8 * 60 = 480.
    EXPECT_EQ(a->capacity, 480u);
    Sixty e{};
    for (int i = 0; i < 8; i++) {
        e.bytes[0] = static_cast<unsigned char>(i);
        void* stored = dynarray_append(a, &e);
        EXPECT_EQ(stored, a->data + i * 60);
    }
    EXPECT_EQ(a->capacity, 480u);
    e.bytes[0] = 8;
    void* ninth = dynarray_append(a, &e);
    EXPECT_EQ(a->capacity, 960u);
    // The ninth append has to grow the block first, so the result must be an address in the new
    // one, at byte 480.
    EXPECT_EQ(ninth, a->data + 8 * 60);
    EXPECT_EQ(dynarray_count(a), 9u);
    for (int i = 0; i < 9; i++) EXPECT_EQ(static_cast<Sixty*>(dynarray_data(a))[i].bytes[0], i);
    dynarray_free(a);
}

TEST(DynArray, TruncateOnlyShrinksAndSortOrders) {
    DynArray* a = dynarray_new(sizeof(int));
    ASSERT_NE(a, nullptr);
    for (int v : {5, 3, 9, 1, 7}) ASSERT_NE(dynarray_append(a, &v), nullptr);
    // Neither the present count nor a larger one changes anything.
    dynarray_truncate(a, 5);
    dynarray_truncate(a, 50);
    EXPECT_EQ(dynarray_count(a), 5u);
    dynarray_sort(a, compare_ints);
    const int* d = static_cast<const int*>(dynarray_data(a));
    EXPECT_EQ(std::vector<int>(d, d + 5), (std::vector<int>{1, 3, 5, 7, 9}));
    dynarray_truncate(a, 2);
    EXPECT_EQ(dynarray_count(a), 2u);
    dynarray_free(a);
}

TEST(DynArray, RefusesElementsOfSizeZero) {
    EXPECT_EQ(dynarray_new(0), nullptr);
}

TEST(StringList, StringsPackDownwardFromTheBlockEnd) {
    StringList list;
    ASSERT_EQ(strlist_init(&list), 0);
    for (const char* s : {"a", "bb", "ccc"}) ASSERT_EQ(strlist_add(&list, s), 0);
    EXPECT_EQ(strings_of(list), (std::vector<std::string>{"a", "bb", "ccc"}));
    char* end = reinterpret_cast<char*>(list.block) + list.size;
    // The first string sits last in the block: "a" and its terminator take the final two bytes.
    EXPECT_EQ(strlist_data(&list)[0], end - 2);
    EXPECT_EQ(memcmp(end - 2, "a", 2), 0);
    strlist_free(&list);
}

TEST(StringList, FillsExactlyThenGrowsAndRebasesPointers) {
    // Four entries of 25 bytes (text, terminator and pointer) fill 100 bytes.
    const size_t text_len = 24 - sizeof(char*);
    StringList list;
    ASSERT_EQ(strlist_init(&list), 0);
    std::vector<std::string> added;
    for (char c : {'p', 'q', 'r', 's'}) {
        added.emplace_back(text_len, c);
        ASSERT_EQ(strlist_add(&list, added.back().c_str()), 0);
    }
    // With 8-byte pointers the text is 16 characters, and 16 + 1 + 8 = 25 bytes an entry. At 100
    // the pointer table and the strings meet with no gap.
    EXPECT_EQ(list.size, 100u);
    EXPECT_EQ(reinterpret_cast<char*>(list.pointers_end), list.strings_start);
    added.emplace_back(text_len, 't');
    ASSERT_EQ(strlist_add(&list, added.back().c_str()), 0);
    EXPECT_EQ(list.size, 225u);
    EXPECT_EQ(strings_of(list), added);
    // The caller may take the block over and release all with one free.
    char** taken = strlist_data(&list);
    free(taken);
}

TEST(StringList, ManyLongStringsSurviveRepeatedGrowth) {
    StringList list;
    ASSERT_EQ(strlist_init(&list), 0);
    std::vector<std::string> added;
    for (int i = 0; i < 500; i++) {
        // Lengths vary from 1 to 39 characters, so the block runs full at uneven points.
        added.push_back(std::string(static_cast<size_t>(i % 37), 'x') + std::to_string(i));
        ASSERT_EQ(strlist_add(&list, added.back().c_str()), 0);
    }
    EXPECT_EQ(strings_of(list), added);
    strlist_free(&list);
}

TEST(DynString, StaysInlineUpTo49ThenMovesToTheHeap) {
    DynString s;
    dynstr_init(&s);
    // 49 characters and the terminator take 50 bytes; one more character forces the move. A length
    // of -1 means the whole C string.
    std::string text(49, 'a');
    ASSERT_EQ(dynstr_append(&s, text.c_str(), -1), 0);
    EXPECT_EQ(dynstr_data(&s), s.inline_buffer);
    ASSERT_EQ(dynstr_append(&s, "b", 1), 0);
    EXPECT_NE(dynstr_data(&s), s.inline_buffer);
    EXPECT_EQ(s.capacity, 100u);
    EXPECT_EQ(std::string(dynstr_data(&s)), text + "b");
    EXPECT_EQ(dynstr_length(&s), 50);
    dynstr_free(&s);
}

TEST(DynString, TruncateThenZeroAppendTerminates) {
    DynString s;
    dynstr_init(&s);
    ASSERT_EQ(dynstr_append(&s, "Disk:Letters:1997", -1), 0);
    // Beyond the length of 17, so nothing changes.
    dynstr_truncate(&s, 99);
    EXPECT_EQ(dynstr_length(&s), 17);
    dynstr_truncate(&s, 4);
    ASSERT_EQ(dynstr_append(&s, "", 0), 0);
    EXPECT_STREQ(dynstr_data(&s), "Disk");
    ASSERT_EQ(dynstr_append(&s, ":Xyzzy", 2), 0);
    EXPECT_STREQ(dynstr_data(&s), "Disk:X");
    dynstr_free(&s);
}

TEST(DynString, AppendsFromItsOwnTextWhileGrowing) {
    DynString s;
    dynstr_init(&s);
    std::string expect(40, 'k');
    ASSERT_EQ(dynstr_append(&s, expect.c_str(), -1), 0);
    // The source is the string's own buffer, which growth can replace during the call. The length
    // doubles from 40 to 640 in four rounds.
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(dynstr_append(&s, dynstr_data(&s), dynstr_length(&s)), 0);
        expect += expect;
    }
    EXPECT_EQ(std::string(dynstr_data(&s)), expect);
    dynstr_free(&s);
}
