// qls and qdir end to end: options and usage, operands, sorting, the
// breadth-first walk with its headers, and the defaults on a terminal and
// on a pipe.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "hfs/btree/btree.h"
#include "hfs/catalog/catalog.h"
#include "listing_test_support.h"
#include "support/outcome.h"

namespace quivane {

namespace {

using listing_test::Edit;
using listing_test::Image;
using listing_test::OLD_DATE;

using Args = std::vector<std::string>;

// Compared whole with stderr, so a changed letter in the usage line fails the tests. It names qls;
// the qdir cases spell out their own line because the diagnostic follows the name the program was
// run under.
const std::string USAGE = "Usage: qls [options] [hfs-path ...]\n";

TEST(ListingOptions, BadOptionsGiveGetoptDiagnosticAndUsage) {
    Image img;
    auto r = img.ls({"-z"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "qls: invalid option -- 'z'\n" + USAGE);
    r = img.ls({"-w"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qls: option requires an argument -- 'w'\n" + USAGE);
    r = img.run("qdir", {"-l", "-Z"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qdir: invalid option -- 'Z'\nUsage: qdir [options] [hfs-path ...]\n");
}

TEST(ListingOptions, HelpPrintsUsageOnStdout) {
    Image img;
    auto r = img.ls({"--help"});
    EXPECT_EQ(r.status, 0);
    // The 122 characters are the usage line (36), the description with its blank line (46),
    // "Options:" (9) and the first option (31), newlines included. Adding options further down
    // leaves this check alone, while rewording the top requires a new count.
    EXPECT_EQ(
        r.out.substr(0, 122),
        "Usage: qls [options] [hfs-path ...]\nLists HFS directories on the current volume.\n\n"
        "Options:\n  -1        one entry per line\n");
    EXPECT_EQ(r.err, "");
    r = img.run("qdir", {"--help"});
    EXPECT_EQ(r.status, 0);
    // 38 is the 37 characters of the qdir usage line with its newline, plus the first letter of
    // the description.
    EXPECT_EQ(r.out.substr(0, 38), "Usage: qdir [options] [hfs-path ...]\nL");
    // The state file is neither rewritten nor created.
    const std::string cfg = img.session().home() + "/hfs.cfg";
    // The date here is written as 0x10, unlike the decimal that set_directory writes, so a rewrite
    // that merely put the number in another form would show up in the comparison too.
    qtest::write_file(cfg, "0\nDisk\t0x10\t" + img.path() + "\t0\t:\n");
    img.ls({"--help"});
    EXPECT_EQ(qtest::read_file(cfg), "0\nDisk\t0x10\t" + img.path() + "\t0\t:\n");
    // A session without an image has no state file, so this also shows that help needs no current
    // volume.
    qtest::Session fresh;
    EXPECT_EQ(fresh.run("qls", {"--help"}).status, 0);
    EXPECT_FALSE(qtest::file_exists(fresh.home() + "/hfs.cfg"));
}

TEST(ListingOptions, OptionsAfterAnOperandAreOperands) {
    Image img;
    // The temporary Edit is destroyed at the end of this statement, which unmounts the volume
    // before qls opens the same image. Elsewhere an inner scope does the same job.
    Edit(img).file("a");
    // Option parsing stops at the first operand: "a" is listed in the short format, and "-l" is
    // looked up as a file name and reported missing.
    auto r = img.ls({"a", "-l"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "a\n");
    EXPECT_EQ(r.err, "qls: \"-l\": no such file or directory\n");
    r = img.ls({"--", "-l"});
    EXPECT_EQ(r.err, "qls: \"-l\": no such file or directory\n");
}

TEST(ListingOperands, FailuresBeforeListing) {
    Image img;
    // The brace is left open, so expanding the pattern fails before anything is looked up on the
    // volume.
    auto r = img.ls({"a{b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "qls: globbing error\n");
    // Replaces the state written by Image with one that lists no volume, so the run must fail
    // before it reaches an image.
    qtest::write_file(img.session().home() + "/hfs.cfg", "-1\n");
    r = img.ls({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qls: No volume is current; use `qmount' or `qvol'\n");
}

// Googletest builds a new fixture for each test, so each gets a freshly formatted image and the
// tests that damage the catalog cannot affect the others.
class ListingTree : public ::testing::Test {
   protected:
    // A holds B and C, B holds D; beside them the files f and g.
    void SetUp() override {
        // Local to SetUp, so the volume is unmounted before the test body runs qls.
        Edit e(img);
        e.dir("A").dir(":A:B").dir(":A:C").dir(":A:B:D").file(":A:B:x").file("f").file("g");
    }
    Image img;
};

// One qls run and its exact result. Rows are brace-initialized by position, so the order of the
// fields matters to every table below.
struct WalkRow {
    Args args;
    std::string out;
    std::string err;
    int status;
};

// Runs each row as a separate qls process on the same image. An Edit on that image must already be
// gone. The checks are EXPECT, so one failing row does not hide the results of the rows after it.
void run_rows(const Image& img, const std::vector<WalkRow>& rows) {
    for (const auto& row : rows) {
        auto r = img.ls(row.args);
        // All rows fail at the same source lines, so the arguments are what identifies the row.
        std::string label = ::testing::PrintToString(row.args);
        EXPECT_EQ(r.out, row.out) << label;
        EXPECT_EQ(r.err, row.err) << label;
        EXPECT_EQ(r.status, row.status) << label;
    }
}

TEST_F(ListingTree, OperandsGroupsAndHeaders) {
    // A single directory is listed without a header, and two or more each get one. The pattern
    // :A:* expands to :A:B and :A:C, so it counts as two, and the empty C shows only its header.
    // Missing operands do not count: with Nope, A and Gone just A remains, and it has no header.
    run_rows(
        img,
        {
            {{}, "A\nf\ng\n", "", 0},
            {{":"}, "A\nf\ng\n", "", 0},
            {{"A"}, "B\nC\n", "", 0},
            {{"A", ":A:B"}, "A:\nB\nC\n\n:A:B:\nD\nx\n", "", 0},
            // Directory operands keep their order.
            {{":A:B", "A"}, ":A:B:\nD\nx\n\nA:\nB\nC\n", "", 0},
            // Files first as their own group, then each directory.
            {{"A", "g", "f"}, "f\ng\n\nA:\nB\nC\n", "", 0},
            {{"Disk:"}, "A\nf\ng\n", "", 0},
            {{"-d"}, ":\n", "", 0},
            {{"-d", "A", "f"}, "A\nf\n", "", 0},
            {{":A:*"}, ":A:B:\nD\nx\n\n:A:C:\n", "", 0},
            {{"-d", ":A:*"}, ":A:B\n:A:C\n", "", 0},
            // A missing operand is reported and the others are still
            // listed; the run fails, so that scripts notice.
            {{"Nope", "f"}, "f\n", "qls: \"Nope\": no such file or directory\n", 1},
            {{"Nope", "A", "Gone"},
             "B\nC\n",
             "qls: \"Nope\": no such file or directory\nqls: \"Gone\": no such file or directory\n",
             1},
            // Any other failure to examine an operand lists nothing.
            {{"f", ":f:x"}, "", "qls: \":f:x\": invalid pathname (Not a directory)\n", 1},
        });
}

TEST_F(ListingTree, RecursionIsBreadthFirst) {
    // Listing A queues B and C; listing B queues D behind C, so C's header comes before D's. The
    // single operand itself has no header, but the directories found below it do. Their headers
    // extend the operand: "A" leads to ":A:B:", "Disk:A" to "Disk:A:B:". With the operands
    // Disk:A:C and Disk: the directory C appears twice, once as an operand and once in the walk
    // from the root.
    run_rows(img,
             {
                 {{"-R", "A"}, "B\nC\n\n:A:B:\nD\nx\n\n:A:C:\n\n:A:B:D:\n", "", 0},
                 {{"-R"}, "A\nf\ng\n\n:A:\nB\nC\n\n:A:B:\nD\nx\n\n:A:C:\n\n:A:B:D:\n", "", 0},
                 {{"-R", "Disk:A"}, "B\nC\n\nDisk:A:B:\nD\nx\n\nDisk:A:C:\n\nDisk:A:B:D:\n", "", 0},
                 {{"-R", "Disk:A:C", "Disk:"},
                  "Disk:A:C:\n\nDisk:\nA\nf\ng\n\nDisk:A:\nB\nC\n\nDisk:A:B:\nD\nx\n\nDisk:A:C:\n\n"
                  "Disk:A:B:D:\n",
                  "",
                  0},
                 {{"-R", "f", ":A:B"}, "f\n\n:A:B:\nD\nx\n\n:A:B:D:\n", "", 0},
             });
}

TEST_F(ListingTree, RecursionFromTheRecordedDirectory) {
    // Relative paths start at the directory in the state file, so the headers read ":B:" and not
    // ":A:B:".
    img.set_directory(":A");
    run_rows(img, {
                      {{"-R"}, "B\nC\n\n:B:\nD\nx\n\n:C:\n\n:B:D:\n", "", 0},
                      {{"-R", "B"}, "D\nx\n\n:B:D:\n", "", 0},
                  });
}

// A damaged catalog in which B's record carries the id of A, its parent:
// the walk must not descend into A again and again.
TEST_F(ListingTree, RecursionStopsAtADirectoryThatIsItsOwnAncestor) {
    {
        // The inner scope ends with the unmount, so the changed record is in the image before qls
        // reads it.
        Edit e(img);
        DirEntry a{};
        ASSERT_EQ(qtest::outcome(vl_stat(e.vol(), "A", &a)), "ok");
        CatalogRecord rec{};
        Node node{};
        // Catalog records are found by the parent's id and the name, so B is looked up under A's
        // id. The lookup also fills in node, which the store below needs to put the record back.
        Result<bool> found = catalog_lookup(e.vol(), a.cnid, "B", &rec, nullptr, &node);
        ASSERT_TRUE(found.ok() && *found) << found.status().located_message();
        rec.dir.dirDirID = a.cnid;
        ASSERT_TRUE(store_catalog_record(&rec, &node).ok());
    }
    // Opening B now shows the contents of A. From A, the entry B leads to an id already visited
    // and is skipped, while C is still walked. With :A:B as the operand the same contents are
    // listed under that path, so C's header becomes ":A:B:C:".
    run_rows(img, {
                      {{"-R", "A"}, "B\nC\n\n:A:C:\n", "", 0},
                      {{"-R", ":A:B"}, "B\nC\n\n:A:B:C:\n", "", 0},
                  });
}

// A damaged catalog in which each level holds two entries for the same
// subdirectory (b is filed with the id of its sibling a): every level is
// still listed once below the operand, not once per way down to it, which
// would be 2^20 listings here.
TEST(ListingWalk, DirectoryFiledTwiceIsDescendedOnce) {
    Image img;
    const int levels = 20;
    {
        Edit e(img);
        std::string path = ":L";
        e.dir(path);
        // Each turn makes a and b in the current directory, gives b's record the id of a, and goes
        // down into a. The parent's id is needed because b's record is filed under it.
        for (int i = 0; i < levels; i++) {
            e.dir(path + ":a").dir(path + ":b");
            DirEntry parent{}, a{};
            ASSERT_EQ(qtest::outcome(vl_stat(e.vol(), path.c_str(), &parent)), "ok");
            ASSERT_EQ(qtest::outcome(vl_stat(e.vol(), (path + ":a").c_str(), &a)), "ok");
            CatalogRecord rec{};
            Node node{};
            Result<bool> found = catalog_lookup(e.vol(), parent.cnid, "b", &rec, nullptr, &node);
            ASSERT_TRUE(found.ok() && *found) << found.status().located_message();
            rec.dir.dirDirID = a.cnid;
            ASSERT_TRUE(store_catalog_record(&rec, &node).ok());
            path += ":a";
        }
    }
    // The operand L is listed first, without a header, as a and b. Each further level adds a
    // header whose path runs through a, the first of the two entries; for i = 1 that is ":L:a:".
    // The last level is empty, so only its header is added.
    std::string expected = "a\nb\n";
    std::string path = ":L";
    for (int i = 1; i <= levels; i++) {
        path += ":a";
        expected += "\n" + path + ":\n" + (i < levels ? "a\nb\n" : "");
    }
    qtest::RunOptions opts;
    opts.timeout_seconds = 30;
    auto r = img.session().run("qls", {"-R", "L"}, opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Checked before the full comparison, and fatally, so that a runaway walk is not printed in
    // whole as a mismatch. The expected text is 600 characters, which puts the limit at 2400.
    ASSERT_LT(r.out.size(), 4 * expected.size()) << "the walk went down every way";
    EXPECT_EQ(r.out, expected);
}

// A directory whose thread is gone cannot be opened: it is reported, the
// walk goes on with the others, and the exit status tells.
TEST_F(ListingTree, DirectoryThatCannotBeOpenedIsReportedAndSkipped) {
    {
        Edit e(img);
        DirEntry c{};
        ASSERT_EQ(qtest::outcome(vl_stat(e.vol(), ":A:C", &c)), "ok");
        // A directory's thread is filed under the directory's own id with an empty name. C's entry
        // under A stays, so C still shows in A's listing and fails only when it is opened.
        ASSERT_TRUE(delete_catalog_record(e.vol(), c.cnid, "").ok());
    }
    auto r = img.ls({"-R", "A"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "B\nC\n\n:A:B:\nD\nx\n\n:A:B:D:\n");
    EXPECT_EQ(r.err, "qls: \":A:C\": no such file or directory\n");
    // A keeps its header although it is the only directory listed: C was still found as an operand
    // and fails only on opening. A missing operand, by contrast, leaves a single remaining
    // directory without a header.
    r = img.ls({":A:C", "A"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "A:\nB\nC\n");
    EXPECT_EQ(r.err, "qls: \":A:C\": no such file or directory\n");
}

// Damage met while resolving or listing says which node of the catalog holds
// it, up to qls's message. Each row changes the type of one record.
TEST(ListingDamage, MessageSaysWhichNodeHoldsTheDamage) {
    struct Row {
        const char* record;  // "f": the file f of the root; "A": the thread of A
        int8_t type;         // the record's type becomes this
        const char* cwd;
        Args args;
        std::string out;
        std::string err;  // the node's number follows
    };
    // In the first row listing the root meets the damaged f, and nothing is printed, not even A,
    // which sorts before it. In the second, "::" goes up from the recorded directory :A, which
    // needs A's thread.
    const Row rows[] = {
        {"f", 7, ":", {}, "", "qls: \":\": unexpected directory entry found (catalog tree, node "},
        {"A",
         CATALOG_FILE_THREAD,
         ":A",
         {"::"},
         "",
         "qls: \"::\": bad thread record (catalog tree, node "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.record);
        Image img;
        // Declared outside the scope of the Edit because the expected message needs the number
        // after the unmount.
        uint32_t node_number = 0;
        {
            Edit e(img);
            e.dir("A").file("f").file("g");
            DirEntry a{};
            ASSERT_TRUE(vl_stat(e.vol(), "A", &a).ok());
            bool thread = std::string(row.record) == "A";
            Node node{};
            // The thread's key is A's own id with an empty name; f's key is the root directory's
            // id, 2, with its name. No record is asked for, since the change is made on the bytes
            // of the node.
            Result<bool> found = catalog_lookup(e.vol(), thread ? a.cnid : 2, thread ? "" : "f",
                                                nullptr, nullptr, &node);
            ASSERT_TRUE(found.ok() && *found);
            // node.rnum is the position of the found record in the node. A record starts with its
            // key, so the type byte sits at the data offset behind it.
            unsigned char* record = node_record(&node, node.rnum);
            record[record_data_offset(record)] = static_cast<unsigned char>(row.type);
            ASSERT_TRUE(write_node(&node).ok());
            node_number = node.nnum;
        }
        img.set_directory(row.cwd);
        auto r = img.ls(row.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err + std::to_string(node_number) + ") (Input/output error)\n");
    }
}

TEST(ListingWalk, InvisibleEntriesNeedShowAll) {
    Image img;
    {
        // The date of Hid is set after inner is created, so that filing an entry in Hid cannot
        // replace the date the long listing expects.
        Edit e(img);
        e.file("seen").file("secret").dir("Hid").file(":Hid:inner").invisible("secret");
        e.dates("Hid", OLD_DATE, OLD_DATE).invisible("Hid");
    }
    // Without -a an invisible directory is neither shown nor entered, so -R prints just "seen".
    // With -aR it is both. The -f option shows invisible entries as well.
    run_rows(img, {
                      {{}, "seen\n", "", 0},
                      {{"-R"}, "seen\n", "", 0},
                      {{"-a"}, "Hid\nsecret\nseen\n", "", 0},
                      {{"-aR"}, "Hid\nsecret\nseen\n\n:Hid:\ninner\n", "", 0},
                      {{"-f"}, "Hid\nsecret\nseen\n", "", 0},
                      // Named exactly, an invisible entry is listed.
                      {{"secret"}, "secret\n", "", 0},
                      {{"-l", "-d", "Hid"},
                       "di         1 item " + std::string(15, ' ') + "Mar  7  1992 Hid\n",
                       "",
                       0},
                  });
}

TEST(ListingWalk, QdirStartsInLongFormat) {
    Image img;
    {
        Edit e(img);
        e.file("x", 12).dates("x", OLD_DATE, OLD_DATE);
    }
    auto r = img.run("qdir", {});
    EXPECT_EQ(r.status, 0) << r.err;
    // The file has 12 data bytes and no resource fork, so the two numbers are the resource size,
    // then the data size.
    EXPECT_EQ(r.out, "f  TEXT/ttxt         0        12 Mar  7  1992 x\n");
    // -f leaves the long format on a pipe for a single column.
    r = img.run("qdir", {"-f"});
    EXPECT_EQ(r.out, "x\n");
    r = img.run("qdir", {"-1"});
    EXPECT_EQ(r.out, "x\n");
}

TEST(ListingSort, NameTimeAndSizeWithReverse) {
    Image img;
    {
        // Catalog order is ape, Bee, cat, dog; the dates and sizes order them otherwise.
        Edit e(img);
        // By modification date, newest first, the order is dog, ape, Bee, cat (+4 to +1); by
        // creation date it is cat, Bee, dog, ape (+40 to +10). By size dog leads with 5000 bytes
        // held only in its resource fork, so that fork must count. Each key gives an order of its
        // own, so mixing up two keys shows.
        e.file("cat", 300).dates("cat", OLD_DATE + 40, OLD_DATE + 1);
        e.file("ape", 100, 50).dates("ape", OLD_DATE + 10, OLD_DATE + 3);
        e.file("dog", 0, 5000).dates("dog", OLD_DATE + 20, OLD_DATE + 4);
        e.file("Bee", 2000).dates("Bee", OLD_DATE + 30, OLD_DATE + 2);
    }
    // Where options are combined, -c keeps its order when -t follows, and -U and -f bring back the
    // catalog order after -S and -t.
    run_rows(img, {
                      {{}, "ape\nBee\ncat\ndog\n", "", 0},
                      {{"-r"}, "dog\ncat\nBee\nape\n", "", 0},
                      // Operands are sorted too, letter case ignored.
                      {{"dog", "Bee", "ape", "cat"}, "ape\nBee\ncat\ndog\n", "", 0},
                      {{"-t"}, "dog\nape\nBee\ncat\n", "", 0},
                      {{"-tr"}, "cat\nBee\nape\ndog\n", "", 0},
                      {{"-c"}, "cat\nBee\ndog\nape\n", "", 0},
                      {{"-c", "-r"}, "ape\ndog\nBee\ncat\n", "", 0},
                      {{"-c", "-t"}, "cat\nBee\ndog\nape\n", "", 0},
                      {{"-S"}, "dog\nBee\ncat\nape\n", "", 0},
                      {{"-S", "-r"}, "ape\ncat\nBee\ndog\n", "", 0},
                      {{"-S", "-U"}, "ape\nBee\ncat\ndog\n", "", 0},
                      {{"-t", "-f"}, "ape\nBee\ncat\ndog\n", "", 0},
                  });
}

// Entries that the key cannot tell apart stay in catalog order, reversed or
// not: enough of them that an unstable sort would shuffle them.
TEST(ListingSort, TiesKeepCatalogOrder) {
    Image img;
    std::string ties;
    {
        Edit e(img);
        // Two-digit numbers keep the order of creation and the catalog order the same, f10 to f29,
        // so ties can be built up in the loop.
        for (int i = 10; i < 30; i++) {
            std::string name = "f" + std::to_string(i);
            e.file(name, 100).dates(name, OLD_DATE, OLD_DATE);
            ties += name + "\n";
        }
        // Big is larger and modified later than the others but has the same creation date. With -S
        // or -t it moves to the other end under -r while the ties stay put. With -c everything
        // ties, and Big stays first, its catalog place, with or without -r.
        e.file("Big", 200).dates("Big", OLD_DATE, OLD_DATE + 5);
    }
    run_rows(img, {
                      {{"-S"}, "Big\n" + ties, "", 0},
                      {{"-S", "-r"}, ties + "Big\n", "", 0},
                      {{"-t"}, "Big\n" + ties, "", 0},
                      {{"-t", "-r"}, ties + "Big\n", "", 0},
                      {{"-c"}, "Big\n" + ties, "", 0},
                      {{"-c", "-r"}, "Big\n" + ties, "", 0},
                  });
}

TEST(ListingSort, DirectoriesSortAsEmptyBySize) {
    Image img;
    {
        Edit e(img);
        e.dir("Big").file(":Big:inner", 9000).file("small", 1).file("none");
    }
    auto r = img.ls({"-S", "-s"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The 12 characters are the line for small (11 with its newline) and the padding that starts
    // the next line. They show that small, with one byte, comes before Big, whose 9000 bytes
    // belong to the file inside it.
    EXPECT_EQ(r.out.substr(0, 12), "   1 small\n ");
}

// Output of the program run on a pseudo-terminal, with output processing
// off so that newlines arrive unchanged.
struct TtyResult {
    // The exit code, or 128 plus the signal number: a run killed at the deadline gives 128 + 9 =
    // 137. It stays -1 if no child could be started.
    int status = -1;
    std::string out;
};

// Starts the program as a child on a new terminal, collects what it writes until the terminal
// closes or the deadline passes, then reaps it. Standard error goes to the same terminal, so out
// holds both streams.
TtyResult run_on_tty(const Image& img, const std::string& name, const Args& args,
                     const std::vector<std::string>& extra_env = {}) {
    std::string path = qtest::build_dir() + "/" + name;
    std::vector<std::string> argv_s{name};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // The environment is built from nothing, so a COLUMNS set where the tests run cannot change
    // the layout. HOME leads the program to the state file of the image.
    std::vector<std::string> env_s{"HOME=" + img.session().home(), "TZ=UTC0", "PATH=/usr/bin:/bin"};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* v = getenv(keep)) env_s.push_back(std::string(keep) + "=" + v);
    env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
    // These hold pointers into argv_s and env_s, which must not change from here until execve.
    // Both arrays end with a null pointer, as execve requires.
    std::vector<char*> av, ev;
    for (auto& s : argv_s) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : env_s) ev.push_back(s.data());
    ev.push_back(nullptr);

    termios tio{};
    cfmakeraw(&tio);
    // 24 rows by 200 columns, wide enough for the four short names of the tests to fit on one
    // line.
    winsize ws{24, 200, 0, 0};
    int master = -1;
    TtyResult res;
    pid_t pid = forkpty(&master, nullptr, &tio, &ws);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty: " << strerror(errno);
        return res;
    }
    if (pid == 0) {
        // The child leaves with _exit, so it does not run the exit handlers or flush the buffers
        // it shares with the test process. The codes tell a failed chdir (126) from a failed
        // execve (127).
        if (chdir(img.session().dir().c_str()) != 0) _exit(126);
        execve(path.c_str(), av.data(), ev.data());
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        // Waits at most a second at a time, so the deadline is also checked while the program is
        // silent. The check stands before the read, so endless output is cut off as well.
        int n = poll(&p, 1, 1000);
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "timeout on the terminal";
            break;
        }
        if (n <= 0) continue;
        ssize_t got = read(master, buf, sizeof buf);
        if (got <= 0) break;  // EIO once the child has closed the terminal
        res.out.append(buf, static_cast<size_t>(got));
    }
    // Closed before waiting: this hangs up the terminal, so a child still writing to it is not
    // left blocked while the test waits for it.
    close(master);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return res;
}

class ListingTerminalDefaults : public ::testing::Test {
   protected:
    void SetUp() override {
        Edit e(img);
        e.file("alpha", 7).file("b\x01ta", 7).file("gamma\xA5", 7).file("delta", 7);
        // Dates are set after the data is written, so that they are the ones the long format
        // shows.
        for (const char* n : {"alpha", "b\x01ta", "gamma\xA5", "delta"})
            e.dates(n, OLD_DATE, OLD_DATE);
    }
    Image img;
};

TEST_F(ListingTerminalDefaults, TerminalGetsColumnsAndHiddenControls) {
    auto r = run_on_tty(img, "qls", {});
    EXPECT_EQ(r.status, 0);
    // The longest name as shown, "gamma?", has 6 characters; with two spaces between columns each
    // is 8 wide.
    EXPECT_EQ(r.out, "alpha   b?ta    delta   gamma?\n");
    r = run_on_tty(img, "qls", {}, {"COLUMNS=20"});
    // Four names on one line would need 3 * 8 + 6 = 30 characters. At 20 they take two lines,
    // filled downwards, and COLUMNS wins over the terminal's 200.
    EXPECT_EQ(r.out, "alpha   delta\nb?ta    gamma?\n");
    r = run_on_tty(img, "qls", {"-b"});
    // Widths are taken from the escaped form: "gamma\245" has 9 characters, so columns are 11 wide
    // and "b\001ta", with 7, is padded by 4.
    EXPECT_EQ(r.out, "alpha" + std::string(6, ' ') + "b\\001ta" + std::string(4, ' ') + "delta" +
                         std::string(6, ' ') + "gamma\\245\n");
    const std::string tail = "         0         7 Mar  7  1992 ";
    r = run_on_tty(img, "qdir", {});
    EXPECT_EQ(r.out, "f  TEXT/ttxt" + tail + "alpha\nf  TEXT/ttxt" + tail + "b?ta\nf  TEXT/ttxt" +
                         tail + "delta\nf  TEXT/ttxt" + tail + "gamma?\n");
    // On a terminal -f turns the long format into columns.
    r = run_on_tty(img, "qdir", {"-f"});
    EXPECT_EQ(r.out, "alpha   b?ta    delta   gamma?\n");
}

TEST_F(ListingTerminalDefaults, PipeGetsSingleColumnAndRawNames) {
    auto r = img.ls({});
    EXPECT_EQ(r.status, 0);
    // On a pipe the control byte and the high byte pass through unchanged, so scripts get the
    // names as stored.
    EXPECT_EQ(r.out, "alpha\nb\x01ta\ndelta\ngamma\xA5\n");
    const std::string tail = "         0         7 Mar  7  1992 ";
    r = img.run("qdir", {"delta", "gamma\xA5"});
    EXPECT_EQ(r.out, "f  TEXT/ttxt" + tail + "delta\nf  TEXT/ttxt" + tail + "gamma\xA5\n");
}

TEST(ListingTerminal, HeadersHideControlsToo) {
    Image img;
    // The literals are split after \x1b because a hex escape takes in all hex digits that follow,
    // and the c would become part of it.
    Edit(img)
        .dir(
            "s\x1b"
            "c")
        .file(
            ":s\x1b"
            "c:in");
    auto r = run_on_tty(img, "qls", {"-R", "-1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "s?c\n\n:s?c:\nin\n");
    r = run_on_tty(img, "qls", {"-R", "-1", "-b"});
    EXPECT_EQ(r.out, "s\\033c\n\n:s\\033c:\nin\n");
}

TEST(ListingScale, ThousandEntriesInLongFormatAreQuick) {
    // Larger than the default 1440 kilobytes to make room for a thousand files.
    Image img("Big", 20 * 1024);
    {
        Edit e(img);
        e.dir("Many");
        // Starting at 1000 gives all names the same length, file1000 to file1999. The sizes cycle
        // through 0, 1 and 2 bytes.
        for (int i = 0; i < 1000; i++) e.file(":Many:file" + std::to_string(1000 + i), i % 3);
    }
    auto start = std::chrono::steady_clock::now();
    auto r = img.ls({"-l", "-R", "Big:"});
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.status, 0) << r.err;
    // The three extra lines are the entry for Many in the root, the blank line and the header of
    // Many.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3 + 1000);
    EXPECT_NE(r.out.find(" file1999\n"), std::string::npos);
    // The time covers the qls run alone, since the clock starts after the image is filled and
    // unmounted.
    EXPECT_LT(elapsed, std::chrono::seconds(3));
}

}  // namespace

}  // namespace quivane
