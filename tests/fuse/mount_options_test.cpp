// The command line of qfuse, as a user and the mount helper write it.
#include "fuse/mount_options.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quivane {

namespace {

// One command line without the program's name, and the text described() must make of it.
struct Row {
    std::vector<std::string> args;
    std::string expect;  // the options that matter, or the message
};

// Flattens a parse into one line so that a row compares every option at once; a failed parse gives
// its message instead. Masks print in decimal: 022 shows as 18, 077 as 63 and 133 as 91.
std::string described(const Result<MountOptions>& r) {
    if (!r.ok()) return r.status().message();
    const MountOptions& o = *r;
    std::string text =
        o.medium + " " + std::to_string(o.partition) + " " + o.mountpoint +
        " uid=" + std::to_string(o.uid) + " gid=" + std::to_string(o.gid) +
        " fmask=" + std::to_string(o.file_umask) + " dmask=" + std::to_string(o.dir_umask) + " " +
        std::string(o.type.view()) + std::string(o.creator.view()) + (o.read_only ? " ro" : "") +
        (o.synced ? "" : " nosync") + (o.foreground ? " fg" : "") + (o.debug ? " debug" : "");
    // Element 0 is left out; the rest show what is passed on, such as -oallow_other.
    for (size_t i = 1; i < o.fuse_args.size(); i++) text += " " + o.fuse_args[i];
    return text;
}

TEST(MountOptions, TakesTheVolumesOptionsAndPassesTheRestOn) {
    // A value inherited from the caller's environment could add nosync to the rows.
    unsetenv("QUIVANE_SYNC");
    const Row rows[] = {
        {{"disk.img", "mnt"}, "disk.img 0 mnt uid=1000 gid=100 fmask=18 dmask=18 ????????"},
        {{"disk.hda", "2", "mnt"}, "disk.hda 2 mnt uid=1000 gid=100 fmask=18 dmask=18 ????????"},
        // The mount helper's order: operands first, options after.
        {{"disk.img", "mnt", "-o", "rw,uid=5,gid=6,umask=077,part=3,allow_other"},
         "disk.img 3 mnt uid=5 gid=6 fmask=63 dmask=63 ???????? -oallow_other"},
        {{"-o", "file_umask=133,dir_umask=022,type=TEXT,creator=ttxt,ro,nosync", "-f", "d", "m"},
         "d 0 m uid=1000 gid=100 fmask=91 dmask=18 TEXTttxt ro nosync fg"},
        {{"-d", "-oro", "d", "m"}, "d 0 m uid=1000 gid=100 fmask=18 dmask=18 ???????? ro fg debug"},
        {{"d"}, "usage: qfuse [-f] [-d] [-o options] medium [partition] mountpoint"},
        {{"d", "x", "m"}, "bad partition x"},
        {{"-o", "umask=8", "d", "m"}, "bad option umask=8"},
        {{"-o", "uid=me", "d", "m"}, "bad option uid=me"},
        {{"-o", "type=TEXTS", "d", "m"}, "type must be four characters"},
        {{"-x", "d", "m"}, "unknown option -x"},
        {{"d", "m", "-o"}, "-o needs a list of options"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.front());
        // The umask 022, uid 1000 and gid 100 given here are the defaults that rows without such
        // options show.
        EXPECT_EQ(described(parse_mount_options(row.args, 022, 1000, 100)), row.expect);
    }
}

// The value is matched whatever its case, an empty one counts as yes, and an unknown one fails the
// whole parse.
TEST(MountOptions, QuivaneSyncMeansWhatItMeansForTheCommands) {
    const std::pair<const char*, const char*> rows[] = {
        {"no", "d 0 m uid=0 gid=0 fmask=18 dmask=18 ???????? nosync"},
        {"YES", "d 0 m uid=0 gid=0 fmask=18 dmask=18 ????????"},
        {"", "d 0 m uid=0 gid=0 fmask=18 dmask=18 ????????"},
        {"maybe", "QUIVANE_SYNC: `maybe' is neither yes nor no"},
    };
    for (auto [value, expect] : rows) {
        setenv("QUIVANE_SYNC", value, 1);
        EXPECT_EQ(described(parse_mount_options({"d", "m"}, 022, 0, 0)), expect) << value;
    }
    // The environment belongs to the whole process, so the last row's bad value would fail later
    // parses.
    unsetenv("QUIVANE_SYNC");
}

}  // namespace

}  // namespace quivane
