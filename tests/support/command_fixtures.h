// Test fixtures for the commands: blank and partitioned image files, a
// formatted volume made current through qformat, and runs that must succeed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hfs/library.h"
#include "support/harness.h"

namespace quivane {

namespace qtest {

// Writes a file of blocks zero-filled 512-byte blocks.
void make_blank_image(const std::string& path, uint32_t blocks);

struct PartitionLayout {
    std::string type;  // pmParType, e.g. "Apple_HFS", "Apple_Driver43", "Apple_Free"
    uint32_t blocks;   // pmPartBlkCnt
    std::string name;  // pmPartName; empty: the type
};

// Writes a zero-filled image with an Apple partition map: the driver
// descriptor ("ER", 512-byte blocks) in block 0, the map's own entry
// ("Apple_partition_map", blocks 1-63) in block 1, then one entry per
// partition in the order given, the partitions laid out one after the other
// from block 64. Returns each partition's first block (pmPyPartStart).
std::vector<uint32_t> make_partitioned_image(const std::string& path,
                                             const std::vector<PartitionLayout>& parts);

// Runs the command in the session's directory, so that relative image
// paths resolve there.
RunResult run(const Session& s, const std::string& op, const std::vector<std::string>& args);

// Runs the command; throws std::runtime_error with its output unless it
// exits 0. Returns its standard output.
std::string must_run(const Session& s, const std::string& name,
                     const std::vector<std::string>& args);

// Makes a zero-filled image of blocks at s.file(file), formats it with
// qformat -l label and so leaves it as the current volume at its root.
// Returns the image path; throws std::runtime_error when qformat fails.
std::string format_volume(const Session& s, const std::string& label = "Test",
                          const std::string& file = "disk.img", uint32_t blocks = 2880);

// The session's hfs.cfg, or "" when there is none.
std::string state_file(const Session& s);

// In-process access to an image through the library: each call mounts the
// image (at its root), does its work, releases it, and throws
// std::runtime_error with the library's message on failure. Paths are HFS
// paths relative to the root (":" the root itself, ":Dir1:Alpha", "Alpha").

// Names in one directory, in catalog order, invisible ones included.
std::vector<std::string> hfs_list(const std::string& image, const std::string& dir = ":",
                                  int partition = 0);
DirEntry hfs_stat(const std::string& image, const std::string& path, int partition = 0);
bool hfs_exists(const std::string& image, const std::string& path, int partition = 0);
// Creates a file holding data in its data fork.
void hfs_make_file(const std::string& image, const std::string& path, const std::string& data = "",
                   const char* type = "TEXT", const char* creator = "ttxt", int partition = 0);
void hfs_make_dir(const std::string& image, const std::string& path, int partition = 0);
void hfs_set_attr(const std::string& image, const std::string& path, const DirEntry& ent,
                  int partition = 0);
// Reads the entry, lets change edit it and writes it back.
template <typename Change>
void hfs_change_attr(const std::string& image, const std::string& path, Change change,
                     int partition = 0) {
    DirEntry ent = hfs_stat(image, path, partition);
    change(ent);
    hfs_set_attr(image, path, ent, partition);
}

}  // namespace qtest

}  // namespace quivane
