/*
 * Checks the host file calls against real files: locks, reads and writes at an offset, file
 * identity, and the making, opening and renaming of files without harm to what is already there.
 * Each test works in a scratch directory of its own, so the tests may run in any order. The
 * failures tested return -1 with the reason in errno, which has to be read before another call can
 * change it.
 */
#include "platform/host_medium.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/host.h"
#include "support/harness.h"

namespace quivane {

// A lock belongs to the open file description: a second open of the same
// file sees it and cannot take it, a dup of the first shares it.
TEST(HostMedium, WriteLockOfTheOpenFileDescription) {
    qtest::ScratchDir dir;
    std::string path = dir.file("medium.img");
    qtest::write_file(path, std::string(4096, '\0'));
    // Two opens in one process give two descriptions, so the test needs no second process. Locks
    // owned by the process would not conflict here.
    int first = host_open(path.c_str(), HOST_READ | HOST_WRITE);
    int second = host_open(path.c_str(), HOST_READ | HOST_WRITE);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_FALSE(host_locked_elsewhere(second));
    ASSERT_EQ(host_lock_range(first, 0, 1), 0);
    int shared = host_dup(first);
    EXPECT_EQ(host_lock_range(shared, 0, 1), 0) << "a dup shares the description";
    // The description's own lock does not count as held elsewhere.
    EXPECT_FALSE(host_locked_elsewhere(first));
    EXPECT_TRUE(host_locked_elsewhere(second));
    EXPECT_EQ(host_lock_range(second, 0, 1), -1);
    // POSIX allows either error for a lock that conflicts.
    EXPECT_TRUE(errno == EACCES || errno == EAGAIN) << errno;
    // Closing one descriptor must not drop the lock while another shares the description. A
    // classic POSIX record lock would be lost here.
    host_close(shared);
    EXPECT_TRUE(host_locked_elsewhere(second)) << "held while the description is open";
    host_close(first);
    EXPECT_FALSE(host_locked_elsewhere(second));
    host_close(second);
}

TEST(HostMedium, TransfersSeeksAndIdentity) {
    qtest::ScratchDir dir;
    std::string path = dir.file("sparse.img"), other = dir.file("other.img"),
                link = dir.file("link.img");
    int fd = host_open(path.c_str(), HOST_READ | HOST_WRITE | HOST_CREATE);
    ASSERT_GE(fd, 0);
    // Growing the empty file to 1 MiB writes no data, so all but the four bytes put at 4096 can
    // stay a hole.
    ASSERT_EQ(host_truncate(fd, 1 << 20), 0);
    EXPECT_EQ(host_pwrite_part(fd, "data", 4, 4096), 4);
    char back[8] = {};
    // Eight bytes are asked for where two remain: the count is short and it is no error. Reading
    // at the very end gives 0.
    EXPECT_EQ(host_pread_part(fd, back, sizeof back, (1 << 20) - 2), 2) << "short at the end";
    EXPECT_EQ(host_pread_part(fd, back, 4, 4096), 4);
    EXPECT_EQ(std::string(back, 4), "data");
    EXPECT_EQ(host_pread_part(fd, back, 4, 1 << 20), 0);
    // Holes are reported where the file system keeps them; data is always found.
    int64_t data = host_seek_data(fd, 0);
    // 4096 where holes are kept, 0 where the file system counts the whole file as data.
    EXPECT_TRUE(data == 0 || data == 4096) << data;
    // No data follows 8192, which is ENXIO where holes are kept; elsewhere the call succeeds and
    // there is nothing to check.
    if (host_seek_data(fd, 8192) < 0) {
        EXPECT_EQ(errno, ENXIO);
    }
    EXPECT_EQ(host_datasync(fd), 0);

    qtest::write_file(other, "x");
    // A hard link is a second name for the same file, so comparing paths would take one medium for
    // two.
    ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
    HostFileId a, b, c, open_a;
    ASSERT_EQ(host_file_id(path.c_str(), &a), 0);
    ASSERT_EQ(host_file_id(link.c_str(), &b), 0);
    ASSERT_EQ(host_file_id(other.c_str(), &c), 0);
    ASSERT_EQ(host_fd_file_id(fd, &open_a), 0);
    EXPECT_TRUE(host_same_medium(a, b));
    EXPECT_TRUE(host_same_medium(a, open_a));
    EXPECT_FALSE(host_same_medium(a, c));
    EXPECT_EQ(host_file_id(dir.file("missing").c_str(), &c), -1);
    EXPECT_EQ(errno, ENOENT);
    host_close(fd);
}

// A journal is made afresh, and what may be one is opened only when it is
// a regular file: nothing already at the path is truncated or followed,
// and a FIFO is not waited on.
TEST(HostMedium, PrivateFilesAreMadeAfreshAndOpenedOnlyWhenRegular) {
    qtest::ScratchDir dir;
    std::string fresh = dir.file("journal"), old = dir.file("old-journal");
    std::string link = dir.file("link"), target = dir.file("target"), fifo = dir.file("fifo");
    qtest::write_file(old, "old contents");
    // The target is never made, so a create that followed the link would leave a file there, which
    // the check on target below would find.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int fd = host_create_private(fresh.c_str());
    ASSERT_GE(fd, 0);
    host_close(fd);
    struct stat st;
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const std::string& taken : {old, link, fifo}) {
        EXPECT_EQ(host_create_private(taken.c_str()), -1) << taken;
        EXPECT_EQ(errno, EEXIST) << taken;
    }
    EXPECT_EQ(qtest::read_file(old), "old contents");
    EXPECT_FALSE(qtest::file_exists(target));

    struct Case {
        std::string path;
        int error;  // 0: opens
    };
    // The dangling link gives ELOOP and not ENOENT, so it is refused as a link before its target
    // matters. A plain open of the FIFO for reading would wait for a writer and hang the test.
    for (const Case& c : {Case{old, 0}, Case{link, ELOOP}, Case{fifo, EINVAL},
                          Case{dir.path(), EINVAL}, Case{dir.file("missing"), ENOENT}}) {
        fd = host_open_regular(c.path.c_str());
        EXPECT_EQ(fd < 0 ? errno : 0, c.error) << c.path;
        if (fd >= 0) host_close(fd);
    }
    EXPECT_EQ(host_can_create_in(dir.file("").c_str()), 0);
    EXPECT_EQ(host_can_create_in(dir.file("missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

// What lies at a path is told without following a link; a file is renamed
// only to a name that is free.
TEST(HostMedium, EntriesAndRenamingWithoutReplacing) {
    qtest::ScratchDir dir;
    std::string a = dir.file("a"), b = dir.file("b"), link = dir.file("link");
    qtest::write_file(a, "abc");
    qtest::write_file(b, "kept");
    ASSERT_EQ(symlink(a.c_str(), link.c_str()), 0);
    HostEntry e;
    // The same path is asked about twice: host_entry tells of the link itself, host_stat_entry of
    // the three-byte file it leads to.
    ASSERT_EQ(host_entry(link.c_str(), &e), 0);
    EXPECT_EQ(e.kind, HostEntryKind::symlink);
    ASSERT_EQ(host_stat_entry(link.c_str(), &e), 0);
    EXPECT_EQ(e.kind, HostEntryKind::regular);
    EXPECT_EQ(e.size, 3);
    EXPECT_EQ(e.owner, host_user());
    // A plain rename would replace b without a word.
    EXPECT_EQ(host_rename_new(a.c_str(), b.c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(qtest::read_file(b), "kept");
    EXPECT_EQ(host_rename_new(a.c_str(), dir.file("c").c_str()), 0);
    EXPECT_FALSE(qtest::file_exists(a));
    EXPECT_EQ(qtest::read_file(dir.file("c")), "abc");
    std::string made = dir.file("made");
    EXPECT_EQ(host_make_private_dir(made.c_str()), 0);
    EXPECT_EQ(host_make_private_dir(made.c_str()), 0) << "already this user's";
    // The link now leads nowhere, since a has become c; a link in the directory's place is
    // refused, not followed.
    EXPECT_EQ(host_make_private_dir(link.c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
}

}  // namespace quivane
