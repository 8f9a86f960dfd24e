// The medium failing under the volume: a fault layer stacked over the host
// file of a session's media fails a read or a write there, and the failure
// must come back up through the volume API as what it is, a failure never
// passing for success, and leave a volume both checkers find whole.
#include "hfs/io/fault_layer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "hfs/library.h"
#include "hfs/volume/session.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/outcome.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

constexpr uint64_t MDB_AT = 1024;  // byte offset of the MDB on the disk
constexpr uint64_t DC42_DATA = 84;

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 509) & 0xFF);
    return s;
}

// A session whose media all lie over a fault layer following plan.
SessionHandle faulty_session(FaultPlan* plan) {
    SessionHandle session(vl_begin_session());
    session->layer_hook = fault_hook(plan);
    return session;
}

// A formatted 800K volume holding :Keep, in a raw image or a DiskCopy 4.2
// image; the image's bytes.
std::string make_image(const std::string& path, bool diskcopy) {
    SessionHandle session(vl_begin_session());
    if (diskcopy) {
        EXPECT_EQ(qtest::outcome(vl_make_diskcopy(path.c_str(), 1600, "Floppy")), "ok");
    } else {
        qtest::make_blank_image(path, 1600);
    }
    EXPECT_EQ(qtest::outcome(vl_format(session.get(), path.c_str(), 0, "Floppy")), "ok");
    Result<Volume*> vol = vl_mount(session.get(), path.c_str(), 0, MOUNT_READWRITE);
    EXPECT_TRUE(vol.ok());
    if (!vol.ok()) return "";
    EXPECT_EQ(qtest::outcome(vl_create(*vol, ":Keep", "TEXT", "ttxt")), "ok");
    if (Result<File*> f = vl_open(*vol, ":Keep"); f.ok()) {
        std::string data = pattern(3000, 1);
        EXPECT_EQ(qtest::count(vl_write(*f, data.data(), data.size())), 3000);
        EXPECT_EQ(qtest::outcome(vl_close(*f)), "ok");
    }
    EXPECT_EQ(qtest::outcome(vl_umount(*vol)), "ok");
    return qtest::read_file(path);
}

// The data fork of path on the mounted volume, or "<...>" saying why not.
std::string read_fork(Volume* vol, const char* path) {
    Result<File*> f = vl_open(vol, path);
    if (!f.ok()) return "<" + qtest::outcome(f.status()) + ">";
    std::string out;
    char buf[4096];
    Result<long> n = 0;
    while ((n = vl_read(*f, buf, sizeof buf)).ok() && *n > 0)
        out.append(buf, static_cast<size_t>(*n));
    Status closed = vl_close(*f);
    if (!n.ok()) return "<" + qtest::outcome(n.status()) + ">";
    if (!closed.ok()) return "<" + qtest::outcome(closed) + ">";
    return out;
}

TEST(MediumFaults, MountOverAnUnreadableMdbFailsAndSaysWhy) {
    struct Row {
        const char* name;
        bool diskcopy;
        Fault fault;
        const char* outcome;
    };
    const Row rows[] = {
        {"read error",
         false,
         {FaultOp::read, 0, MDB_AT, MDB_AT + 512},
         "error reading from device|5"},
        {"read error of its own number",
         false,
         {FaultOp::read, 0, MDB_AT, MDB_AT + 1, ENXIO},
         "error reading from device|6"},
        {"read cut short",
         false,
         {FaultOp::read, 0, MDB_AT, MDB_AT + 512, 0, 100},
         "read incomplete block|5"},
        {"read ends at the MDB",
         false,
         {FaultOp::read, 0, MDB_AT, MDB_AT + 512, 0, 0},
         "read EOF on volume|5"},
        // The image's data is read whole for its checksum before the volume.
        {"in a DiskCopy 4.2 image",
         true,
         {FaultOp::read, 0, DC42_DATA + MDB_AT, DC42_DATA + MDB_AT + 512},
         "DiskCopy 4.2 data cannot be read|5"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qtest::ScratchDir dir;
        std::string image = dir.file("disk.img");
        std::string before = make_image(image, row.diskcopy);
        for (MountMode mode : {MOUNT_READONLY, MOUNT_READWRITE}) {
            FaultPlan plan{{row.fault}};
            SessionHandle session = faulty_session(&plan);
            Result<Volume*> vol = vl_mount(session.get(), image.c_str(), 0, mode);
            EXPECT_EQ(qtest::outcome(vol.ok() ? Status() : vol.status()), row.outcome)
                << "mode " << mode;
            EXPECT_GT(plan.reads, 0u);
        }
        EXPECT_TRUE(qtest::read_file(image) == before) << "a failed mount changed the image";
    }
}

// Each read a read-only mount and a file read make fails in turn:
// the step it fails says so with the host's error number, and whatever
// succeeds reads what the volume holds.
TEST(MediumFaults, EveryReadFailingFailsItsStepOrReadsRight) {
    qtest::ScratchDir dir;
    std::string image = dir.file("disk.img");
    std::string before = make_image(image, false);
    auto session_reads = [&](FaultPlan* plan) {
        SessionHandle session = faulty_session(plan);
        Result<Volume*> vol = vl_mount(session.get(), image.c_str(), 0, MOUNT_READONLY);
        if (!vol.ok()) return qtest::outcome(vol.status());
        std::string got = read_fork(*vol, ":Keep");
        Status unmounted = vl_umount(*vol);
        if (got != pattern(3000, 1)) return got.substr(0, 80);
        return qtest::outcome(unmounted);
    };
    FaultPlan counted;
    ASSERT_EQ(session_reads(&counted), "ok");
    ASSERT_GT(counted.reads, 3u);
    for (uint64_t n = 1; n <= counted.reads; ++n) {
        FaultPlan plan{{{FaultOp::read, n}}};
        std::string got = session_reads(&plan);
        // "ok": a read the volume could do without; else the failure, told.
        bool told = got.find("|5") != std::string::npos && got.find("(null)") == std::string::npos;
        EXPECT_TRUE(got == "ok" || told) << "read " << n << ": " << got;
    }
    EXPECT_TRUE(qtest::read_file(image) == before);
}

// Each write a change and its write-out make fails in turn (or is cut
// short): the step it fails reports the write error with the host's error
// number, and the next mount, finishing the journal the write-out left,
// finds a whole volume holding the new file as far as it was written, or
// not at all.
TEST(MediumFaults, EveryWriteFailingLeavesAWholeVolume) {
    struct Row {
        const char* name;
        bool diskcopy;
        int error;     // 0: the write is cut short instead
        size_t moved;  // by a write cut short
    };
    const Row rows[] = {
        {"raw image, EIO", false, EIO, 0},
        {"raw image, ENOSPC", false, ENOSPC, 0},
        {"raw image, cut short", false, 0, 100},
        {"DiskCopy 4.2 image, EIO", true, EIO, 0},
    };
    const std::string data = pattern(40000, 2);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qtest::ScratchDir dir;
        std::string image = dir.file("disk.img");
        std::string before = make_image(image, row.diskcopy);
        // The change, step by step: the first failure, or "ok".
        auto change = [&](FaultPlan* plan) {
            SessionHandle session = faulty_session(plan);
            Result<Volume*> vol = vl_mount(session.get(), image.c_str(), 0, MOUNT_READWRITE);
            if (!vol.ok()) return vol.status();
            Status first = vl_create(*vol, ":New", "TEXT", "ttxt");
            if (first.ok()) {
                Result<File*> f = vl_open(*vol, ":New");
                if (!f.ok()) return f.status();
                Result<long> n = vl_write(*f, data.data(), data.size());
                if (!n.ok()) first = n.status();
                if (Status s = vl_close(*f); first.ok()) first = s;
            }
            if (Status s = vl_umount(*vol); first.ok()) first = s;
            return first;
        };
        FaultPlan counted;
        ASSERT_EQ(qtest::outcome(change(&counted)), "ok");
        uint64_t writes = counted.writes;
        ASSERT_GT(writes, 3u);
        uint64_t failures = 0;
        for (uint64_t n = 1; n <= writes; ++n) {
            SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes));
            qtest::write_file(image, before);
            FaultPlan plan{{{FaultOp::write, n, 0, UINT64_MAX, row.error, row.moved}}};
            Status failed = change(&plan);
            ASSERT_GE(plan.writes, n);
            // A run written straight to the medium that fails goes again
            // through the cache and the journal: then the change succeeds.
            failures += !failed.ok();
            if (row.error && !failed.ok()) {
                EXPECT_EQ(failed.error(), row.error) << qtest::outcome(failed);
                std::string what = failed.message() ? failed.message() : "";
                EXPECT_TRUE(what == "error writing to device" ||
                            what == "error writing DiskCopy 4.2 checksum")
                    << qtest::outcome(failed);
            } else if (!failed.ok()) {
                EXPECT_NE(failed.message(), nullptr) << qtest::outcome(failed);
            }
            SessionHandle next(vl_begin_session());
            Result<Volume*> vol = vl_mount(next.get(), image.c_str(), 0, MOUNT_READWRITE);
            ASSERT_EQ(qtest::outcome(vol.ok() ? Status() : vol.status()), "ok");
            EXPECT_EQ(read_fork(*vol, ":Keep"), pattern(3000, 1));
            std::string got = read_fork(*vol, ":New");
            if (failed.ok()) {
                EXPECT_TRUE(got == data);
            }
            EXPECT_TRUE(got == "<(null)|2>" || data.compare(0, got.size(), got) == 0)
                << got.substr(0, 80);
            ASSERT_EQ(qtest::outcome(vl_umount(*vol)), "ok");
            ASSERT_VOLUME_CONSISTENT(image);
            // A DiskCopy 4.2 image's checksum is right again: it mounts for writing.
            vol = vl_mount(next.get(), image.c_str(), 0, MOUNT_READWRITE);
            ASSERT_EQ(qtest::outcome(vol.ok() ? Status() : vol.status()), "ok");
            ASSERT_EQ(qtest::outcome(vl_umount(*vol)), "ok");
        }
        if (row.error) {
            EXPECT_GT(failures, writes / 2);
        }
    }
}

}  // namespace

}  // namespace quivane
