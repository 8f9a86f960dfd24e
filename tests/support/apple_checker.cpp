// fsck_hfs prints a heading line per phase ("** Checking ..."), a few
// indented notes of its own, and one indented line per problem it finds; a
// clean volume ends with "** The volume NAME appears to be OK." and exit 0.
//
// Partition map entry (medium blocks 1..): 0 pmSig 4 pmMapBlkCnt
//   8 pmPyPartStart 12 pmPartBlkCnt 48 pmParType[32]

#include "apple_checker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "harness.h"

namespace quivane {

namespace qtest {
namespace {

constexpr size_t kBlock = 512;

uint32_t be32(const unsigned char* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool executable(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
}

// Where the volume lies in the image file, in bytes.
struct Place {
    uint64_t offset = 0, length = 0;
};

// A DiskCopy 4.2 image holds the medium after its 84-byte header
// (0 diskName length, 64 dataSize, 82 private word 0x0100).
Place medium_of(std::ifstream& in, uint64_t file_size) {
    unsigned char h[84];
    if (in.read(reinterpret_cast<char*>(h), sizeof h) && h[82] == 1 && h[83] == 0 && h[0] <= 63)
        return {sizeof h, std::min<uint64_t>(be32(h + 64), file_size - sizeof h)};
    in.clear();
    return {0, file_size};
}

// The n-th Apple_HFS partition of the medium; false when the map has none.
bool find_partition(std::ifstream& in, const Place& medium, int partition, Place& out) {
    unsigned char b[kBlock];
    uint32_t count = 1;
    for (uint32_t n = 1; n <= count && n < 64; ++n) {
        in.seekg(static_cast<std::streamoff>(medium.offset + n * kBlock));
        if (!in.read(reinterpret_cast<char*>(b), kBlock) || b[0] != 'P' || b[1] != 'M')
            return false;
        count = be32(b + 4);
        char type[33] = {};
        memcpy(type, b + 48, 32);
        if (strcmp(type, "Apple_HFS") == 0 && --partition == 0) {
            out = {medium.offset + uint64_t{be32(b + 8)} * kBlock, uint64_t{be32(b + 12)} * kBlock};
            return out.offset + out.length <= medium.offset + medium.length;
        }
    }
    return false;
}

// Copies the bytes of place to out: empty, or why not.
std::string copy_out(std::ifstream& in, const Place& place, const std::string& out) {
    std::ofstream o(out, std::ios::binary | std::ios::trunc);
    in.seekg(static_cast<std::streamoff>(place.offset));
    std::vector<char> buf(1 << 20);
    for (uint64_t left = place.length; left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        if (!in.read(buf.data(), static_cast<std::streamsize>(n)))
            return "the volume lies beyond the image";
        o.write(buf.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    return o.good() ? "" : "cannot write " + out;
}

// fsck_hfs reads the medium from block 0 and looks for the alternate MDB
// at its end, so a volume that is not the whole file (a DiskCopy image, a
// partition, 2^32 - 1 blocks of a larger medium) is copied out to out.
// The file to check, or empty with why set.
std::string volume_file(const std::string& image, int partition, const std::string& out,
                        std::string& why) {
    struct stat st;
    std::ifstream in(image, std::ios::binary);
    if (!in || stat(image.c_str(), &st) != 0) {
        why = "cannot open " + image;
        return "";
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    Place place = medium_of(in, size);
    if (partition > 0 && !find_partition(in, place, partition, place)) {
        why = "no Apple_HFS partition " + std::to_string(partition) + " in " + image;
        return "";
    }
    place.length = std::min<uint64_t>(place.length / kBlock, UINT32_MAX) * kBlock;
    if (place.offset == 0 && place.length == size) return image;
    if (place.offset == 0) {
        // Only the largest media: copied sparsely, then cut to the volume.
        RunResult r = run("/bin/cp", {"--sparse=always", image, out});
        if (r.status == 0 && truncate(out.c_str(), static_cast<off_t>(place.length)) == 0)
            return out;
        why = "cannot copy " + image + ": " + r.err;
        return "";
    }
    why = copy_out(in, place, out);
    return why.empty() ? out : "";
}

// Lines fsck_hfs indents that are not problems.
bool is_note(const std::string& line) {
    return line.rfind("   Executing fsck_hfs", 0) == 0 ||
           line.rfind("   The volume name is", 0) == 0;
}

std::string problems(const std::string& output) {
    std::istringstream lines(output);
    std::string line, found;
    while (std::getline(lines, line))
        if (!line.empty() && line[0] == ' ' && !is_note(line)) found += line + "\n";
    return found;
}

}  // namespace

const std::string& apple_hfs_dir() {
    static const std::string dir = [] {
        const char* env = getenv("QUIVANE_APPLE_HFS");
        std::string d = env ? env : "";
        return !d.empty() && executable(d + "/fsck_hfs") && executable(d + "/newfs_hfs") ? d : "";
    }();
    return dir;
}

std::string apple_hfs_skip_reason() {
    if (!apple_hfs_dir().empty()) return "";
    const char* env = getenv("QUIVANE_APPLE_HFS");
    if (!env || !*env)
        return "QUIVANE_APPLE_HFS is not set (build it with build-apple-hfs of the oracles)";
    return std::string("QUIVANE_APPLE_HFS=") + env + " holds no fsck_hfs and newfs_hfs";
}

namespace {

// Runs fsck_hfs -n -f with extra options on the volume: its result; why
// set when it could not be run.
RunResult run_fsck(const std::string& image, int partition, const std::vector<std::string>& extra,
                   std::string& why) {
    ScratchDir scratch;
    std::string target = volume_file(image, partition, scratch.file("volume.img"), why);
    if (target.empty()) return {};
    RunOptions opts;
    opts.home = scratch.path();
    opts.timeout_seconds = 600;
    std::vector<std::string> args{"-n", "-f"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(target);
    return run(apple_hfs_dir() + "/fsck_hfs", args, opts);
}

}  // namespace

std::string apple_fsck_problems(const std::string& image, int partition) {
    std::string why;
    RunResult r = run_fsck(image, partition, {}, why);
    if (!why.empty()) return "fsck_hfs: " + why + "\n";
    std::string found = problems(r.out + r.err);
    if (found.empty() && (r.status != 0 || r.out.find("appears to be OK") == std::string::npos))
        found = "fsck_hfs: status " + std::to_string(r.status) + " without a problem line\n";
    return found;
}

::testing::AssertionResult apple_fsck_clean(const std::string& image, int partition) {
    if (apple_hfs_dir().empty()) {
        static bool noted = false;
        if (!noted)
            fprintf(stderr, "apple fsck_hfs: skipped: %s\n", apple_hfs_skip_reason().c_str());
        noted = true;
        return ::testing::AssertionSuccess();
    }
    std::string found = apple_fsck_problems(image, partition);
    if (found.empty()) return ::testing::AssertionSuccess();
    // Again with details, for the failure message.
    std::string why;
    RunResult d = run_fsck(image, partition, {"-d"}, why);
    return ::testing::AssertionFailure() << "Apple's fsck_hfs finds volume " << image
                                         << " (partition " << partition << ") damaged:\n"
                                         << found << d.out << d.err;
}

}  // namespace qtest

}  // namespace quivane
