// Test images for the listing tests: a formatted image made current in a
// scratch HOME, filled in-process through the library with entries whose
// sizes, dates and Finder flags the tests choose, then listed with qls.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "hfs/library.h"
#include "support/harness.h"
#include "support/library_session.h"
#include "support/outcome.h"

namespace quivane {

namespace listing_test {

// All dates are rendered in UTC, in this process and in the child.
inline void use_utc() {
    setenv("TZ", "UTC0", 1);
    tzset();
}

// A formatted image named by the state file as the current volume.
class Image {
   public:
    explicit Image(const std::string& volume = "Disk", long kilobytes = 1440)
        : volume_(volume), path_(session_.file("disk.img")) {
        use_utc();
        int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            EXPECT_EQ(ftruncate(fd, kilobytes * 1024), 0);
            close(fd);
        }
        EXPECT_EQ(
            qtest::outcome(vl_format(qtest::library_session(), path_.c_str(), 0, volume.c_str())),
            "ok")
            << "vl_format " << path_;
        Volume* vol =
            qtest::or_null(vl_mount(qtest::library_session(), path_.c_str(), 0, MOUNT_READONLY));
        VolumeEntry ent{};
        EXPECT_TRUE(vol && vl_vstat(vol, &ent).ok()) << "vl_vstat " << path_;
        if (vol) static_cast<void>(vl_umount(vol));
        created_ = std::to_string(static_cast<uint32_t>(ent.crdate));
        set_directory(":");
    }

    const std::string& path() const { return path_; }
    const std::string& volume() const { return volume_; }
    const qtest::Session& session() const { return session_; }

    // qls (or another name) with args; stdout is a pipe. env adds variables.
    qtest::RunResult run(const std::string& name, const std::vector<std::string>& args,
                         std::vector<std::pair<std::string, std::string>> env = {}) const {
        qtest::RunOptions opts;
        opts.env = std::move(env);
        opts.env.emplace_back("TZ", "UTC0");
        return session_.run(name, args, opts);
    }
    qtest::RunResult ls(const std::vector<std::string>& args,
                        std::vector<std::pair<std::string, std::string>> env = {}) const {
        return run("qls", args, std::move(env));
    }

    // Sets the current directory recorded for the volume (":" or ":A:B").
    void set_directory(const std::string& dir) const {
        qtest::write_file(session_.home() + "/hfs.cfg",
                          "0\n" + volume_ + "\t" + created_ + "\t" + path_ + "\t0\t" + dir + "\n");
    }

   private:
    std::string volume_;
    qtest::Session session_;
    std::string path_;
    std::string created_;  // the volume's creation date as recorded
};

// The image mounted read-write for filling; unmounted at destruction.
class Edit {
   public:
    explicit Edit(const Image& img) {
        Result<Volume*> mounted =
            vl_mount(qtest::library_session(), img.path().c_str(), 0, MOUNT_READWRITE);
        EXPECT_EQ(qtest::outcome(mounted.status()), "ok") << "vl_mount";
        vol_ = qtest::or_null(mounted);
    }
    ~Edit() {
        if (vol_) {
            EXPECT_EQ(qtest::outcome(vl_umount(vol_)), "ok");
        }
    }
    Edit(const Edit&) = delete;
    Edit& operator=(const Edit&) = delete;

    Volume* vol() const { return vol_; }

    Edit& dir(const std::string& path) {
        EXPECT_EQ(qtest::outcome(vl_mkdir(vol_, path.c_str())), "ok") << "mkdir " << path;
        return *this;
    }

    // A file with data and resource forks of the given sizes.
    Edit& file(const std::string& path, unsigned long dsize = 0, unsigned long rsize = 0,
               const char* type = "TEXT", const char* creator = "ttxt") {
        EXPECT_EQ(qtest::outcome(vl_create(vol_, path.c_str(), type, creator)), "ok")
            << "create " << path;
        if (dsize == 0 && rsize == 0) return *this;
        File* f = qtest::or_null(vl_open(vol_, path.c_str()));
        EXPECT_NE(f, nullptr) << "open " << path;
        if (!f) return *this;
        write_fork(f, 0, dsize);
        write_fork(f, 1, rsize);
        EXPECT_EQ(qtest::outcome(vl_close(f)), "ok");
        return *this;
    }

    // Changes the entry's attributes through a callback on its DirEntry.
    template <typename F>
    Edit& change(const std::string& path, F&& f) {
        DirEntry e{};
        EXPECT_EQ(qtest::outcome(vl_stat(vol_, path.c_str(), &e)), "ok") << "stat " << path;
        f(e);
        EXPECT_EQ(qtest::outcome(vl_setattr(vol_, path.c_str(), &e)), "ok") << "setattr " << path;
        return *this;
    }

    Edit& dates(const std::string& path, time_t crdate, time_t mddate) {
        return change(path, [&](DirEntry& e) {
            e.crdate = crdate;
            e.mddate = mddate;
        });
    }
    Edit& invisible(const std::string& path) {
        return change(path, [](DirEntry& e) { e.fdflags |= 0x4000; });
    }
    Edit& locked(const std::string& path) {
        return change(path, [](DirEntry& e) { e.flags |= ENTRY_LOCKED; });
    }

   private:
    void write_fork(File* f, int fork, unsigned long size) {
        if (size == 0) return;
        EXPECT_EQ(qtest::outcome(vl_setfork(f, fork)), "ok");
        std::string bytes(size, 'x');
        EXPECT_EQ(qtest::count(vl_write(f, bytes.data(), size)), static_cast<long>(size));
    }

    Volume* vol_;
};

// A fixed date in the far past, so that the long format shows the year.
constexpr time_t OLD_DATE = 700000000;  // Sat Mar  7 20:26:40 1992 UTC

}  // namespace listing_test

}  // namespace quivane
