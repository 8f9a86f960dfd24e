/*
 * Builds test media byte by byte, drives the commands on them through a session, and reads or
 * edits the resulting volumes in-process. The image makers only write files; format_volume adds a
 * qformat run, so the volume it leaves is the session's current one. The hfs_ helpers go round the
 * commands: each mounts the image in the shared library session for one call, and a Mounted object
 * unmounts it however the call ends. Failures come out as std::runtime_error, with the command's
 * output or the library's message in the text.
 */
#include "support/command_fixtures.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "support/library_session.h"
#include "support/outcome.h"

namespace quivane {

namespace qtest {

namespace {

constexpr uint32_t MAP_BLOCKS = 63;

// Stores the low 16 bits big-endian and drops the rest: 0x12345 is written as 23 45. put32 relies
// on this for its upper half.
void put16(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

void put32(unsigned char* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v & 0xFFFF);
}

// Copies at most width bytes and writes no terminator or padding. A shorter text leaves the rest
// of the field as it was, so the zeros after it come from the caller's zero-filled image.
void put_text(unsigned char* p, const std::string& text, size_t width) {
    memcpy(p, text.data(), text.size() < width ? text.size() : width);
}

// One map entry ("PM") at p; layout as the partition map defines it.
void map_entry(unsigned char* p, uint32_t entries, uint32_t start, uint32_t count,
               const std::string& name, const std::string& type) {
    put16(p + 0, 0x504D);        // pmSig
    put32(p + 4, entries);       // pmMapBlkCnt
    put32(p + 8, start);         // pmPyPartStart
    put32(p + 12, count);        // pmPartBlkCnt
    put_text(p + 16, name, 32);  // pmPartName
    put_text(p + 48, type, 32);  // pmParType
    put32(p + 80, 0);            // pmLgDataStart
    put32(p + 84, count);        // pmDataCnt
    put32(p + 88, 0x37);         // pmPartStatus: valid, allocated, in use, readable, writable
}

}  // namespace

void make_blank_image(const std::string& path, uint32_t blocks) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot create " + path);
    std::string zeros(512 * 64, '\0');
    // Goes in chunks of at most 64 blocks: 100 blocks are written as 64 and then 36. With 0 blocks
    // the loop is skipped and the file stays empty.
    for (uint32_t left = blocks; left > 0;) {
        uint32_t n = left < 64 ? left : 64;
        f.write(zeros.data(), static_cast<std::streamsize>(n) * 512);
        left -= n;
    }
    // Flushing here brings out write errors that the destructor would swallow. A write that failed
    // in the loop leaves the stream failed, so this one test covers it too.
    if (!f.flush()) throw std::runtime_error("cannot write " + path);
}

std::vector<uint32_t> make_partitioned_image(const std::string& path,
                                             const std::vector<PartitionLayout>& parts) {
    // Block 0 and the 63 map blocks come first. Partitions of 100 and 50 blocks therefore start at
    // 64 and 164, and the total is 214.
    uint32_t total = 1 + MAP_BLOCKS;
    std::vector<uint32_t> starts;
    for (const auto& p : parts) {
        starts.push_back(total);
        total += p.blocks;
    }
    std::string image(static_cast<size_t>(total) * 512, '\0');
    auto* b = reinterpret_cast<unsigned char*>(image.data());
    put16(b + 0, 0x4552);  // sbSig
    put16(b + 2, 512);     // sbBlkSize
    put32(b + 4, total);   // sbBlkCount
    // The map's own entry counts as well, and every entry repeats this total.
    const uint32_t entries = static_cast<uint32_t>(parts.size()) + 1;
    map_entry(b + 512, entries, 1, MAP_BLOCKS, "Apple", "Apple_partition_map");
    for (size_t i = 0; i < parts.size(); i++) {
        const auto& p = parts[i];
        // Entry i goes to block i + 2, after the descriptor and the map's own entry. Blocks 2 to
        // 63 have room for 62 such entries.
        map_entry(b + 512 * (i + 2), entries, starts[i], p.blocks, p.name.empty() ? p.type : p.name,
                  p.type);
    }
    write_file(path, image);
    return starts;
}

RunResult run(const Session& s, const std::string& op, const std::vector<std::string>& args) {
    RunOptions opts;
    opts.cwd = s.dir();
    return s.run(op, args, opts);
}

std::string must_run(const Session& s, const std::string& name,
                     const std::vector<std::string>& args) {
    RunResult r = s.run(name, args);
    if (r.status != 0) {
        std::string line = name;
        for (const auto& a : args) line += " " + a;
        throw std::runtime_error(line + " exited " + std::to_string(r.status) +
                                 "\nstdout: " + r.out + "\nstderr: " + r.err);
    }
    return r.out;
}

std::string format_volume(const Session& s, const std::string& label, const std::string& file,
                          uint32_t blocks) {
    std::string path = s.file(file);
    make_blank_image(path, blocks);
    must_run(s, "qformat", {"-l", label, path});
    return path;
}

std::string state_file(const Session& s) {
    std::string path = s.home() + "/hfs.cfg";
    return file_exists(path) ? read_file(path) : std::string();
}

namespace {

// Puts the library's message, when there is one, before the errno text. It does not return, so
// callers may use their result right after the check.
[[noreturn]] void library_failure(const std::string& what, const Status& failure) {
    std::string why = strerror(failure.error());
    if (failure.message()) why = failure.located_message() + " (" + why + ")";
    throw std::runtime_error(what + ": " + why);
}

// A volume mounted for the length of one helper call.
struct Mounted {
    Volume* vol;
    // A failed mount throws out of the constructor, so the destructor does not run and vol is not
    // used unset.
    Mounted(const std::string& image, int partition, MountMode mode) {
        Result<Volume*> mounted =
            vl_mount(qtest::library_session(), image.c_str(), partition, mode);
        if (!mounted.ok()) library_failure("mount " + image, mounted.status());
        vol = *mounted;
    }
    // Runs also when a helper throws in mid-call. A destructor has no way to return the unmount
    // status, so it is dropped.
    ~Mounted() { static_cast<void>(vl_umount(vol)); }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
};

}  // namespace

std::vector<std::string> hfs_list(const std::string& image, const std::string& dir, int partition) {
    Mounted m(image, partition, MOUNT_READONLY);
    Result<Dir*> opened = vl_opendir(m.vol, dir.c_str());
    if (!opened.ok()) library_failure("open directory " + dir, opened.status());
    Dir* d = *opened;
    std::vector<std::string> names;
    DirEntry ent;
    while (qtest::outcome(vl_readdir(d, &ent)) == "true") names.emplace_back(ent.name);
    vl_closedir(d);
    return names;
}

DirEntry hfs_stat(const std::string& image, const std::string& path, int partition) {
    Mounted m(image, partition, MOUNT_READONLY);
    DirEntry ent;
    if (Status s = vl_stat(m.vol, path.c_str(), &ent); !s.ok()) library_failure("stat " + path, s);
    return ent;
}

// Any failure of vl_stat reads as absent, but a failed mount still throws.
bool hfs_exists(const std::string& image, const std::string& path, int partition) {
    Mounted m(image, partition, MOUNT_READONLY);
    DirEntry ent;
    return vl_stat(m.vol, path.c_str(), &ent).ok();
}

void hfs_make_file(const std::string& image, const std::string& path, const std::string& data,
                   const char* type, const char* creator, int partition) {
    Mounted m(image, partition, MOUNT_READWRITE);
    if (Status s = vl_create(m.vol, path.c_str(), type, creator); !s.ok())
        library_failure("create " + path, s);
    Result<File*> opened = vl_open(m.vol, path.c_str());
    if (!opened.ok()) library_failure("open " + path, opened.status());
    File* f = *opened;
    // Empty data skips the write, and the 0 put in its place passes the length check below.
    Result<long> n = data.empty() ? 0L : vl_write(f, data.data(), data.size());
    // A short write counts as a failure too. The file is closed before the throw, because
    // unwinding then unmounts the volume under it.
    if (!n.ok() || *n != static_cast<long>(data.size())) {
        static_cast<void>(vl_close(f));
        library_failure("write " + path, n.status());
    }
    if (Status s = vl_close(f); !s.ok()) library_failure("close " + path, s);
}

void hfs_make_dir(const std::string& image, const std::string& path, int partition) {
    Mounted m(image, partition, MOUNT_READWRITE);
    if (Status s = vl_mkdir(m.vol, path.c_str()); !s.ok()) library_failure("mkdir " + path, s);
}

void hfs_set_attr(const std::string& image, const std::string& path, const DirEntry& ent,
                  int partition) {
    Mounted m(image, partition, MOUNT_READWRITE);
    if (Status s = vl_setattr(m.vol, path.c_str(), &ent); !s.ok())
        library_failure("setattr " + path, s);
}

}  // namespace qtest

}  // namespace quivane
