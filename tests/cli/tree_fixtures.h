// Folder trees for the copy tests: generated on a volume through the
// library, and described field by field (on the volume) or file by file
// (on the host) so that two trees can be compared.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

#include "hfs/library.h"
#include "platform/host_tree.h"
#include "support/harness.h"
#include "support/library_session.h"
#include "support/outcome.h"
#include "util/codec.h"

namespace quivane {

namespace treefx {

// The image mounted read-write (or read-only) for one block of work.
struct Mount {
    Volume* vol;
    Mount(const std::string& image, MountMode mode)
        : vol(qtest::or_null(vl_mount(qtest::library_session(), image.c_str(), 0, mode))) {
        if (!vol) throw std::runtime_error("cannot mount " + image);
    }
    ~Mount() { static_cast<void>(vl_umount(vol)); }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
};

inline std::string hex(const unsigned char* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Both forks of the file at path (vol current directory relative).
inline std::string read_fork(Volume* vol, const std::string& path, int fork) {
    File* f = qtest::or_null(vl_open(vol, path.c_str()));
    if (!f) throw std::runtime_error("cannot open " + path);
    std::string out;
    char buf[8192];
    long n;
    if (vl_setfork(f, fork).ok())
        while ((n = qtest::count(vl_read(f, buf, sizeof buf))) > 0)
            out.append(buf, static_cast<size_t>(n));
    static_cast<void>(vl_close(f));
    return out;
}

inline std::string read_fork(const std::string& image, const std::string& path, int fork) {
    Mount m(image, MOUNT_READONLY);
    return read_fork(m.vol, path, fork);
}

// Every field a tree copy must keep, of one entry: all but its ids.
inline std::string describe(Volume* vol, const std::string& path, const DirEntry& e) {
    std::string d = (e.flags & ENTRY_DIRECTORY) ? "folder" : "file";
    d += " locked " + std::to_string((e.flags & ENTRY_LOCKED) != 0);
    d += " dates " + std::to_string(e.crdate) + " " + std::to_string(e.mddate) + " " +
         std::to_string(e.bkdate);
    d += " finder " + hex(e.finder_info, sizeof e.finder_info);
    if (e.flags & ENTRY_DIRECTORY) return d + " valence " + std::to_string(e.valence);
    d += " forks " + std::to_string(e.dsize) + " " + std::to_string(e.rsize);
    d += " data " + read_fork(vol, path, 0) + " rsrc " + read_fork(vol, path, 1);
    return d;
}

using Catalog = std::map<std::string, std::string>;  // path below the root -> description

inline void walk(Volume* vol, const std::string& path, const std::string& rel, Catalog& out) {
    Dir* d = qtest::or_null(vl_opendir(vol, path.c_str()));
    if (!d) throw std::runtime_error("cannot list " + path);
    std::vector<DirEntry> entries;
    DirEntry e;
    while (qtest::outcome(vl_readdir(d, &e)) == "true") entries.push_back(e);
    vl_closedir(d);
    for (const DirEntry& c : entries) {
        std::string p = path + ":" + c.name, r = rel + ":" + c.name;
        out[r] = describe(vol, p, c);
        if (c.flags & ENTRY_DIRECTORY) walk(vol, p, r, out);
    }
}

// The folder at root and everything below it.
inline Catalog catalog(const std::string& image, const std::string& root) {
    Mount m(image, MOUNT_READONLY);
    Catalog out;
    DirEntry e;
    if (!vl_stat(m.vol, root.c_str(), &e).ok()) throw std::runtime_error("no " + root);
    out["."] = describe(m.vol, root, e);
    if (e.flags & ENTRY_DIRECTORY) walk(m.vol, root, "", out);
    return out;
}

// Differences between two descriptions, one line each.
inline std::string diff(const Catalog& want, const Catalog& got) {
    std::string out;
    for (const auto& [k, v] : want) {
        auto it = got.find(k);
        if (it == got.end())
            out += k + ": missing\n";
        else if (it->second != v)
            out += k + ":\n  want " + v.substr(0, 300) + "\n  got  " + it->second.substr(0, 300) +
                   "\n";
    }
    for (const auto& [k, v] : got)
        if (!want.count(k)) out += k + ": unexpected\n";
    return out;
}

// A host tree: relative path -> kind, bytes and modification time.
inline void host_walk(const std::string& dir, const std::string& rel, Catalog& out) {
    std::vector<std::string> names;
    if (host_list_directory(dir, &names) != 0) throw std::runtime_error("cannot list " + dir);
    for (const std::string& n : names) {
        std::string p = dir + "/" + n, r = rel + "/" + n;
        struct stat st;
        lstat(p.c_str(), &st);
        std::string d = "mtime " + std::to_string(st.st_mtime);
        if (S_ISDIR(st.st_mode)) {
            out[r] = "dir " + d;
            host_walk(p, r, out);
        } else {
            out[r] = "file " + d + " " + qtest::read_file(p);
        }
    }
}

inline Catalog host_tree(const std::string& dir) {
    Catalog out;
    host_walk(dir, "", out);
    return out;
}

// Shape of a generated tree.
struct Shape {
    int depth = 6;       // folders below the root, at the deepest
    int entries = 2100;  // files and folders in all
    uint32_t seed = 1;
};

// A name of up to 31 bytes, Mac Roman letters, '/' and blanks among them;
// never one a host reserves ("." and "..") or a tree copy takes as its own
// ("._" headers, ".DS_Store").
inline std::string random_name(std::mt19937& rng, int i) {
    static const std::string alphabet =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 "
        "._-/#%\x80\x8e\x9a\xa5\xc7\xd0\xdb\xf0\xff";
    size_t len = 1 + rng() % 31;
    std::string s = std::to_string(i) + "-";
    while (s.size() < len) s += alphabet[rng() % alphabet.size()];
    return s.substr(0, 31);
}

inline void set_random_info(Volume* vol, const std::string& path, std::mt19937& rng, bool lock) {
    DirEntry e;
    if (!vl_stat(vol, path.c_str(), &e).ok()) throw std::runtime_error("stat " + path);
    for (unsigned char& b : e.finder_info) b = static_cast<unsigned char>(rng());
    // The named fields follow the bytes, as a caller of vl_setattr keeps them.
    auto word = [&](int at) {
        return static_cast<int16_t>((e.finder_info[at] << 8) | e.finder_info[at + 1]);
    };
    if (e.flags & ENTRY_DIRECTORY) {
        e.rect = {word(0), word(2), word(4), word(6)};
    } else {
        memcpy(e.type, e.finder_info, 4);
        memcpy(e.creator, e.finder_info + 4, 4);
    }
    e.fdflags = static_cast<uint16_t>(word(8));
    e.fdlocation = {word(10), word(12)};
    // Dates from 1950 to 2030 (AppleSingle's dates reach 1932 to 2068), and
    // some files never backed up.
    auto date = [&] {
        return static_cast<time_t>(-631152000 + static_cast<int64_t>(rng() % 2524608000u));
    };
    e.crdate = date();
    e.mddate = date();
    e.bkdate = rng() % 3 == 0 ? host_time_from_mac(0) : date();
    if (lock) e.flags |= ENTRY_LOCKED;
    if (!vl_setattr(vol, path.c_str(), &e).ok()) throw std::runtime_error("setattr " + path);
}

// Generates a tree below the new folder root: empty folders and files,
// files with only a resource fork, every Finder field and date at random.
inline void generate(const std::string& image, const std::string& root, const Shape& shape) {
    Mount m(image, MOUNT_READWRITE);
    std::mt19937 rng(shape.seed);
    if (!vl_mkdir(m.vol, root.c_str()).ok()) throw std::runtime_error("mkdir " + root);
    std::vector<std::pair<std::string, int>> folders = {{root, 0}};
    std::vector<std::string> made;
    for (int i = 0; i < shape.entries; i++) {
        // A chain to the full depth first, then anywhere.
        auto [parent, level] = i < shape.depth ? folders.back() : folders[rng() % folders.size()];
        std::string path = parent + ":" + random_name(rng, i);
        bool folder = i < shape.depth || (level < shape.depth && rng() % 6 == 0);
        if (folder) {
            if (!vl_mkdir(m.vol, path.c_str()).ok()) throw std::runtime_error("mkdir " + path);
            folders.push_back({path, level + 1});
            made.push_back(path);
            continue;
        }
        if (!vl_create(m.vol, path.c_str(), "TEXT", "ttxt").ok())
            throw std::runtime_error("create " + path);
        File* f = qtest::or_null(vl_open(m.vol, path.c_str()));
        unsigned kind = rng() % 4;  // empty, data only, resource only, both
        std::string data(kind & 1 ? rng() % 3000 : 0, '\0'), rsrc(kind & 2 ? rng() % 700 : 0, '\0');
        for (char& c : data) c = static_cast<char>(rng());
        for (char& c : rsrc) c = static_cast<char>(rng());
        if (!data.empty()) static_cast<void>(vl_write(f, data.data(), data.size()));
        static_cast<void>(vl_setfork(f, 1));
        if (!rsrc.empty()) static_cast<void>(vl_write(f, rsrc.data(), rsrc.size()));
        static_cast<void>(vl_close(f));
        made.push_back(path);
    }
    // Finder information last: every file created changes its folder's dates.
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        set_random_info(m.vol, *it, rng, rng() % 50 == 0);
    set_random_info(m.vol, root, rng, false);
}

}  // namespace treefx

}  // namespace quivane
