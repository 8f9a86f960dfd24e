// Mounting: sharing a medium between mounts, the read-only fall-back, the
// checks of the Master Directory Block, the repair after an unclean
// unmount, the current volume and the volume report.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "hfs/catalog/library_fixture.h"
#include "hfs/io/block_cache.h"
#include "hfs/library.h"
#include "hfs/volume/session.h"
#include "hfs/volume/volume.h"
#include "platform/host.h"
#include "support/library_session.h"
#include "support/outcome.h"

namespace quivane {

namespace {

// Gives an expected failure the shape qtest::outcome gives a real one, the message, a bar and the
// errno, so that one string comparison checks both the text and the error code.
std::string state_of(const char* message, int err) {
    return std::string(message) + "|" + std::to_string(err);
}

// Stores the low 16 bits of value high byte first, the order HFS uses on the medium: 1000 is
// 0x03E8 and becomes the bytes 03 E8. The whole image is read and written back, and the offset is
// not checked, so at + 1 must lie inside the file.
void patch16(const std::string& img, size_t at, uint32_t value) {
    std::string disk = qtest::read_file(img);
    disk[at] = char(value >> 8);
    disk[at + 1] = char(value);
    qtest::write_file(img, disk);
}

// Splits the value into two big-endian halves, the high one first: 1000 leaves 00 00 at the offset
// and 03 E8 two bytes further on. Each half is a full rewrite of the image.
void patch32(const std::string& img, size_t at, uint32_t value) {
    patch16(img, at, value >> 16);
    patch16(img, at + 2, value & 0xFFFF);
}

// Follows the reference counts through five mounts of one image. The three that ask for writing
// end up in a, the two read-only ones in ro, and the unmounts further down have to match those
// counts.
TEST(Mount, SharesAMediumBetweenCompatibleMounts) {
    qtest::UnmountAll guard;
    qtest::FormattedImage img;
    Volume* a = qtest::or_null(
        vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READWRITE_WANTED));
    ASSERT_NE(a, nullptr);
    Volume* b = qtest::or_null(
        vl_mount(qtest::library_session(), img.path.c_str(), 3, MOUNT_READWRITE_WANTED));
    EXPECT_EQ(b, a) << "an unpartitioned medium is shared whatever partition is asked for";
    EXPECT_EQ(a->refs, 2);
    Volume* ro =
        qtest::or_null(vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READONLY));
    ASSERT_NE(ro, nullptr);
    EXPECT_NE(ro, a) << "a read-only request never shares a read-write mount";
    // MOUNT_READWRITE joins the volume that MOUNT_READWRITE_WANTED opened, since that one did come
    // out writable. The count goes from 2 to 3 and no second writable volume appears.
    Volume* rw =
        qtest::or_null(vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READWRITE));
    EXPECT_EQ(rw, a);
    EXPECT_EQ(a->refs, 3);
    // The second read-only request finds ro, not a, which is why ro takes two unmounts below.
    Volume* ro2 =
        qtest::or_null(vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READONLY));
    EXPECT_EQ(ro2, ro);

    // The first two unmounts lower the count from 3 to 2 to 1 and leave the volume mounted; the
    // third one releases it. An unmount is thus owed for every successful mount, shared or not.
    EXPECT_EQ(qtest::outcome(vl_umount(a)), "ok");
    EXPECT_EQ(qtest::outcome(vl_umount(a)), "ok");
    EXPECT_TRUE(volume_is_mounted(qtest::library_session(), a));
    EXPECT_EQ(qtest::outcome(vl_umount(a)), "ok");
    EXPECT_FALSE(volume_is_mounted(qtest::library_session(), a));
    EXPECT_EQ(qtest::outcome(vl_umount(ro)), "ok");
    EXPECT_EQ(qtest::outcome(vl_umount(ro)), "ok");
    // A null name asks for the current volume, and after the last unmount there is none.
    EXPECT_EQ(vl_getvol(qtest::library_session(), nullptr), nullptr);
    VolumeEntry ve;
    // A null volume has to come back as an error from both calls here, with EINVAL from vl_vstat,
    // and must not be taken to mean some volume still around.
    EXPECT_EQ(qtest::outcome(vl_vstat(nullptr, &ve)), state_of("no volume is current", EINVAL));
    EXPECT_FALSE(vl_umount(nullptr).ok());
    EXPECT_VOLUME_CONSISTENT(img.path);
}

// Each session is a run of its own: it neither shares another's volumes
// nor finds them by name or medium, and ending it unmounts what it still
// holds, writing it out.
TEST(Mount, SessionsKeepTheirVolumesApart) {
    qtest::FormattedImage img;
    SessionHandle one(vl_begin_session()), two(vl_begin_session());
    ASSERT_TRUE(one && two);
    Volume* a = qtest::or_null(vl_mount(one.get(), img.path.c_str(), 0, MOUNT_READWRITE));
    ASSERT_NE(a, nullptr);
    Volume* b = qtest::or_null(vl_mount(two.get(), img.path.c_str(), 0, MOUNT_READONLY));
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    // The mount from the other session added no reference here, although both name the same image
    // file.
    EXPECT_EQ(a->refs, 1);
    EXPECT_EQ(vl_getvol(one.get(), "Vol"), a);
    EXPECT_EQ(vl_getvol(two.get(), "Vol"), b);
    // The library session mounted nothing in this test, so the name is unknown to it even while
    // two other sessions hold a volume called Vol.
    EXPECT_EQ(vl_getvol(qtest::library_session(), "Vol"), nullptr);
    EXPECT_EQ(vl_is_medium(a, img.path.c_str()), 1);
    EXPECT_EQ(qtest::outcome(vl_umount(b)), "ok");
    // Only two's volume was unmounted; one's is still the medium's.
    EXPECT_TRUE(volume_is_mounted(one.get(), a));
    EXPECT_FALSE(volume_is_mounted(two.get(), b));
    // Nothing in this test flushes the new directory, so its arrival on the medium is left to the
    // end of the session.
    ASSERT_EQ(qtest::outcome(vl_mkdir(a, ":Kept")), "ok");
    // Ending the session unmounts a, so the pointer must not be used from here on.
    one.reset();
    EXPECT_VOLUME_CONSISTENT(img.path);
    // Session two gave up its earlier volume before the directory was made. This is therefore a
    // fresh mount, and what it finds was read from the medium.
    Volume* again = qtest::or_null(vl_mount(two.get(), img.path.c_str(), 0, MOUNT_READONLY));
    ASSERT_NE(again, nullptr);
    DirEntry ent;
    EXPECT_EQ(qtest::outcome(vl_stat(again, ":Kept", &ent)), "ok");
}

// The owners unmount and close on the way out of their scope: what was
// written reaches the medium, and the volume can be mounted for writing again.
TEST(Mount, HandlesReleaseOnTheWayOut) {
    qtest::UnmountAll guard;
    qtest::FormattedImage img;
    {
        // The handles are declared in the order volume, file, directory, and C++ destroys them in
        // reverse. The directory and the file are closed while their volume is still mounted;
        // declaring vol last would unmount it under them.
        VolumeHandle vol(qtest::or_null(
            vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READWRITE)));
        ASSERT_TRUE(vol);
        ASSERT_EQ(qtest::outcome(vl_create(vol.get(), ":File", "TEXT", "ttxt")), "ok");
        FileHandle file(qtest::or_null(vl_open(vol.get(), ":File")));
        ASSERT_TRUE(file);
        // The file is neither closed nor flushed by hand, so these four bytes depend on the
        // handles to reach the medium. The size of 4 checked after the second mount shows that
        // they did.
        Result<long> written = vl_write(file.get(), "data", 4);
        ASSERT_TRUE(written.ok() && *written == 4);
        DirHandle dir(qtest::or_null(vl_opendir(vol.get(), ":")));
        ASSERT_TRUE(dir);
    }
    EXPECT_EQ(vl_getvol(qtest::library_session(), "Vol"), nullptr);
    EXPECT_VOLUME_CONSISTENT(img.path);
    Volume* vol =
        qtest::or_null(vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READWRITE));
    ASSERT_NE(vol, nullptr);
    DirEntry ent;
    ASSERT_EQ(qtest::outcome(vl_stat(vol, ":File", &ent)), "ok");
    EXPECT_EQ(ent.dsize, 4u);
    EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
}

TEST(Mount, RefusesWhatIsNotAnHfsVolume) {
    qtest::UnmountAll guard;
    qtest::ScratchDir dir;
    // 1600 blocks of 512 bytes, 800K, is large enough for a volume, so this image is refused for
    // its contents and not for its size.
    std::string zero = qtest::make_image(dir, "zero.img", 1600);
    struct Row {
        const char* label;
        std::string path;
        // Since 0 stands for "leave the image alone", the row that wants a real zero on the medium
        // carries 0xFFFFFFFF, which the loop turns into 0.
        uint32_t alblksiz;  // patched in when not 0
        std::string error;
    } rows[] = {
        {"all zero", zero, 0,
         state_of("holds only zeros: no volume has been written on it", EINVAL)},
        {"missing", dir.file("missing.img"), 0, state_of("error opening device", ENOENT)},
        {"block size 1000", "", 1000, state_of("bad volume allocation block size", EINVAL)},
        {"block size 0", "", 0xFFFFFFFF, state_of("bad volume allocation block size", EINVAL)},
    };
    // The rows are not const because a row without a path of its own receives that of the image
    // made in its round.
    for (Row& row : rows) {
        // A new image for each round keeps the damage done for one row out of the next.
        qtest::FormattedImage img;
        if (row.path.empty()) {
            row.path = img.path;
            // The Master Directory Block starts at byte 1024 and holds the allocation block size
            // at offset 20. 1000 is not a whole number of 512-byte blocks, and 0 gives a block no
            // length at all; both have to be caught before the mount computes with them.
            patch32(img.path, 1024 + 20, row.alblksiz == 0xFFFFFFFF ? 0 : row.alblksiz);
        }
        EXPECT_EQ(qtest::outcome(vl_mount(qtest::library_session(), row.path.c_str(), 0,
                                          MOUNT_READWRITE_WANTED)
                                     .status()),
                  row.error)
            << row.label;
        // A refused mount must leave nothing behind in the session, not even as the current
        // volume.
        EXPECT_EQ(vl_getvol(qtest::library_session(), nullptr), nullptr) << row.label;
    }
}

TEST(Mount, AcceptsAllocationBlocksThatAreNotAPowerOfTwo) {
    qtest::UnmountAll guard;
    // The count of allocation blocks is a 16-bit number, at most 65535. With two 512-byte blocks
    // each, this medium would need about 70000 of them; with three it needs fewer than 46667, so
    // the size becomes 1536, which is no power of two.
    qtest::FormattedImage img(140000);  // three 512-byte blocks each
    Volume* vol = qtest::or_null(
        vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READWRITE_WANTED));
    ASSERT_NE(vol, nullptr);
    VolumeEntry ve;
    ASSERT_EQ(qtest::outcome(vl_vstat(vol, &ve)), "ok");
    EXPECT_EQ(ve.alblocksz, 1536u);
    // The total is made from the block count in the directory block, not from the length of the
    // medium, so blocks outside the allocation area are left out. The count is widened to 32 bits
    // before it is multiplied.
    EXPECT_EQ(ve.totbytes, uint32_t{vol->mdb.drNmAlBlks} * 1536u);
    EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
}

TEST(Mount, ReportsTheVolume) {
    qtest::UnmountAll guard;
    qtest::FormattedImage img(2880, "Macintosh HD");
    Volume* vol = qtest::or_null(
        vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READWRITE_WANTED));
    ASSERT_NE(vol, nullptr);
    ASSERT_EQ(qtest::outcome(vl_mkdir(vol, "d")), "ok");
    ASSERT_EQ(qtest::outcome(vl_create(vol, "f", "TEXT", "ttxt")), "ok");
    // Volume names are matched without regard to case.
    EXPECT_EQ(vl_getvol(qtest::library_session(), "macintosh hd"), vol);
    EXPECT_EQ(vl_getvol(qtest::library_session(), "other"), nullptr);
    VolumeEntry ve;
    ASSERT_EQ(qtest::outcome(vl_vstat(vol, &ve)), "ok");
    EXPECT_STREQ(ve.name, "Macintosh HD");
    EXPECT_EQ(ve.flags, 0);
    EXPECT_EQ(ve.alblocksz, 512u);
    // Of the 2880 blocks, four lie before the allocation area (two boot blocks, the directory
    // block and one bitmap block) and two at the end are kept out of it, the first of these for
    // the alternate directory block: 2880 - 4 - 2 = 2874.
    EXPECT_EQ(ve.totbytes, 2874u * 512);
    // The 44 blocks in use are the two tree files of 22 blocks each. The new directory and the
    // empty file are records in the catalog and take no allocation blocks of their own.
    EXPECT_EQ(ve.freebytes, (2874u - 44) * 512);
    EXPECT_EQ(ve.clumpsz, 2048u);
    EXPECT_EQ(ve.numfiles, 1u);
    // The one directory counted is "d"; the root is not included.
    EXPECT_EQ(ve.numdirs, 1u);
    // The image was formatted moments ago, so its creation date has to be close to now. The five
    // seconds leave room for a slow run.
    EXPECT_LE(std::abs(ve.crdate - time(nullptr)), 5);
    EXPECT_FALSE(vl_vstat(nullptr, &ve).ok())
        << "no call falls back on a volume of its own choosing";
    EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");

    vol = qtest::or_null(vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READONLY));
    ASSERT_NE(vol, nullptr);
    ASSERT_EQ(qtest::outcome(vl_vstat(vol, &ve)), "ok");
    EXPECT_EQ(ve.flags, VOLUME_LOCKED);
    // The lock bit is set in the copy of the directory block held in memory. The check of the raw
    // bytes after the unmount shows that it did not get written to the medium.
    EXPECT_TRUE(vol->mdb.drAtrb & 0x0080);
    EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    EXPECT_EQ(qtest::be16(qtest::read_bytes(img.path, 1024, 512), 10) & 0x0080, 0u);
    EXPECT_VOLUME_CONSISTENT(img.path);
}

// Mounts a write-protected image with modes 1 and 2 and describes what
// happened in one line.
std::string mount_write_protected(const std::string& path) {
    // This runs in a forked child, where a failed expectation would not reach the parent's test
    // result. It therefore makes no assertions and puts each outcome into a string for the parent
    // to compare.
    std::string out;
    Result<Volume*> mounted = vl_mount(qtest::library_session(), path.c_str(), 0, MOUNT_READWRITE);
    out += mounted.ok() ? "mode 1 mounted" : "mode 1 " + qtest::outcome(mounted.status());
    mounted = vl_mount(qtest::library_session(), path.c_str(), 0, MOUNT_READWRITE_WANTED);
    // Without a volume there are no flags to describe, so the line ends here and the comparison in
    // the parent shows why.
    if (!mounted.ok()) return out + "; mode 2 " + qtest::outcome(mounted.status());
    Volume* vol = *mounted;
    VolumeEntry ve;
    static_cast<void>(vl_vstat(vol, &ve));
    out += "; mode 2 flags " + std::to_string(ve.flags);
    out += (vol->mdb.drAtrb & 0x0080) ? " locked" : " unlocked";
    out += "; umount " + std::string(vl_umount(vol).ok() ? "0" : "-1");
    return out;
}

// Runs check(path) in a child process whose permissions bind it: run by
// root, the child becomes nobody. Its result, or "skip" when the child may
// write the image all the same.
std::string as_unprivileged(const std::string& dir, const std::string& path,
                            std::string (*check)(const std::string&)) {
    // Root may write a file whatever its mode bits say, so as root the read-only image would be
    // opened for writing and the fall-back would not be reached.
    bool root = geteuid() == 0;
    // The child, once it is nobody, has to pass through the scratch directory to reach the image.
    // Without this the open could fail on the directory and not on the image.
    if (root && chmod(dir.c_str(), 0755) != 0) return "cannot open the scratch directory";
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    pid_t pid = fork();
    if (pid < 0) return "no fork";
    if (pid == 0) {
        close(fds[0]);
        std::string result;
        // The order matters: once the user id is given up, the process may no longer change its
        // groups, so the supplementary groups and the group id go first. setuid called by root
        // also sets the real id, which is the one access() goes by.
        if (root && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
            result = "cannot become nobody";
        } else if (access(path.c_str(), W_OK) == 0) {
            result = "skip";
        } else {
            result = check(path);
        }
        ssize_t n = write(fds[1], result.data(), result.size());
        // _exit leaves out the exit handlers and the flushing of stdio buffers that the child
        // inherited, which would otherwise run or print a second time. The code is 0 when the
        // whole result went into the pipe.
        _exit(n == static_cast<ssize_t>(result.size()) ? 0 : 1);
    }
    // The parent has to drop its own writing end, or the read loop would wait for an end of file
    // that cannot come while that end is open.
    close(fds[1]);
    std::string result;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // The pipe is read to its end before the wait, so a child blocked on a full pipe cannot hold
    // up both processes.
    waitpid(pid, &status, 0);
    // The added text makes the result of a crashed or cut-off child differ from the expected line,
    // even when what it managed to send looks right.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result += " (child failed)";
    return result;
}

TEST(Mount, FallsBackToReadOnlyWhenTheMediumRefusesWriting) {
    qtest::FormattedImage img;
    // Everyone may still read the image, so the child can mount it read-only, and nobody's
    // permissions include writing it.
    ASSERT_EQ(chmod(img.path.c_str(), 0444), 0);
    const std::string before = qtest::read_file(img.path);
    std::string result = as_unprivileged(img.dir.path(), img.path, mount_write_protected);
    if (result == "skip") GTEST_SKIP() << "the permissions do not bind this user";
    // Asking for writing outright fails with the error of the open, while asking for it where
    // possible yields a volume reported as locked.
    EXPECT_EQ(result, "mode 1 " + state_of("error opening device", EACCES) + "; mode 2 flags " +
                          std::to_string(VOLUME_LOCKED) + " locked; umount 0");
    EXPECT_EQ(qtest::read_file(img.path), before) << "a read-only mount writes nothing";
}

TEST(Mount, RebuildsFreeSpaceAfterAnUncleanUnmount) {
    qtest::UnmountAll guard;
    qtest::FormattedImage img(2880);
    Volume* vol = qtest::or_null(
        vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READWRITE_WANTED));
    ASSERT_NE(vol, nullptr);
    ASSERT_EQ(qtest::outcome(vl_create(vol, "f", "TEXT", "ttxt")), "ok");
    File* f = qtest::or_null(vl_open(vol, "f"));
    // 30000 bytes need at least 59 blocks of 512 bytes, so the free count after the repair differs
    // from that of an empty volume.
    std::string data(30000, 'x');
    ASSERT_EQ(qtest::count(vl_write(f, data.data(), data.size())), 30000);
    ASSERT_EQ(qtest::outcome(vl_close(f)), "ok");
    // The file has to be described on the medium before the copy below is taken, since a repair
    // can count just the blocks it finds recorded there.
    ASSERT_EQ(qtest::outcome(vl_flush(vol)), "ok");
    VolumeEntry ve;
    static_cast<void>(vl_vstat(vol, &ve));
    uint32_t free_bytes = ve.freebytes;
    // What the medium holds while mounted: the volume marked in use.
    std::string crashed = qtest::read_file(img.path);
    ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    // The bit 0x0100 marks a clean unmount. It is clear while the volume is mounted for writing,
    // and that tells the next mount that a repair is due.
    EXPECT_EQ(qtest::be16(crashed, 1024 + 10) & 0x0100, 0u);

    // Lose the bitmap and the free count as a crash might.
    std::fill(crashed.begin() + 3 * 512, crashed.begin() + 4 * 512, '\0');
    // Offset 34 is the free block count. The bitmap cleared above is block 3 alone: 2874
    // allocation blocks need 360 bytes of bits, which fit one block.
    crashed[1024 + 34] = crashed[1024 + 35] = '\0';
    // The unmount has since written a clean state to the image. Putting the older copy back brings
    // the unclean one in its place.
    qtest::write_file(img.path, crashed);
    vol = qtest::or_null(vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READONLY));
    ASSERT_NE(vol, nullptr);
    static_cast<void>(vl_vstat(vol, &ve));
    // Both the bitmap and the count on the medium are zero, so the right number can only have been
    // worked out anew from what the volume's files occupy.
    EXPECT_EQ(ve.freebytes, free_bytes);
    ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    EXPECT_EQ(qtest::read_file(img.path), crashed) << "a read-only repair stays in memory";

    vol = qtest::or_null(
        vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READWRITE_WANTED));
    ASSERT_NE(vol, nullptr);
    ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    // After a writable mount the repair does go to the medium, and the unmount sets the clean mark
    // again.
    EXPECT_EQ(qtest::be16(qtest::read_bytes(img.path, 1024, 512), 10) & 0x0100, 0x0100u);
    EXPECT_VOLUME_CONSISTENT(img.path);
}

// A volume whose medium refuses writing fails the session's flush and
// unmount of all its volumes, and the others are still written out.
TEST(Mount, AllVolumesGoOutWhenOneFails) {
    qtest::FormattedImage good(1600, "Good"), bad(1600, "Bad");
    // The reader is a session apart, so what it finds on the good medium was really written there,
    // and its own volumes stay out of the flush and unmount of the other session.
    SessionHandle session(vl_begin_session()), reader(vl_begin_session());
    ASSERT_TRUE(session && reader);
    Volume* g = qtest::or_null(vl_mount(session.get(), good.path.c_str(), 0, MOUNT_READWRITE));
    // Mounted last, so listed and written out first.
    Volume* b = qtest::or_null(vl_mount(session.get(), bad.path.c_str(), 0, MOUNT_READWRITE));
    ASSERT_TRUE(g && b);
    ASSERT_EQ(qtest::outcome(vl_mkdir(g, ":Flushed")), "ok");
    ASSERT_EQ(qtest::outcome(vl_mkdir(b, ":Refused")), "ok");
    // The bad volume's descriptor now reads its medium but cannot write it.
    int read_only = host_open(bad.path.c_str(), HOST_READ);
    ASSERT_GE(read_only, 0);
    // dup2 puts the read-only descriptor under the number the volume already uses and closes the
    // writable one. Writes through b->fd then fail with EBADF, while reads go on working.
    ASSERT_GE(dup2(read_only, b->fd), 0);
    host_close(read_only);
    const std::string refused = state_of("error writing to device", EBADF);

    // The error of the bad volume is still reported although the good one, written after it,
    // succeeded.
    EXPECT_EQ(qtest::outcome(vl_flushall(session.get())), refused);
    Volume* seen = qtest::or_null(vl_mount(reader.get(), good.path.c_str(), 0, MOUNT_READONLY));
    ASSERT_NE(seen, nullptr);
    DirEntry ent;
    EXPECT_EQ(qtest::outcome(vl_stat(seen, ":Flushed", &ent)), "ok");
    EXPECT_EQ(qtest::outcome(vl_umount(seen)), "ok");

    // A second change gives the unmount something of its own to write; the directory made earlier
    // is on the medium already and would prove nothing.
    ASSERT_EQ(qtest::outcome(vl_mkdir(g, ":Unmounted")), "ok");
    EXPECT_EQ(qtest::outcome(vl_umountall(session.get())), refused);
    // The volume that could not be written leaves the session as well, so a failed unmount is not
    // one to be repeated on the same volume.
    EXPECT_EQ(vl_getvol(session.get(), "Good"), nullptr);
    EXPECT_EQ(vl_getvol(session.get(), "Bad"), nullptr);
    seen = qtest::or_null(vl_mount(reader.get(), good.path.c_str(), 0, MOUNT_READONLY));
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(qtest::outcome(vl_stat(seen, ":Unmounted", &ent)), "ok");
    EXPECT_EQ(qtest::outcome(vl_umount(seen)), "ok");
    EXPECT_VOLUME_CONSISTENT(good.path);
    // The bad medium is left as the failed write-out left it: the next
    // mount that writes it makes it whole and closes it cleanly.
    seen = qtest::or_null(vl_mount(reader.get(), bad.path.c_str(), 0, MOUNT_READWRITE));
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(qtest::outcome(vl_umount(seen)), "ok");
    EXPECT_VOLUME_CONSISTENT(bad.path);
}

TEST(Mount, ListsTheMountedVolumesNewestFirst) {
    qtest::UnmountAll guard;
    qtest::FormattedImage one(1600, "One"), two(1600, "Two"), three(1600, "Three");
    Volume* v1 = qtest::or_null(
        vl_mount(qtest::library_session(), one.path.c_str(), 0, MOUNT_READWRITE_WANTED));
    Volume* v2 = qtest::or_null(
        vl_mount(qtest::library_session(), two.path.c_str(), 0, MOUNT_READWRITE_WANTED));
    Volume* v3 = qtest::or_null(
        vl_mount(qtest::library_session(), three.path.c_str(), 0, MOUNT_READWRITE_WANTED));
    ASSERT_TRUE(v1 && v2 && v3);
    // The directory opened here lists the mounted volumes and not the contents of v1.
    Dir* d = qtest::or_null(vl_opendir(v1, ""));
    ASSERT_NE(d, nullptr);
    DirEntry ent;
    std::string names;
    std::string next;
    // qtest::outcome gives "true" for an entry, "false" at the end and the error text for a
    // failure. The loop stops on either of the last two, and next is kept to tell them apart.
    while ((next = qtest::outcome(vl_readdir(d, &ent))) == "true") {
        names += std::string(ent.name) + ",";
        // What is listed are the root directories, and on every HFS volume the root has the id 2
        // and the parent id 1.
        EXPECT_EQ(ent.parid, 1u);
        EXPECT_EQ(ent.cnid, 2u);
        EXPECT_EQ(ent.flags, ENTRY_DIRECTORY);
    }
    EXPECT_EQ(names, "Three,Two,One,");
    EXPECT_EQ(next, "false") << "the end of the list, not a failure";
    vl_closedir(d);

    d = qtest::or_null(vl_opendir(v1, ""));
    ASSERT_EQ(qtest::outcome(vl_readdir(d, &ent)), "true");
    EXPECT_STREQ(ent.name, "Three");
    // "Three" has been read, so v2 is the volume due next. Once it is gone the listing ends, and
    // does not go on to "One".
    static_cast<void>(vl_umount(v2));
    EXPECT_EQ(qtest::outcome(vl_readdir(d, &ent)), "false") << "the next volume went away";
    vl_closedir(d);
}

// A cache allocator whose memory has run out; context counts the calls.
std::unique_ptr<BlockCache> no_memory_for_a_cache(void* context) {
    ++*static_cast<int*>(context);
    return nullptr;
}

// Without its block cache every change would go straight to the medium,
// without the in-use mark, the save point or the journal: a mount, of
// either kind, and a format whose cache cannot be made fail and say so,
// the medium left byte for byte as it was.
TEST(Mount, FailsWhenItsCacheCannotBeMade) {
    qtest::FormattedImage img;
    {
        SessionHandle maker(vl_begin_session());
        // The volume is declared after its session and so is unmounted before the session ends.
        // The image read below is then a cleanly closed one.
        VolumeHandle vol(
            qtest::or_null(vl_mount(maker.get(), img.path.c_str(), 0, MOUNT_READWRITE)));
        ASSERT_TRUE(vol);
        ASSERT_EQ(qtest::outcome(vl_mkdir(vol.get(), ":Kept")), "ok");
    }
    const std::string before = qtest::read_file(img.path);
    SessionHandle session(vl_begin_session());
    int asked = 0;
    // The allocator and its context belong to this session, so the one used to prepare the image
    // was not affected. The counter must live as long as the session can still call it.
    session->cache_allocator = {no_memory_for_a_cache, &asked};
    // The mode is copied because it is a parameter of the outer lambda and is gone when the inner
    // one runs. The session and the image are held by reference and outlive the rows.
    auto mount = [&](MountMode mode) {
        return [&, mode] { return vl_mount(session.get(), img.path.c_str(), 0, mode).status(); };
    };
    const struct {
        const char* name;
        std::function<Status()> run;
    } rows[] = {
        {"read-write mount", mount(MOUNT_READWRITE)},
        {"mount read-write where it can be", mount(MOUNT_READWRITE_WANTED)},
        {"read-only mount", mount(MOUNT_READONLY)},
        {"format", [&] { return vl_format(session.get(), img.path.c_str(), 0, "New"); }},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(qtest::outcome(r.run()),
                  state_of("not enough memory for the block cache", ENOMEM))
            << r.name;
        // Comparing inside EXPECT_TRUE makes a mismatch print the row's name and not two whole
        // disk images.
        EXPECT_TRUE(qtest::read_file(img.path) == before) << r.name << " changed the medium";
        EXPECT_TRUE(session->volumes.empty()) << r.name;
        // The image has to be alone in its directory, so a failed call leaves no file of its own
        // beside it.
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(img.dir.path()))
            left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"vol.img"}) << r.name;
    }
    // One request per row: MOUNT_READWRITE_WANTED does not take a missing cache for a medium that
    // refuses writing and try again read-only.
    EXPECT_EQ(asked, 4);
    // With the default allocator back, the same session can mount the volume, so the failures left
    // no lasting mark on it.
    session->cache_allocator = {};
    Volume* vol = qtest::or_null(vl_mount(session.get(), img.path.c_str(), 0, MOUNT_READWRITE));
    ASSERT_NE(vol, nullptr);
    DirEntry ent;
    EXPECT_EQ(qtest::outcome(vl_stat(vol, ":Kept", &ent)), "ok");
    EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    EXPECT_VOLUME_CONSISTENT(img.path);
}

}  // namespace

}  // namespace quivane
