// HFS Plus volumes that Apple's newfs_hfs makes and the Linux kernel's
// hfsplus driver fills (a tree, fragmented files, a hard link, a symbolic link, a folder of many
// entries, long and accented names), read by our commands: the tree we copy out holds the files the
// kernel lists with the same contents, and so does 7-Zip's extraction.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "interop/guest.h"
#include "support/apple_checker.h"
#include "support/harness.h"

namespace quivane {

namespace {

using Listing = std::map<std::string, std::string>;  // path -> md5 ("" for a directory)

std::string guest_skip() {
    const char* on = getenv("QUIVANE_INTEROP");
    if (!on || std::string(on) != "1") return "run by tests/interop/run.sh";
    if (!qtest::apple_hfs_skip_reason().empty()) return qtest::apple_hfs_skip_reason();
    static interop::Kernel k;
    static std::string why = interop::find_kernel(k);
    return why;
}

qtest::RunOptions utf8() {
    qtest::RunOptions o;
    o.env = {{"LC_ALL", "C.UTF-8"}};
    return o;
}

// "D path" and "F md5 path" lines into a listing.
Listing parse_listing(const std::string& text) {
    Listing out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("D ./", 0) == 0) out[line.substr(4)] = "";
        if (line.rfind("F ", 0) == 0 && line.size() > 35) out[line.substr(35)] = line.substr(2, 32);
    }
    return out;
}

// The same shell lines list a tree in the guest (busybox) and on the host.
const char* const LIST_TREE =
    "find . -mindepth 1 -type d | sort | sed 's/^/D /'\n"
    "find . -type f ! -name '._*' | sort | while read -r f; do\n"
    "  echo \"F $(md5sum \"$f\" | cut -c1-32) ${f#./}\"; done\n";

Listing host_listing(const std::string& dir) {
    std::string out;
    interop::run_host({"sh", "-c", std::string("cd '") + dir + "' && " + LIST_TREE}, &out);
    return parse_listing(out);
}

const std::string ACCENTED = "Caf\xC3\xA9";                       // NFC é, as typed
const std::string LONG = std::string(200, 'L') + "\xE2\x82\xAC";  // 201 characters

}  // namespace

TEST(KernelHfsPlus, KernelFilledVolumeListsAndCopiesOutAsTheKernelSeesIt) {
    if (!guest_skip().empty()) GTEST_SKIP() << guest_skip();
    interop::Kernel kernel;
    ASSERT_EQ(interop::find_kernel(kernel), "");
    qtest::Session s;
    std::string image = s.file("plus.img");
    {
        std::string out;
        ASSERT_EQ(interop::run_host({"truncate", "-s", "24M", image}), 0);
        ASSERT_EQ(interop::run_host(
                      {qtest::apple_hfs_dir() + "/newfs_hfs", "-v", "Kernel Plus", image}, &out),
                  0)
            << out;
    }
    std::string script =
        "mkdir -p /mnt/p\n"
        "mount -t hfsplus /dev/vda /mnt/p || { echo 'E mount'; exit 1; }\n"
        "cd /mnt/p\n"
        "mkdir -p Folder/Sub Many\n"
        "echo hello > 'Read Me'\n"
        "dd if=/dev/urandom of=Folder/Sub/big bs=65536 count=24 2>/dev/null\n"
        "for i in $(seq 1 24); do\n"
        "  dd if=/dev/urandom bs=4096 count=1 2>/dev/null >> Folder/frag1\n"
        "  dd if=/dev/urandom bs=4096 count=1 2>/dev/null >> Folder/frag2\n"
        "  sync\n"
        "done\n"
        "for i in $(seq 1 200); do echo $i > Many/entry$i; done\n"
        "ln 'Read Me' 'Folder/Hard Link'\n"
        "ln -s 'Read Me' 'Sym Link'\n"
        "echo accent > '" +
        ACCENTED + "'\necho long > '" + LONG + "'\n" + LIST_TREE +
        "cd /\nsync\numount /mnt/p || echo 'E umount'\n";
    interop::Boot b;
    b.disks = {image};
    b.script = script;
    qtest::ScratchDir work;
    auto r = interop::boot(kernel, b, work.path());
    ASSERT_TRUE(r.ok) << r.console << r.output;
    ASSERT_EQ(r.output.find("E "), std::string::npos) << r.output;
    Listing theirs = parse_listing(r.output);
    // The catalog keeps names decomposed; the kernel's and ours come out composed.
    ASSERT_EQ(theirs.count(ACCENTED), 1u) << r.output;
    ASSERT_GE(theirs.size(), 210u) << r.output;

    auto mounted = s.run("qmount", {image}, utf8());
    ASSERT_EQ(mounted.status, 0) << mounted.err;
    auto ls = s.run("qls", {"-1"}, utf8());
    EXPECT_EQ(ls.out, ACCENTED + "\nFolder\n" + LONG + "\nMany\nRead Me\nSym Link\n");
    std::string out = s.file("out");
    auto copied = s.run("qcopy", {"-R", ":", out}, utf8());
    ASSERT_EQ(copied.status, 0) << copied.err;
    Listing ours = host_listing(out);
    // Our copy of a symbolic link is a file holding its target's path.
    EXPECT_EQ(qtest::read_file(out + "/Sym Link"), "Read Me");
    ours.erase("Sym Link");
    EXPECT_EQ(ours, theirs);
    auto written = s.run("qmkdir", {":New"}, utf8());
    EXPECT_EQ(written.status, 1);
    EXPECT_EQ(written.err,
              "qmkdir: \":New\": HFS+ volumes are read-only (Read-only file system)\n");

    // 7-Zip's extraction holds the same files (resource forks aside), but
    // for those it names as unreadable (here it reads no extents from the
    // extents overflow file) and the hard links, which it leaves empty.
    if (std::system("command -v 7zz >/dev/null 2>&1") != 0) return;
    std::string seven = s.file("seven");
    std::string log;
    int status = interop::run_host({"7zz", "x", "-y", "-o" + seven, image}, &log);
    ASSERT_TRUE(status == 0 || status == 2) << log;
    Listing sevens = host_listing(seven + "/Kernel Plus");
    size_t compared = 0;
    for (const auto& [path, md5] : ours) {
        if (path == "Sym Link" || path == "Read Me" || path == "Folder/Hard Link" ||
            log.find("Error : Kernel Plus/" + path + "\n") != std::string::npos)
            continue;
        // 7-Zip's names are as stored, decomposed.
        auto it = sevens.find(path == ACCENTED ? "Cafe\xCC\x81" : path);
        ASSERT_NE(it, sevens.end()) << path << "\n" << log;
        EXPECT_EQ(it->second, md5) << path;
        compared++;
    }
    EXPECT_GE(compared, 200u) << log;
}

}  // namespace quivane
