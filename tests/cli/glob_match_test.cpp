// One name against one component pattern.
#include <gtest/gtest.h>

#include "cli/glob.h"

namespace quivane {

namespace {

struct MatchRow {
    const char* name;
    const char* pattern;
    bool expected;
};

const MatchRow kRows[] = {
    // literal characters compare through the Macintosh order: case is ignored
    {"Alpha", "Alpha", true},
    {"Alpha", "ALPHA", true},
    {"Alpha", "Alph", false},
    {"Alph", "Alpha", false},
    {"", "", true},
    {"", "*", true},
    {"", "?", false},
    // ?
    {"beta", "b?ta", true},
    {"beta", "????", true},
    {"beta", "?????", false},
    // *
    {"Alpha", "*", true},
    {"Alpha", "A*", true},
    {"Alpha", "*a", true},
    {"Alpha", "*lp*", true},
    {"Alpha", "*x*", false},
    {"Alpha", "A**a", true},
    {"aaaa", "*a*a*a*a", true},
    {"aaa", "*a*a*a*a", false},
    {"abcabd", "*abd", true},
    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*a*a*a*a*c", false},
    // sets and ranges, in either order
    {"Alpha", "[a-c]*", true},
    {"beta", "[c-a]*", true},
    {"Dir1", "[a-c]*", false},
    {"x", "[xyz]", true},
    {"y", "[XYZ]", true},
    {"w", "[xyz]", false},
    {"m", "[a-dk-n]", true},
    {"]", "[]x]", false},  // "[]" is an empty set: nothing matches
    {"x", "[]x]", false},
    {"!", "[!a]", true},  // '!' has no special meaning
    {"b", "[!a]", false},
    {"b", "[a-", false},  // '-' before the end of the pattern
    {"a", "[ab", true},   // an unclosed set ends with the pattern
    {"ab", "[ab", false},
    {"ab", "[ab]b", true},
    // backslash escapes
    {"x*", "x\\*", true},
    {"xy", "x\\*", false},
    {"x", "x\\", false},  // a final backslash matches nothing
    {"a?", "a\\?", true},
    {"ab", "a\\?", false},
};

TEST(GlobMatch, Table) {
    for (const auto& row : kRows) {
        EXPECT_EQ(glob_match(row.name, row.pattern), row.expected)
            << "name \"" << row.name << "\" pattern \"" << row.pattern << "\"";
    }
}

}  // namespace

}  // namespace quivane
