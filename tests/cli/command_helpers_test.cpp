/*
 * Checks the helpers the commands share: the wording of error and usage lines, the volume summary,
 * the mounting of the recorded current volume and the absolute path of its directory. The tests
 * call a helper in process and compare the text that capture collects from stdout or stderr. Those
 * built on VolumeHelpers share a freshly formatted image and its creation date, from which they
 * make the record handed to mount_current_volume. A volume it returns is released to a raw
 * pointer, so the test itself must unmount it. The damaged-catalog test runs the real commands on
 * an image it has patched.
 */
#include "cli/command_helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "cli/invocation.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/library_session.h"
#include "support/outcome.h"

namespace quivane {

namespace {

// What fn writes to the descriptor fd (1 or 2), captured through a file.
std::string capture(int fd, const std::function<void()>& fn) {
    qtest::ScratchDir dir;
    std::string path = dir.file("captured");
    FILE* stream = fd == 1 ? stdout : stderr;
    // Text buffered before the call must reach the old destination first, or it would turn up in
    // the captured file.
    fflush(stream);
    // The duplicate keeps the old destination open while fd points at the file; it is put back and
    // closed after fn has run.
    int saved = dup(fd);
    FILE* f = fopen(path.c_str(), "w");
    dup2(fileno(f), fd);
    fn();
    // The stream still buffers what fn printed. Flushing after the descriptor is restored would
    // send that text to the real output and leave the file empty.
    fflush(stream);
    dup2(saved, fd);
    close(saved);
    fclose(f);
    return qtest::read_file(path);
}

}  // namespace

TEST(ReportError, ThreeFormsFromTheFailure) {
    struct Case {
        const char* message;
        int err;
        std::string plain;   // report_failure("/img/disk.img", ...)
        std::string quoted;  // report_path_failure("Disk:File", ...)
    };
    // The rows cover the three forms: an error code alone gives the system's text with a small
    // first letter, a message with a code puts the system's text in parentheses, and a message
    // with code 0 stands alone.
    const Case cases[] = {
        {nullptr, ENOENT, "qls: /img/disk.img: no such file or directory\n",
         "qls: \"Disk:File\": no such file or directory\n"},
        {"not a Macintosh HFS volume", EINVAL,
         "qls: /img/disk.img: not a Macintosh HFS volume (Invalid argument)\n",
         "qls: \"Disk:File\": not a Macintosh HFS volume (Invalid argument)\n"},
        {"volume is locked", 0, "qls: /img/disk.img: volume is locked\n",
         "qls: \"Disk:File\": volume is locked\n"},
    };
    const Invocation inv{"qls", "qls"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        Status failure = Status::failure(c.message, c.err);
        EXPECT_EQ(capture(2, [&] { report_failure(inv, "/img/disk.img", failure); }), c.plain);
        EXPECT_EQ(capture(2, [&] { report_path_failure(inv, "Disk:File", failure); }), c.quoted);
    }
}

TEST(ReportError, ControlCharactersOfNamesAreEscaped) {
    // Tab, newline and carriage return become letter escapes and other control characters three
    // octal digits: 0x7f is 177 octal, so DEL reads \177. Backslashes, quotes and the high byte
    // 0x8e pass unchanged, so the result cannot be turned back into the name without ambiguity.
    const std::pair<std::string, std::string> rows[] = {
        {"plain name", "plain name"},
        {"tab\there", "tab\\there"},
        {"line\nbreak\r", "line\\nbreak\\r"},
        {"\033[2J\x7f", "\\033[2J\\177"},
        {"back\\slash \"and\" caf\x8e", "back\\slash \"and\" caf\x8e"},
    };
    for (const auto& [text, expect] : rows) EXPECT_EQ(shown(text.c_str()), expect) << text;
    const Invocation inv{"qdel", "qdel"};
    // The path form escapes names too, so a newline in a name cannot split the report into two
    // lines.
    EXPECT_EQ(
        capture(2, [&] { report_path_failure(inv, "a\nb", Status::failure("file is locked", 0)); }),
        "qdel: \"a\\nb\": file is locked\n");
}

TEST(ReportError, MessageAndUsageLines) {
    // The two fields differ here, which shows that messages and usage lines begin with the first,
    // the command as it was called, and not with the bare name.
    const Invocation inv{"c:\\bin\\qcopy", "qcopy"};
    EXPECT_EQ(capture(2, [&] { report_message(inv, "%s: %d files", "x", 3); }),
              "c:\\bin\\qcopy: x: 3 files\n");
    EXPECT_EQ(capture(2, [&] { report_usage(inv, "[-m|-b|-t|-r|-a] source ... target"); }),
              "Usage: c:\\bin\\qcopy [-m|-b|-t|-r|-a] source ... target\n");
}

TEST(MountCurrentVolume, NoRecordMeansNoCurrentVolume) {
    const Invocation inv{"qdel", "qdel"};
    Volume* vol = nullptr;
    std::string err = capture(2, [&] {
        // release takes the volume out of its owning handle; a failed mount leaves null there.
        vol = mount_current_volume(inv, nullptr, MountAccess::read_write_wanted).release();
    });
    EXPECT_EQ(vol, nullptr);
    EXPECT_EQ(err, "qdel: No volume is current; use `qmount' or `qvol'\n");
}

TEST(PrintVolumeInfo, FourLines) {
    VolumeInfo info;
    info.name = "Untitled";
    info.created = 741398948;
    info.modified = 741398999;
    info.free_bytes = 1419264;
    // ctime returns a shared static buffer, so each result is copied into a string before the next
    // call. Its text already ends in a newline, which is why the expected lines add none after the
    // dates.
    std::string created = ctime(&info.created), modified = ctime(&info.modified);
    std::string expect = "Volume name is \"Untitled\"\nVolume was created on " + created +
                         "Volume was last modified on " + modified +
                         "Volume has 1419264 bytes free\n";
    EXPECT_EQ(capture(1, [&] { print_volume_info(info); }), expect);
    info.locked = true;
    std::string locked = capture(1, [&] { print_volume_info(info); });
    EXPECT_EQ(locked.substr(0, locked.find('\n')), "Volume name is \"Untitled\" (locked)");
}

namespace {

// A formatted image "Disk" with the directories :A and :A:B, built in process.
class VolumeHelpers : public ::testing::Test {
   protected:
    void SetUp() override {
        image_ = dir_.file("disk.img");
        qtest::make_blank_image(image_, 1600);
        if (Status made = vl_format(qtest::library_session(), image_.c_str(), 0, "Disk");
            !made.ok()) {
            // A library that answers ENOSYS skips the tests; another formatting error fails them.
            if (made.error() == ENOSYS) GTEST_SKIP() << "volume library not available yet";
            FAIL() << "vl_format: " << qtest::outcome(made);
        }
        qtest::hfs_make_dir(image_, ":A");
        qtest::hfs_make_dir(image_, ":A:B");
        // The creation date is read back from the image because mount_current_volume compares it
        // with the record's; a guessed date would make it refuse the volume.
        Volume* vol =
            qtest::or_null(vl_mount(qtest::library_session(), image_.c_str(), 0, MOUNT_READONLY));
        VolumeEntry ent{};
        ASSERT_TRUE(vol && vl_vstat(vol, &ent).ok());
        static_cast<void>(vl_umount(vol));
        created_ = static_cast<uint32_t>(ent.crdate);
    }
    // Matches the image as long as name is "Disk"; tests alter one field to provoke a mismatch.
    MountRecord record(const char* name, const char* directory) {
        return {name, created_, image_, 0, directory};
    }
    std::string cwd(Volume* vol) {
        Result<std::string> path = absolute_cwd_path(vol);
        // A failed lookup becomes a text that no expected path equals, so the comparison fails
        // readably instead of reading a result that holds no value.
        return path.ok() ? *path : "(null)";
    }
    const Invocation inv_{"qcd", "qcd", qtest::library_session()};
    qtest::ScratchDir dir_;
    std::string image_;
    uint32_t created_ = 0;
};

}  // namespace

TEST_F(VolumeHelpers, BringsBackTheRecordedDirectory) {
    struct Case {
        const char* directory;
        std::string cwd;
        std::string err;
    };
    const Case cases[] = {
        {":", "Disk", ""},
        {":A", "Disk:A", ""},
        {":A:B", "Disk:A:B", ""},
        {":Gone", "Disk", "qcd: Current HFS directory \"Disk:Gone:\" no longer exists\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory);
        MountRecord r = record("Disk", c.directory);
        Volume* vol = nullptr;
        EXPECT_EQ(
            capture(
                2, [&] { vol = mount_current_volume(inv_, &r, MountAccess::read_only).release(); }),
            c.err);
        ASSERT_NE(vol, nullptr);
        EXPECT_EQ(cwd(vol), c.cwd);
        // Each round mounts the same image, so the volume is given back before the next.
        EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    }
}

// Another name, or the same name on a volume created at another time.
TEST_F(VolumeHelpers, RefusesAnotherVolumeOnTheMedium) {
    MountRecord other_name = record("Untitled", ":"), other_date = record("Disk", ":");
    // One second's difference is enough: a matching name alone does not identify the volume.
    other_date.created++;
    for (MountRecord* r : {&other_name, &other_date}) {
        Volume* vol = nullptr;
        std::string err = capture(2, [&] {
            vol = mount_current_volume(inv_, r, MountAccess::read_write_wanted).release();
        });
        EXPECT_EQ(vol, nullptr);
        // The message names the volume the record expects, not the one found on the medium.
        EXPECT_EQ(err, std::string("qcd: Expected volume \"") + r->volume_name +
                           "\" not found\nqcd: Replace media on " + image_ + " or use `qmount'\n");
    }
    // The volume was released: it mounts again.
    Volume* again =
        qtest::or_null(vl_mount(qtest::library_session(), image_.c_str(), 0, MOUNT_READONLY));
    ASSERT_NE(again, nullptr);
    static_cast<void>(vl_umount(again));
}

TEST_F(VolumeHelpers, ReportsAMissingMediumByItsPath) {
    std::string missing = dir_.file("gone.img");
    MountRecord r = record("Disk", ":");
    r.source_path = missing;
    Volume* vol = nullptr;
    std::string err =
        capture(2, [&] { vol = mount_current_volume(inv_, &r, MountAccess::read_only).release(); });
    EXPECT_EQ(vol, nullptr);
    // The 7 counts "qcd: " (5) and the ": " after the path (2). The reason that follows is left
    // out of the comparison.
    EXPECT_EQ(err.substr(0, missing.size() + 7), "qcd: " + missing + ": ") << err;
}

TEST_F(VolumeHelpers, AbsolutePathOfDeepDirectoriesWithLongNames) {
    // HFS names hold at most 31 characters, so the expected path is 4 + 3 * 32 = 100 characters
    // long.
    const std::string n1(31, 'x'), n2(31, 'y'), n3(31, 'z');
    qtest::hfs_make_dir(image_, ":" + n1);
    qtest::hfs_make_dir(image_, ":" + n1 + ":" + n2);
    qtest::hfs_make_dir(image_, ":" + n1 + ":" + n2 + ":" + n3);
    Volume* vol =
        qtest::or_null(vl_mount(qtest::library_session(), image_.c_str(), 0, MOUNT_READONLY));
    ASSERT_NE(vol, nullptr);
    ASSERT_EQ(qtest::outcome(vl_changedir(vol, (":" + n1 + ":" + n2 + ":" + n3).c_str())), "ok");
    EXPECT_EQ(cwd(vol), "Disk:" + n1 + ":" + n2 + ":" + n3);
    static_cast<void>(vl_umount(vol));
}

// A damaged catalog whose thread of the first directory names the second,
// its own child, as its parent: walking up from the child never reaches the
// root. qcd gives up with an error, and soon: the path is not rebuilt from
// scratch at every step of the walk.
TEST(VolumeHelpersDamaged, LoopingDirectoryChainFailsSoon) {
    qtest::Session s;
    std::string image = qtest::format_volume(s, "Disk");
    // The length 31 is repeated as the byte 0x1f in the search pattern below; change both together
    // or the thread is not found.
    const std::string outer(31, 'o'), inner(31, 'i');
    qtest::must_run(s, "qmkdir", {":" + outer, ":" + outer + ":" + inner});
    uint32_t inner_id = qtest::hfs_stat(image, ":" + outer + ":" + inner).cnid;
    std::string img = qtest::read_file(image);
    // The outer thread: cdrType 3, reserved, thdParID 2 (the root), thdCName.
    const std::string thread =
        std::string("\x03\0", 2) + std::string(8, '\0') + std::string("\0\0\0\x02\x1f", 5) + outer;
    size_t at = img.find(thread);
    ASSERT_NE(at, std::string::npos);
    // The parent id starts 10 bytes into the record, after the type, a zero byte and 8 reserved
    // bytes, and is stored high byte first: an id of 17 is written as 0, 0, 0, 17.
    for (int i = 0; i < 4; i++) img[at + 10 + i] = static_cast<char>(inner_id >> (24 - 8 * i));
    qtest::write_file(image, img);

    time_t began = time(nullptr);
    qtest::RunResult r = s.run("qcd", {":" + outer + ":" + inner});
    EXPECT_LT(time(nullptr) - began, 10);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "qcd: Can't get new HFS directory path: directory chain too deep "
              "(Input/output error)\n");
    // The failed change of directory left the recorded one alone: still the root.
    EXPECT_EQ(qtest::must_run(s, "qpwd", {}), "Disk:\n");
}

}  // namespace quivane
