// The five listing formats, the id and size prefixes, the long format's
// dates, and the rendering of names: end to end through qls.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "listing_test_support.h"

namespace quivane {

namespace {

using listing_test::Edit;
using listing_test::Image;
using listing_test::OLD_DATE;

using Args = std::vector<std::string>;
using Env = std::vector<std::pair<std::string, std::string>>;

// Five files of nine characters; ids 16 to 20, sizes 0, 1, 1024, 1025 and
// 1000 + 1000 bytes (0, 1, 1, 2 and 2 kilobytes).
class ListingGrid : public ::testing::Test {
   protected:
    void SetUp() override {
        // The Edit unmounts the image when SetUp returns, so the files are on the volume before a
        // test starts qls on it.
        Edit e(img);
        e.file("name00001").file("name00002", 1).file("name00003", 1024);
        e.file("name00004", 1025).file("name00005", 1000, 1000);
    }
    Image img;
};

struct FormatRow {
    Args args;
    Env env;
    std::string out;
};

// A column takes W + 2 = 11 characters, W being the widest entry, so the column count is the width
// divided by 11, rounded down, but at least one. -C fills down: with 2 columns, 5 entries need 3
// rows, so name00004 heads the second column. -x fills across. -w wins over COLUMNS, and a COLUMNS
// of 0 or -50 gives a single column.
TEST_F(ListingGrid, LayoutFollowsFormatAndWidth) {
    const std::string n1 = "name00001", n2 = "name00002", n3 = "name00003", n4 = "name00004",
                      n5 = "name00005";
    // -m starts a new line when the text so far plus the next entry and its separator reaches the
    // width. The last entry has no comma to count: after name00003 and name00004 (22 characters)
    // it ends at 31, which fits a width of 32 but not 30.
    const std::vector<FormatRow> rows = {
        {{"-1"}, {}, n1 + "\n" + n2 + "\n" + n3 + "\n" + n4 + "\n" + n5 + "\n"},
        // W + 2 = 11: width 20 fits one column, 22 two.
        {{"-C", "-w", "20"}, {}, n1 + "\n" + n2 + "\n" + n3 + "\n" + n4 + "\n" + n5 + "\n"},
        {{"-C", "-w", "22"}, {}, n1 + "  " + n4 + "\n" + n2 + "  " + n5 + "\n" + n3 + "\n"},
        {{"-Cw22"}, {}, n1 + "  " + n4 + "\n" + n2 + "  " + n5 + "\n" + n3 + "\n"},
        {{"-C"}, {{"COLUMNS", "33"}}, n1 + "  " + n3 + "  " + n5 + "\n" + n2 + "  " + n4 + "\n"},
        {{"-C", "-w", "33"},
         {{"COLUMNS", "22"}},
         n1 + "  " + n3 + "  " + n5 + "\n" + n2 + "  " + n4 + "\n"},
        {{"-C"}, {{"COLUMNS", "0"}}, n1 + "\n" + n2 + "\n" + n3 + "\n" + n4 + "\n" + n5 + "\n"},
        {{"-C"}, {{"COLUMNS", "-50"}}, n1 + "\n" + n2 + "\n" + n3 + "\n" + n4 + "\n" + n5 + "\n"},
        {{"-x", "-w", "22"}, {}, n1 + "  " + n2 + "\n" + n3 + "  " + n4 + "\n" + n5 + "\n"},
        {{"-x", "-w", "33"}, {}, n1 + "  " + n2 + "  " + n3 + "\n" + n4 + "  " + n5 + "\n"},
        {{"-x", "-w", "1"}, {}, n1 + "\n" + n2 + "\n" + n3 + "\n" + n4 + "\n" + n5 + "\n"},
        {{"-m"}, {}, n1 + ", " + n2 + ", " + n3 + ", " + n4 + ", " + n5 + "\n"},
        // 11 + 11 + 11 reaches 30: the third entry starts a new line.
        {{"-m", "-w", "30"}, {}, n1 + ", " + n2 + ", \n" + n3 + ", " + n4 + ", \n" + n5 + "\n"},
        {{"-m"}, {{"COLUMNS", "32"}}, n1 + ", " + n2 + ", \n" + n3 + ", " + n4 + ", " + n5 + "\n"},
        // The first entry never starts a new line, however narrow.
        {{"-m", "-w", "5"}, {}, n1 + ", \n" + n2 + ", \n" + n3 + ", \n" + n4 + ", \n" + n5 + "\n"},
        // Later format options override earlier ones.
        {{"-l", "-m", "-x", "-1"}, {}, n1 + "\n" + n2 + "\n" + n3 + "\n" + n4 + "\n" + n5 + "\n"},
    };
    for (const auto& row : rows) {
        auto r = img.ls(row.args, row.env);
        // The environment belongs in the label because some rows have the same arguments and
        // differ only in COLUMNS.
        std::string label =
            ::testing::PrintToString(row.args) + " " + ::testing::PrintToString(row.env);
        EXPECT_EQ(r.status, 0) << label << r.err;
        EXPECT_EQ(r.out, row.out) << label;
        EXPECT_EQ(r.err, "") << label;
    }
}

// The id is right-aligned in 7 characters and the size in 4, each followed by a space, which makes
// 13 characters in front of the name. Sizes are in kilobytes, rounded up, so 1025 bytes show as 2.
TEST_F(ListingGrid, IdAndSizePrefixesInEveryFormat) {
    const std::string p1 = "     16    0 name00001", p2 = "     17    1 name00002",
                      p3 = "     18    1 name00003", p4 = "     19    2 name00004",
                      p5 = "     20    2 name00005";
    // The prefixes count in the line breaks of -m too: an entry takes 22 + 2 = 24 characters, two
    // make 48, and a third would pass 60.
    const std::vector<FormatRow> rows = {
        {{"-i", "-1"},
         {},
         "     16 name00001\n     17 name00002\n     18 name00003\n"
         "     19 name00004\n     20 name00005\n"},
        {{"-s", "-1"},
         {},
         "   0 name00001\n   1 name00002\n   1 name00003\n"
         "   2 name00004\n   2 name00005\n"},
        {{"-is1"}, {}, p1 + "\n" + p2 + "\n" + p3 + "\n" + p4 + "\n" + p5 + "\n"},
        // W = 13 + 9 = 22, cell 24: width 47 fits one column, 48 two.
        {{"-i", "-s", "-C", "-w", "47"},
         {},
         p1 + "\n" + p2 + "\n" + p3 + "\n" + p4 + "\n" + p5 + "\n"},
        {{"-i", "-s", "-C", "-w", "48"},
         {},
         p1 + "  " + p4 + "\n" + p2 + "  " + p5 + "\n" + p3 + "\n"},
        {{"-i", "-s", "-x", "-w", "48"},
         {},
         p1 + "  " + p2 + "\n" + p3 + "  " + p4 + "\n" + p5 + "\n"},
        {{"-i", "-s", "-m", "-w", "60"},
         {},
         p1 + ", " + p2 + ", \n" + p3 + ", " + p4 + ", \n" + p5 + "\n"},
        // -f turns the size prefix off again.
        {{"-s", "-f", "-1"}, {}, "name00001\nname00002\nname00003\nname00004\nname00005\n"},
    };
    for (const auto& row : rows) {
        auto r = img.ls(row.args, row.env);
        EXPECT_EQ(r.status, 0) << ::testing::PrintToString(row.args) << r.err;
        EXPECT_EQ(r.out, row.out) << ::testing::PrintToString(row.args);
    }
}

// Sorting by size, largest first, keeps the read order among equal sizes,
// forwards and reversed; the sizes make the order a permutation with a
// long cycle, a fixed place and ties.
TEST(ListingFormats, SizeOrderIsStableBothWays) {
    Image img;
    {
        Edit e(img);
        e.file("a", 3).file("b", 1).file("c", 3).file("d", 0).file("e", 5).file("f", 1);
    }
    // With -r the size groups change places, but a still precedes c and b still precedes f, so the
    // result is not the first list read backwards. Names have no ties, so -r alone is a plain
    // reversal.
    const std::vector<std::pair<Args, std::string>> rows = {
        {{"-1", "-S"}, "e\na\nc\nb\nf\nd\n"},
        {{"-1", "-S", "-r"}, "d\nb\nf\na\nc\ne\n"},
        {{"-1", "-r"}, "f\ne\nd\nc\nb\na\n"},
    };
    for (const auto& [args, out] : rows) {
        auto r = img.ls(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, out) << ::testing::PrintToString(args);
    }
}

TEST(ListingFormats, EmptyDirectoryPrintsNothingInAnyFormat) {
    Image img;
    // The temporary Edit lives until the end of this statement, so the image is unmounted again
    // before the first listing.
    Edit(img).dir("Empty");
    for (const char* f : {"-1", "-C", "-x", "-m", "-l"}) {
        auto r = img.ls({f, "Empty"});
        EXPECT_EQ(r.status, 0) << f;
        EXPECT_EQ(r.out, "") << f;
    }
}

// The long format's fields, with the year shown for an old date.
TEST(ListingFormats, LongFormatFields) {
    Image img;
    {
        Edit e(img);
        // Ids are handed out in creation order from 16, so None gets 21 and app 22, which the -i
        // listing below expects.
        e.dir("One").file(":One:x").dir("Two").file(":Two:a").file(":Two:b").dir("None");
        e.file("app", 3000, 70000, "APPL", "KAHL")
            .file("lock", 5, 0)
            .file("hidden", 0, 0, "a\1bc", "ttxt");
        // The creation date is 0 and the modification date OLD_DATE, so the 1992 expected below
        // shows that the long format prints the modification date by default.
        for (const char* p : {"One", "Two", "None", "app", "lock", "hidden"})
            e.dates(p, 0, OLD_DATE);
        e.locked("lock").invisible("hidden");
    }
    const std::string gap(15, ' ');
    const std::string date = "Mar  7  1992";
    // The mode letter is f for a file, F for a locked one and d for a directory, with an i after
    // it when invisible. The resource fork's size stands before the data fork's. A directory has
    // an item count instead: its 18 characters plus the gap of 15 match the 33 of a file row, so
    // the dates line up, and "1 item" gets an extra space for the same reason.
    const std::string expected = "f  APPL/KAHL     70000      3000 " + date +
                                 " app\n"
                                 "fi a\1bc/ttxt         0         0 " +
                                 date +
                                 " hidden\n"
                                 "F  TEXT/ttxt         0         5 " +
                                 date +
                                 " lock\n"
                                 "d          0 items" +
                                 gap + date +
                                 " None\n"
                                 "d          1 item " +
                                 gap + date +
                                 " One\n"
                                 "d          2 items" +
                                 gap + date + " Two\n";
    auto r = img.ls({"-l", "-a"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    // Control bytes of the type are hidden like those of names.
    r = img.ls({"-l", "-q", "hidden"});
    EXPECT_EQ(r.out, "fi a?bc/ttxt         0         0 " + date + " hidden\n");
    // Prefixes come before the mode letters.
    r = img.ls({"-l", "-i", "-s", "-d", "app", "None"});
    // app has 3000 + 70000 = 73000 bytes, 72 kilobytes rounded up, while a directory counts as 0.
    // With -d None is shown as an entry, not opened.
    EXPECT_EQ(r.out, "     22   72 f  APPL/KAHL     70000      3000 " + date +
                         " app\n"
                         "     21    0 d          0 items" +
                         gap + date + " None\n");
}

// Both forms are 12 characters wide: the year has an extra space before it, and %e pads a
// one-digit day. UTC matches the TZ that qls is run with.
std::string shown_date(time_t t, bool year) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, year ? "%b %e  %Y" : "%b %e %H:%M", &tm);
    return buf;
}

TEST(ListingFormats, LongFormatShowsYearForOldAndFutureDates) {
    Image img;
    const time_t now = time(nullptr);
    struct Row {
        const char* name;
        time_t date;
        bool year;
    };
    // The limits lie between 179 and 181 days back and between 30 minutes and 2 hours ahead; the
    // rows keep clear of them so that the time passing before qls runs does not change a form. The
    // names start with a to f, which makes name order the order of the rows.
    const std::vector<Row> rows = {
        {"a10minutes", now - 600, false},      {"b179days", now - 179 * 86400, false},
        {"c181days", now - 181 * 86400, true}, {"d200days", now - 200 * 86400, true},
        {"e30minahead", now + 1800, false},    {"f2hoursahead", now + 7200, true},
    };
    {
        Edit e(img);
        for (const auto& row : rows) e.file(row.name).dates(row.name, OLD_DATE, row.date);
    }
    std::string expected;
    for (const auto& row : rows)
        expected += "f  TEXT/ttxt         0         0 " + shown_date(row.date, row.year) + " " +
                    row.name + "\n";
    auto r = img.ls({"-l"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    // -c shows the creation dates instead, even when -S then sorts by size.
    r = img.ls({"-l", "-c", "-S", "a10minutes"});
    EXPECT_EQ(r.out, "f  TEXT/ttxt         0         0 Mar  7  1992 a10minutes\n");
}

struct NameRow {
    const char* name;
    Args args;
    std::string out;
};

TEST(ListingFormats, NameRendering) {
    // On a pipe names are raw by default. -b writes escapes, in octal where there is no short form
    // (0xA5 is \245), and also escapes the space, backslash and double quote. -q puts one question
    // mark for each control or high byte and leaves those three alone. -Q adds quotes and escapes
    // like -b, but a later -q or -N still changes the style inside the quotes.
    const std::vector<NameRow> rows = {
        {"a b\\c", {}, "a b\\c"},
        {"a b\\c", {"-b"}, "a\\ b\\\\c"},
        {"a b\\c", {"-Q"}, "\"a\\ b\\\\c\""},
        {"a b\\c", {"-Q", "-N"}, "\"a b\\c\""},
        {"a b\\c", {"-b", "-q"}, "a b\\c"},
        {"q\"x", {"-b"}, "q\\\"x"},
        {"q\"x", {"-q"}, "q\"x"},
        {"y\xA5", {}, "y\xA5"},
        {"y\xA5", {"-b"}, "y\\245"},
        {"y\xA5", {"-q"}, "y?"},
        {"y\xA5", {"-Q"}, "\"y\\245\""},
        {"y\xA5", {"-q", "-N"}, "y\xA5"},
        {"t\tx\ny", {"-b"}, "t\\tx\\ny"},
        {"t\tx\ny", {"-q"}, "t?x?y"},
        {"c\x01\x7f~", {"-b"}, "c\\001\\177~"},
        {"e\b\r\f", {"-b"}, "e\\b\\r\\f"},
        {"e\b\r\f", {"-Q", "-q"}, "\"e???\""},
    };
    // One directory per distinct name, holding just that file.
    Image img;
    std::vector<std::string> dirs;
    {
        Edit e(img);
        for (size_t i = 0; i < rows.size(); i++) {
            // Rows with the same name stand together, so comparing with the row before is enough:
            // rows 0 to 4 share D0 and row 5 opens D5. Row 0 is always fresh, so dirs.back() is
            // never called on an empty vector.
            bool fresh = i == 0 || std::string(rows[i - 1].name) != rows[i].name;
            if (fresh)
                e.dir("D" + std::to_string(i)).file(":D" + std::to_string(i) + ":" + rows[i].name);
            dirs.push_back(fresh ? "D" + std::to_string(i) : dirs.back());
        }
    }
    for (size_t i = 0; i < rows.size(); i++) {
        Args args = rows[i].args;
        // The directory goes last, as an option after an operand would be taken for a name. A
        // single directory operand gets no header, so the output is just the file's name.
        args.push_back(dirs[i]);
        auto r = img.ls(args);
        EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << r.err;
        EXPECT_EQ(r.out, rows[i].out + "\n") << ::testing::PrintToString(args);
    }
}

TEST(ListingFormats, Indicators) {
    Image img;
    {
        Edit e(img);
        // The type is compared with regard to letter case: APPL earns Tool its star, appl leaves
        // tool2 without one.
        e.dir("Apps").file("Tool", 0, 0, "APPL", "tool").file("tool2", 0, 0, "appl", "tool");
        e.file("Text");
    }
    auto r = img.ls({"-F"});
    EXPECT_EQ(r.out, "Apps:\nText\nTool*\ntool2\n");
    // The indicator stands outside the quotes and before the separator of -m.
    r = img.ls({"-F", "-Q", "-m"});
    EXPECT_EQ(r.out, "\"Apps\":, \"Text\", \"Tool\"*, \"tool2\"\n");
    r = img.ls({"-F", "-l", "Tool"});
    EXPECT_EQ(r.status, 0);
    // The dates of Tool are not set by the test, so just the end of the line is checked.
    EXPECT_NE(r.out.find(" Tool*\n"), std::string::npos) << r.out;
    // Indicators count in the grid width: W = 5, cell 7.
    r = img.ls({"-F", "-C", "-w", "14"});
    EXPECT_EQ(r.out, "Apps:  Tool*\nText   tool2\n");
}

}  // namespace

}  // namespace quivane
