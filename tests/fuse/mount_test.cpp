// qfuse on a real mount: host tools copy trees in and out, move and remove
// them, and read at once; refusals carry the errno a user expects; Finder
// information and resource forks cross as extended attributes; changes
// reach the medium without an unmount, at fsync and on SIGTERM; a medium
// that may only be read mounts read-only, as does an HFS+ volume, its names
// UTF-8 and its own extended attributes shown. Every volume changed ends judged
// by our checker and Apple's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuse/fuse_mount.h"
#include "hfs/library.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

using qtest::FuseMount;
using qtest::shell;

class Mount : public ::testing::Test {
   protected:
    void SetUp() override {
        if (std::string why = qtest::fuse_skip_reason(); !why.empty()) GTEST_SKIP() << why;
        image = qtest::format_volume(s, "Mnt", "disk.img", 40000);
        point = s.file("mnt");
    }

    // Runs the script in the session's directory, where the mount is mnt:
    // it must succeed.
    void must(const std::string& script) const {
        qtest::ShellResult r = shell(s.dir(), script);
        ASSERT_EQ(r.status, 0) << script << "\n" << r.out;
    }

    qtest::Session s;
    std::string image, point;
};

// A host tree with what a copy must keep: folders in folders, an empty
// file, one of many blocks, a name in Mac Roman's characters, a ':' (a '/'
// on the volume) and modification times.
constexpr const char* MAKE_TREE =
    "mkdir -p src/a/b src/c && printf 'hello\\n' > src/a/one && : > src/a/b/empty && "
    "head -c 300001 /dev/urandom > src/c/big && printf x > 'src/café ñ' && "
    "printf y > 'src/x:y' && touch -d '2001-02-03 04:05:06' src/a/one src/c/big";

TEST_F(Mount, TreesCopiedInAndOutComeBackByteForByte) {
    must(MAKE_TREE);
    {
        FuseMount m(image, point);
        ASSERT_TRUE(m.mounted()) << m.log();
        must(
            "cp -a src mnt/ && diff -r src mnt/src && "
            "[ \"$(stat -c %Y src/c/big)\" = \"$(stat -c %Y mnt/src/c/big)\" ] && "
            "tar -C mnt -cf out.tar src && mkdir t && tar -C t -xf out.tar && diff -r src t/src && "
            "cp -a mnt/src back && diff -r src back && "
            "/usr/bin/python3 -c 'import shutil; shutil.copytree(\"src\", \"mnt/py\")' && "
            "diff -r src mnt/py && "
            "[ \"$(find mnt | wc -l)\" = 19 ] && du -s mnt > /dev/null && "
            "mv mnt/py/a mnt/moved && diff -r src/a mnt/moved && [ ! -e mnt/py/a ] && "
            "rm -r mnt/py && [ ! -e mnt/py ] && ls -iR mnt > inodes");
        ASSERT_EQ(m.unmount(), 0) << m.log();
    }
    ASSERT_VOLUME_CONSISTENT(image);
    // The host's ':' is the volume's '/', and its characters are Mac Roman's.
    EXPECT_TRUE(qtest::medium_has(image, ":src:x/y"));
    EXPECT_TRUE(qtest::medium_has(image, ":src:caf\x8E \x96"));
    EXPECT_EQ(qtest::medium_fork(image, ":src:c:big", 0), qtest::read_file(s.file("src/c/big")));
    FuseMount again(image, point);
    ASSERT_TRUE(again.mounted()) << again.log();
    // Inode numbers are catalog IDs: the same at the next mount.
    must("diff -r src mnt/src && diff -r src/a mnt/moved && ls -iR mnt | diff inodes -");
    ASSERT_EQ(again.unmount(), 0) << again.log();
}

// rsync writes each file under a temporary name and renames it over the
// old one, then sets its mode and time.
TEST_F(Mount, RsyncCopiesATreeInAndOutAndAgainOverIt) {
    if (access("/usr/bin/rsync", X_OK) != 0) GTEST_SKIP() << "rsync is not installed";
    must(MAKE_TREE);
    {
        FuseMount m(image, point);
        ASSERT_TRUE(m.mounted()) << m.log();
        must(
            "rsync -a src/ mnt/rs/ && diff -r src mnt/rs && "
            "[ \"$(stat -c %Y src/a/one)\" = \"$(stat -c %Y mnt/rs/a/one)\" ] && "
            "printf changed > src/a/one && touch -d '2003-01-01' src/a/one && "
            "rsync -a src/ mnt/rs/ && diff -r src mnt/rs && rsync -a mnt/rs/ back/ && "
            "diff -r src back");
        ASSERT_EQ(m.unmount(), 0) << m.log();
    }
    ASSERT_VOLUME_CONSISTENT(image);
    EXPECT_EQ(qtest::medium_fork(image, ":rs:a:one", 0), "changed");
}

TEST_F(Mount, SeveralReadersReadAtOnce) {
    must("head -c 2000000 /dev/urandom > big");
    FuseMount m(image, point);
    ASSERT_TRUE(m.mounted()) << m.log();
    must(
        "cp big mnt/big && for i in 1 2 3 4 5 6; do cmp big mnt/big & done; "
        "for j in 1 2 3 4 5 6; do wait %$j || exit 1; done");
    ASSERT_EQ(m.unmount(), 0) << m.log();
    ASSERT_VOLUME_CONSISTENT(image);
}

// Each refused call and the errno it meets, tried by Python on the mount.
TEST_F(Mount, WhatHfsCannotHoldIsRefusedWithTheExpectedErrno) {
    FuseMount m(image, point);
    ASSERT_TRUE(m.mounted()) << m.log();
    std::string script = R"(
import errno, os, sys
os.chdir("mnt")
open("f", "w").write("data")
os.mkdir("d"); open("d/in", "w").close()
open("locked", "w").write("x"); os.chmod("locked", 0o444)
def tell(what, call):
    try:
        call(); print(what, "ok")
    except OSError as e:
        print(what, errno.errorcode[e.errno])
tell("symlink", lambda: os.symlink("f", "s"))
tell("link", lambda: os.link("f", "h"))
tell("fifo", lambda: os.mkfifo("p"))
tell("device", lambda: os.mknod("c", 0o20644, os.makedev(1, 3)))
tell("long name", lambda: open("n" * 32, "w"))
tell("31 bytes", lambda: open("n" * 31, "w"))
tell("no Mac Roman", lambda: open("\u65e5", "w"))
tell("rmdir full", lambda: os.rmdir("d"))
tell("unlink folder", lambda: os.unlink("d"))
tell("rmdir file", lambda: os.rmdir("f"))
tell("into itself", lambda: os.rename("d", "d/sub"))
tell("folder over file", lambda: os.rename("d", "f"))
tell("write locked", lambda: open("locked", "w"))
tell("chown", lambda: os.chown("f", 4321, -1))
tell("other xattr", lambda: os.setxattr("f", "user.other", b"v"))
tell("short type", lambda: os.setxattr("f", "hfs.type", b"abc"))
tell("no fork", lambda: os.getxattr("f", "user.com.apple.ResourceFork"))
tell("folder type", lambda: os.getxattr("d", "hfs.type"))
)";
    qtest::write_file(s.file("refusals.py"), script);
    qtest::ShellResult r = shell(s.dir(), "/usr/bin/python3 refusals.py");
    ASSERT_EQ(r.status, 0) << r.out;
    // A locked file has no write bit: the kernel itself refuses a user
    // (EACCES); root passes its check and meets the lock (EPERM).
    const std::string locked = geteuid() == 0 ? "EPERM" : "EACCES";
    EXPECT_EQ(r.out,
              "symlink EPERM\nlink EPERM\nfifo EPERM\ndevice EPERM\nlong name ENAMETOOLONG\n"
              "31 bytes ok\nno Mac Roman EINVAL\nrmdir full ENOTEMPTY\nunlink folder EISDIR\n"
              "rmdir file ENOTDIR\ninto itself EINVAL\nfolder over file ENOTDIR\n"
              "write locked " +
                  locked +
                  "\nchown EPERM\nother xattr ENOTSUP\nshort type ERANGE\n"
                  "no fork ENODATA\nfolder type ENODATA\n");
    ASSERT_EQ(m.unmount(), 0) << m.log();
    ASSERT_VOLUME_CONSISTENT(image);
}

TEST_F(Mount, FinderInformationAndTheResourceForkAreAttributes) {
    std::string rsrc;
    for (int i = 0; i < 30000; i++) rsrc += static_cast<char>(i * 7);
    qtest::write_file(s.file("rsrc"), rsrc);
    FuseMount m(image, point, {"-o", "type=TEXT,creator=ttxt"});
    ASSERT_TRUE(m.mounted()) << m.log();
    std::string script = R"(
import os
os.chdir("mnt")
open("new", "w").write("data")
print(os.getxattr("new", "hfs.type"), os.getxattr("new", "hfs.creator"))
open("f", "w").write("data")
os.setxattr("f", "hfs.type", b"APPL"); os.setxattr("f", "hfs.creator", b"quiv")
os.setxattr("f", "user.com.apple.ResourceFork", open("../rsrc", "rb").read())
info = os.getxattr("f", "user.com.apple.FinderInfo")
print(len(info), info[:8], sorted(os.listxattr("f")))
assert os.getxattr("f", "user.com.apple.ResourceFork") == open("../rsrc", "rb").read()
os.mkdir("d")
os.setxattr("d", "user.com.apple.FinderInfo", bytes(range(32)))
print(os.getxattr("d", "user.com.apple.FinderInfo")[:16] == bytes(range(16)))
os.setxattr("new", "user.com.apple.FinderInfo", b"MooVTVOD" + bytes(24))
print(os.getxattr("new", "hfs.type"))
os.chmod("f", 0o444)
os.utime("f", (981173106, 981173106))
)";
    qtest::write_file(s.file("xattrs.py"), script);
    qtest::ShellResult r = shell(s.dir(), "/usr/bin/python3 xattrs.py");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out,
              "b'TEXT' b'ttxt'\n32 b'APPLquiv' ['hfs.creator', 'hfs.type', "
              "'user.com.apple.FinderInfo', 'user.com.apple.ResourceFork']\nTrue\nb'MooV'\n");
    ASSERT_EQ(m.unmount(), 0) << m.log();
    ASSERT_VOLUME_CONSISTENT(image);
    DirEntry f = qtest::medium_stat(image, ":f");
    EXPECT_STREQ(f.type, "APPL");
    EXPECT_STREQ(f.creator, "quiv");
    EXPECT_TRUE(f.flags & ENTRY_LOCKED);
    EXPECT_EQ(f.mddate, 981173106);
    EXPECT_EQ(qtest::medium_fork(image, ":f", 1), rsrc);
    EXPECT_EQ(qtest::medium_fork(image, ":f", 0), "data");
    EXPECT_STREQ(qtest::medium_stat(image, ":new").creator, "TVOD");
}

TEST_F(Mount, ChangesReachTheMediumAtFsyncAfterASecondAndOnSigterm) {
    FuseMount m(image, point);
    ASSERT_TRUE(m.mounted()) << m.log();
    must(
        "/usr/bin/python3 -c 'import os; f = open(\"mnt/synced\", \"w\"); f.write(\"x\"); "
        "f.flush(); os.fsync(f.fileno())'");
    EXPECT_TRUE(qtest::medium_has(image, ":synced"));
    must("echo later > mnt/later");
    EXPECT_FALSE(qtest::medium_has(image, ":later"));
    must("sleep 1.6");
    EXPECT_EQ(qtest::medium_fork(image, ":later", 0), "later\n");
    // The medium is locked for writing as long as the mount lasts.
    int fd = open(image.c_str(), O_RDONLY);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_len = 1;
    ASSERT_EQ(fcntl(fd, F_OFD_GETLK, &probe), 0);
    EXPECT_NE(probe.l_type, F_UNLCK);
    close(fd);
    must("echo last > mnt/last");
    kill(m.pid(), SIGTERM);
    EXPECT_EQ(m.wait(), 0) << m.log();
    EXPECT_FALSE(qtest::is_mount_point(point));
    EXPECT_EQ(qtest::medium_fork(image, ":last", 0), "last\n");
    ASSERT_EQ(m.unmount(), 0);
    ASSERT_VOLUME_CONSISTENT(image);
}

TEST_F(Mount, MediaThatMayOnlyBeReadMountReadOnly) {
    {
        FuseMount m(image, point, {"-o", "ro"});
        ASSERT_TRUE(m.mounted()) << m.log();
        qtest::ShellResult r = shell(s.dir(), "touch mnt/x");
        EXPECT_NE(r.out.find("Read-only file system"), std::string::npos) << r.out;
        ASSERT_EQ(m.unmount(), 0) << m.log();
    }
    // A DiskCopy 4.2 image whose header's data size is not the data's.
    qtest::must_run(s, "qformat", {"-d", "-s", "800K", "floppy.image"});
    std::string floppy = qtest::read_file(s.file("floppy.image"));
    floppy[66] = 0x7e;  // dataSize (big-endian at 64): 512 bytes short of the data
    qtest::write_file(s.file("floppy.image"), floppy);
    FuseMount m(s.file("floppy.image"), point);
    ASSERT_TRUE(m.mounted()) << m.log();
    qtest::ShellResult r = shell(s.dir(), "ls mnt && mkdir mnt/x");
    EXPECT_NE(r.out.find("Read-only file system"), std::string::npos) << r.out;
    ASSERT_EQ(m.unmount(), 0) << m.log();
    EXPECT_NE(m.log().find("mounted for reading only"), std::string::npos) << m.log();
    EXPECT_EQ(qtest::read_file(s.file("floppy.image")), floppy);
}

TEST_F(Mount, AFileGrowsPastItsEndWithZerosAndShrinks) {
    FuseMount m(image, point);
    ASSERT_TRUE(m.mounted()) << m.log();
    must(
        "printf end | dd of=mnt/sparse bs=1 seek=5000000 2>/dev/null && "
        "[ \"$(stat -c %s mnt/sparse)\" = 5000003 ] && "
        "[ \"$(head -c 5000000 mnt/sparse | tr -d '\\000' | wc -c)\" = 0 ] && "
        "truncate -s 10 mnt/sparse && [ \"$(stat -c %s mnt/sparse)\" = 10 ] && "
        "truncate -s 20 mnt/sparse && [ \"$(tr -d '\\000' < mnt/sparse | wc -c)\" = 0 ]");
    ASSERT_EQ(m.unmount(), 0) << m.log();
    ASSERT_VOLUME_CONSISTENT(image);
    EXPECT_EQ(qtest::medium_fork(image, ":sparse", 0), std::string(20, '\0'));
}

// HFS has no holes: a file made 1 GiB long takes its blocks and zeros them,
// and the few bytes written at its end come back after 1 GiB of zeros, at
// this mount and the next.
TEST_F(Mount, AFileOfOneGibibyteReadsAsZerosAndWhatWasWrittenAtItsEnd) {
    std::string big = s.file("big.img");
    {
        FILE* f = fopen(big.c_str(), "wb");
        ASSERT_TRUE(f && ftruncate(fileno(f), off_t{1100} << 20) == 0);
        fclose(f);
    }
    qtest::RunResult made = s.run("qformat", {"-l", "Big", big});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string reads_back =
        "[ \"$(stat -c %s mnt/big)\" = 1073741824 ] && [ \"$(tail -c 3 mnt/big)\" = end ] && "
        "[ \"$(tr -d '\\000' < mnt/big)\" = end ]";
    {
        FuseMount m(big, point);
        ASSERT_TRUE(m.mounted()) << m.log();
        must(
            "truncate -s 1G mnt/big && printf end | dd of=mnt/big bs=1 seek=1073741821 "
            "conv=notrunc 2>/dev/null && " +
            reads_back);
        ASSERT_EQ(m.unmount(), 0) << m.log();
    }
    ASSERT_VOLUME_CONSISTENT(big);
    FuseMount again(big, point);
    ASSERT_TRUE(again.mounted()) << again.log();
    must(reads_back);
    ASSERT_EQ(again.unmount(), 0) << again.log();
}

}  // namespace

}  // namespace quivane

namespace quivane {

namespace {

// A folder of 30000 entries lists whole in many pieces, and goes with rm -r.
// (The newest file stays: Apple's checker takes a next catalog ID more than
// 4096 above the highest in use for damage, as after removing every file.)
TEST_F(Mount, AFolderOfThirtyThousandEntries) {
    must(
        "mkdir -p host/many && cd host/many && "
        "/usr/bin/python3 -c 'for i in range(30000): open(\"f%d\" % i, \"w\").close()'");
    qtest::RunOptions here;
    here.cwd = s.dir();
    qtest::RunResult copied = s.run("qcopy", {"-R", "host/many", ":"}, here);
    ASSERT_EQ(copied.status, 0) << copied.err;
    FuseMount m(image, point);
    ASSERT_TRUE(m.mounted()) << m.log();
    must(
        "[ \"$(ls -f mnt/many | wc -l)\" = 30002 ] && [ \"$(ls mnt/many | sort | uniq | wc -l)\" = "
        "30000 ] && [ -f mnt/many/f29999 ] && echo new > mnt/many/zz && "
        "[ \"$(find mnt/many -type f | wc -l)\" = 30001 ] && mv mnt/many/zz mnt/ && rm -r mnt/many "
        "&& [ ! -e mnt/many ]");
    ASSERT_EQ(m.unmount(), 0) << m.log();
    ASSERT_VOLUME_CONSISTENT(image);
}

// The mount helper's convention: mount -t fuse.qfuse medium mountpoint -o
// options has mount.fuse3 run qfuse medium mountpoint -o options.
TEST_F(Mount, MountsThroughTheMountHelper) {
    if (geteuid() != 0) GTEST_SKIP() << "mount -t needs root";
    if (access("/usr/sbin/mount.fuse3", X_OK) != 0)
        GTEST_SKIP() << "mount.fuse3 is not installed (Debian package fuse3)";
    // What mount -t fuse.qfuse runs, its PATH being the system's.
    must("mkdir -p mnt && PATH=" + qtest::shell_word(qtest::build_dir()) +
         ":$PATH mount.fuse3 disk.img mnt -t qfuse -o uid=4321,umask=077 && "
         "[ \"$(stat -c %u:%a mnt)\" = 4321:700 ] && echo via > mnt/helper && "
         "grep -q ' fuse.qfuse ' /proc/mounts && umount mnt");
    // The daemon lets the medium go once it has written everything out.
    for (int i = 0; i < 500; i++) {
        int fd = open(image.c_str(), O_RDONLY);
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_len = 1;
        bool held = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
        close(fd);
        if (!held) break;
        usleep(10000);
    }
    EXPECT_EQ(qtest::medium_fork(image, ":helper", 0), "via\n");
    ASSERT_VOLUME_CONSISTENT(image);
}

}  // namespace

}  // namespace quivane

namespace quivane {

namespace {

// A user who is not root mounts a volume of his own, changes it and has it
// unmounted (fusermount3 does the kernel's mount for him).
TEST_F(Mount, AUserWhoIsNotRootMountsAndWrites) {
    if (geteuid() != 0) GTEST_SKIP() << "every mount of this run is a user's already";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    // Where that user may enter: a copy of qfuse, the image and the mountpoint.
    qtest::ScratchDir shared;
    chmod(shared.path().c_str(), 0755);
    const std::string qfuse = shared.file("qfuse"), disk = shared.file("disk.img");
    qtest::write_file(qfuse, qtest::read_file(qtest::build_dir() + "/qfuse"));
    qtest::write_file(disk, qtest::read_file(image));
    mkdir(shared.file("mnt").c_str(), 0755);
    for (const std::string& p : {shared.path(), qfuse, disk, shared.file("mnt")})
        ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0) << p;
    chmod(qfuse.c_str(), 0755);
    const std::string as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    {
        FuseMount m(disk, shared.file("mnt"), {},
                    {"env", "HOME=" + shared.path(), "setpriv", "--reuid=65534", "--regid=65534",
                     "--clear-groups"},
                    qfuse);
        ASSERT_TRUE(m.mounted()) << m.log();
        qtest::ShellResult r =
            shell(shared.path(), as_user +
                                     "sh -c 'echo mine > mnt/f && mkdir mnt/d && "
                                     "stat -c %u mnt/f && cat mnt/f'");
        EXPECT_EQ(r.out, "65534\nmine\n");
        ASSERT_EQ(m.unmount(), 0) << m.log();
    }
    ASSERT_VOLUME_CONSISTENT(disk);
    EXPECT_EQ(qtest::medium_fork(disk, ":f", 0), "mine\n");
}

}  // namespace

}  // namespace quivane

namespace quivane {

namespace {

// Damage met while mounted fails the request that meets it with EIO and
// the log names the tree and node; the daemon goes on serving the rest.
TEST_F(Mount, DamageFailsTheRequestThatMeetsItWithEio) {
    qtest::hfs_make_dir(image, ":Sound");
    qtest::hfs_make_dir(image, ":Hurt");
    for (int i = 0; i < 60; i++)
        qtest::hfs_make_file(image, ":Hurt:damaged leaf entry number " + std::to_string(i));
    // The catalog's node holding the last of them gets a node kind no
    // tree has.
    std::string bytes = qtest::read_file(image);
    size_t at = bytes.rfind("damaged leaf entry number 59");
    ASSERT_NE(at, std::string::npos);
    bytes[at / 512 * 512 + 8] = 0x55;  // ndType
    qtest::write_file(image, bytes);
    FuseMount m(image, point);
    ASSERT_TRUE(m.mounted()) << m.log();
    qtest::ShellResult r = shell(s.dir(), "ls mnt/Hurt > /dev/null; ls mnt/Sound && echo served");
    EXPECT_NE(r.out.find("Input/output error"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("served"), std::string::npos) << r.out;
    ASSERT_EQ(m.unmount(), 0) << m.log();
    EXPECT_NE(m.log().find("catalog tree, node"), std::string::npos) << m.log();
}

}  // namespace

}  // namespace quivane

namespace quivane {

namespace {

// -o nosync and QUIVANE_SYNC=no leave the write-out's blocks in the host's
// cache, as they do for the commands; by default it waits for them.
TEST_F(Mount, NosyncLeavesTheWriteOutToTheHostsCache) {
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    struct Row {
        std::vector<std::string> prefix;
        std::vector<std::string> options;
        bool waits;
    };
    const std::string log = s.file("strace.log");
    const std::vector<std::string> traced = {"strace", "-o", log, "-e", "trace=fdatasync"};
    std::vector<std::string> unsynced_env = traced;
    unsynced_env.insert(unsynced_env.begin(), {"env", "QUIVANE_SYNC=no"});
    const Row rows[] = {
        {traced, {}, true},
        {traced, {"-o", "nosync"}, false},
        {unsynced_env, {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.options.empty() ? row.prefix.front() : row.options.back());
        FuseMount m(image, point, row.options, row.prefix);
        ASSERT_TRUE(m.mounted()) << m.log();
        must(
            "/usr/bin/python3 -c 'import os; f = open(\"mnt/f\", \"a\"); f.write(\"x\"); "
            "f.flush(); os.fsync(f.fileno())'");
        ASSERT_EQ(m.unmount(), 0) << m.log();
        EXPECT_EQ(qtest::read_file(log).find("fdatasync(") != std::string::npos, row.waits)
            << qtest::read_file(log);
    }
    ASSERT_VOLUME_CONSISTENT(image);
    EXPECT_EQ(qtest::medium_fork(image, ":f", 0), "xxx");
}

}  // namespace

}  // namespace quivane

namespace quivane {

namespace {

// Another file system of the interface's table mounts too: an MFS volume,
// which the library only reads, mounts read-only and lists its folders.
TEST_F(Mount, AnMfsVolumeMountsReadOnly) {
    if (access("/usr/bin/perl", X_OK) != 0) GTEST_SKIP() << "perl is not installed";
    must("perl '" + qtest::source_dir() + "/tests/images/mfs/make-mfs.pl' mfs.img");
    const std::string before = qtest::read_file(s.file("mfs.img"));
    FuseMount m(s.file("mfs.img"), point);
    ASSERT_TRUE(m.mounted()) << m.log();
    qtest::ShellResult r =
        shell(s.dir(), "ls mnt | head -2; cat mnt/ReadMe > /dev/null && touch mnt/x");
    EXPECT_EQ(r.out.substr(0, r.out.find("touch")), "Desktop\nEmpty Folder\n") << r.out;
    EXPECT_NE(r.out.find("Read-only file system"), std::string::npos) << r.out;
    ASSERT_EQ(m.unmount(), 0) << m.log();
    EXPECT_NE(m.log().find("MFS volumes are read-only"), std::string::npos) << m.log();
    EXPECT_EQ(qtest::read_file(s.file("mfs.img")), before);
}

}  // namespace

}  // namespace quivane

namespace quivane {

namespace {

// Once it leaves the terminal the daemon works from /: the journal it
// writes is still the one beside the medium named by a relative path.
TEST_F(Mount, TheDaemonKeepsItsJournalBesideTheMedium) {
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    // The daemon is traced with the children it starts, and a traced
    // set-user-ID fusermount3 mounts nothing for a user.
    if (geteuid() != 0) GTEST_SKIP() << "a user's fusermount3 cannot mount under strace -f";
    must("mkdir mnt && strace -f -o trace.log -e trace=openat " +
         qtest::shell_word(qtest::build_dir()) +
         "/qfuse disk.img mnt & n=0; until grep -q \" $PWD/mnt fuse\" /proc/mounts; do "
         "n=$((n + 1)); [ $n -lt 500 ] || exit 1; sleep 0.01; done; "
         "/usr/bin/python3 -c 'import os; f = open(\"mnt/f\", \"w\"); f.write(\"x\"); "
         "f.flush(); os.fsync(f.fileno())' && fusermount3 -u mnt; wait");
    std::string trace = qtest::read_file(s.file("trace.log"));
    EXPECT_NE(trace.find("\"" + image + "-journal\""), std::string::npos) << trace;
    EXPECT_EQ(trace.find("\"disk.img-journal\""), std::string::npos) << trace;
    ASSERT_VOLUME_CONSISTENT(image);
    EXPECT_EQ(qtest::medium_fork(image, ":f", 0), "x");
}

}  // namespace

TEST_F(Mount, AnHfsPlusVolumeMountsForReadingWithUnicodeNamesAndItsAttributes) {
    std::string plus = s.file("plus.img");
    qtest::RunResult made = qtest::run(
        "/usr/bin/perl",
        {qtest::source_dir() + "/tests/images/plus/make-plus-fixture.pl", plus, "attrs=1"});
    ASSERT_EQ(made.status, 0) << made.err;
    std::string before = qtest::read_file(plus);
    FuseMount m(plus, point);
    ASSERT_TRUE(m.mounted()) << m.log();
    std::string script = R"(
import os
os.chdir("mnt")
print(sorted(os.listdir(".")))
print(open("Caf\u00e9").read(), end="")
print(open("Link").read(), end="")
print([n for n in os.listxattr("ReadMe") if "example" in n])
print(os.getxattr("ReadMe", "user.com.example.inline"), len(os.getxattr("ReadMe", "user.org.example.fork")))
try:
    os.mkdir("new")
except OSError as e:
    print("mkdir", e.errno)
)";
    qtest::write_file(s.file("plus.py"), script);
    qtest::ShellResult r = shell(s.dir(), "/usr/bin/python3 plus.py");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out,
              "['Caf\xC3\xA9', 'Frag', 'Link', 'ReadMe', 'Rsrc', 'Sub', 'Sym']\naccent\nlinked\n"
              "['user.com.example.inline', 'user.org.example.fork']\nb'inline value' 5000\n"
              "mkdir 30\n");
    ASSERT_EQ(m.unmount(), 0) << m.log();
    EXPECT_EQ(qtest::read_file(plus), before) << "the medium was written";
}

}  // namespace quivane
