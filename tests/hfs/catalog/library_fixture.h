// Shared helpers for the library tests: scratch images, formatting and
// mounting, and reading raw image bytes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "hfs/library.h"
#include "support/harness.h"
#include "support/library_session.h"
#include "support/outcome.h"
#include "support/volume_checker.h"

namespace quivane {

namespace qtest {

// A sparse image file of `blocks` 512-byte blocks.
inline std::string make_image(const ScratchDir& dir, const std::string& name, uint64_t blocks) {
    std::string path = dir.file(name);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(blocks * 512)) != 0) {
        throw std::runtime_error("cannot create " + path);
    }
    ::close(fd);
    return path;
}

// Reads `count` bytes at byte offset `at` of the file.
inline std::string read_bytes(const std::string& path, uint64_t at, size_t count) {
    std::string out(count, '\0');
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    ssize_t n = ::pread(fd, out.data(), count, static_cast<off_t>(at));
    ::close(fd);
    if (n != static_cast<ssize_t>(count)) throw std::runtime_error("short read of " + path);
    return out;
}

inline uint32_t be16(const std::string& s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 8) | uint8_t(s[at + 1]);
}
inline uint32_t be32(const std::string& s, size_t at) {
    return (be16(s, at) << 16) | be16(s, at + 2);
}

// A formatted image in its own scratch directory.
struct FormattedImage {
    ScratchDir dir;
    std::string path;
    explicit FormattedImage(uint64_t blocks = 1600, const char* name = "Vol") {
        path = make_image(dir, "vol.img", blocks);
        if (Status s = vl_format(qtest::library_session(), path.c_str(), 0, name); !s.ok())
            throw std::runtime_error("format failed: " + outcome(s));
    }
};

// Unmounts everything a test left mounted.
struct UnmountAll {
    ~UnmountAll() { static_cast<void>(vl_umountall(qtest::library_session())); }
};

}  // namespace qtest

}  // namespace quivane
