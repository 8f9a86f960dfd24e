// Arbitrary bytes as HFS path patterns, one per line: each is matched
// against a few names with glob_match, and all of them are expanded together
// by glob_paths against a small volume mounted read-only.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/glob.h"
#include "fuzz_support.h"
#include "hfs/library.h"

using namespace quivane;

namespace {

constexpr long kImageSize = 1600L * 512;
// Newlines past this count end the scan, so a large input can't make one run expand an unbounded
// list.
constexpr size_t kMaxPatterns = 8;

// Covers the empty name, pattern characters used literally, bytes above 0x7F and a long run of one
// letter, which makes a pattern with several wildcards backtrack.
const char* const kNames[] = {"",
                              "a",
                              "Alpha",
                              "read me.txt",
                              "[x]{y}*?\\",
                              "\xA5\xD0 Mac",
                              "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};

// Dirs and files of the volume; a trailing ':' marks a directory.
const char* const kTree[] = {
    ":Alpha:",
    ":Alpha:beta",
    ":Alpha:Gamma:",
    ":Alpha:Gamma:delta",
    ":Alpha:Gamma:{x,y}",
    ":read me.txt",
    ":[x]{y}*?\\",
    ":aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    ":Empty:",
};

// Set once by build_volume and left mounted, so every input is expanded against the same tree.
Volume* volume = nullptr;

void build_volume() {
    const std::string image = fuzz_scratch_dir() + "/volume";
    const uint8_t none = 0;
    if (!fuzz_write_file(image, &none, 0) || !fuzz_extend_file(image, kImageSize) ||
        !vl_format(fuzz_session(), image.c_str(), 0, "Globs").ok())
        abort();
    Result<Volume*> mounted = vl_mount(fuzz_session(), image.c_str(), 0, MOUNT_READWRITE);
    if (!mounted.ok()) abort();
    Volume* vol = *mounted;
    // Entries are created one at a time in table order, so a directory has to stand before its
    // contents, as ":Alpha:" does before ":Alpha:beta".
    for (const char* entry : kTree) {
        std::string path = entry;
        bool dir = path.back() == ':';
        // The marker isn't part of the path: ":Alpha:Gamma:" is created as ":Alpha:Gamma".
        if (dir) path.pop_back();
        if (!(dir ? vl_mkdir(vol, path.c_str()) : vl_create(vol, path.c_str(), "TEXT", "ttxt"))
                 .ok())
            abort();
    }
    // The tree is written through a read-write mount, which must end before the image is mounted
    // again read-only for the runs.
    if (!vl_umount(vol).ok()) abort();
    Result<Volume*> readonly = vl_mount(fuzz_session(), image.c_str(), 0, MOUNT_READONLY);
    if (!readonly.ok()) abort();
    volume = *readonly;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    build_volume();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Starting with one line means that empty input still tests the empty pattern.
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            if (lines.size() == kMaxPatterns) break;
            lines.emplace_back();
        } else {
            // A NUL would end the C string early and hide the rest of the line from the matcher,
            // so it is replaced.
            lines.back().push_back(data[i] ? static_cast<char>(data[i]) : '?');
        }
    }
    std::vector<char*> patterns;
    for (std::string& line : lines) {
        for (const char* name : kNames) glob_match(name, line.c_str());
        // The pointers stay valid because lines no longer grows here; taken during the split, they
        // could dangle after a reallocation.
        patterns.push_back(line.data());
    }
    glob_paths(volume, static_cast<int>(patterns.size()), patterns.data());
    return 0;
}
