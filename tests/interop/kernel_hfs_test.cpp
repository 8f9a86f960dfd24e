// Interoperability with the Linux kernel's HFS driver, booted under qemu:
// volumes we write are read and changed by the kernel, and volumes the
// kernel writes are read and changed by us. Both sides describe a volume as
// a Model (path -> directory, or file with bytes, type and creator); every
// difference is reported with the file it concerns. Resource forks and
// Finder flags are out of the kernel's reach here, so files copied in as
// MacBinary are copied out as MacBinary on our side after the kernel's
// changes and compared field by field with what went in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cli/apple_fixtures.h"
#include "cli/copy_fixtures.h"
#include "guest.h"
#include "md5.h"
#include "support/harness.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

struct Env {
    std::string skip;
    std::string fault;  // the suite runs, but its guest probe does not build
    interop::Kernel kernel;
    std::string probe;  // the static guest probe, built once
};

// Skipped unless run through tests/interop/run.sh with the tools present.
const Env& env() {
    static Env e = [] {
        Env x;
        const char* on = getenv("QUIVANE_INTEROP");
        if (!on || std::string(on) != "1") {
            x.skip = "run by tests/interop/run.sh";
            return x;
        }
        x.skip = interop::find_kernel(x.kernel);
        if (!x.skip.empty()) return x;
        std::string src = qtest::source_dir() + "/tests/interop/hfs_probe.c";
        std::string bin = qtest::build_dir() + "/tests/hfs_probe";
        std::string out;
        if (interop::run_host({"gcc", "-static", "-O2", "-o", bin, src}, &out) != 0)
            x.fault = "cannot build hfs_probe (gcc -static " + src + ")";
        else
            x.probe = qtest::read_file(bin);
        return x;
    }();
    return e;
}

#define REQUIRE_GUEST()                                  \
    if (!env().skip.empty()) GTEST_SKIP() << env().skip; \
    ASSERT_TRUE(env().fault.empty()) << env().fault

std::string md5(const std::string& data) {
    Md5 m;
    char hex[33];
    md5_init(&m);
    md5_update(&m, data.data(), data.size());
    md5_final(&m, hex);
    return hex;
}

std::string hex4(const std::string& s) {
    char buf[9];
    snprintf(buf, sizeof buf, "%02x%02x%02x%02x", (unsigned char)s[0], (unsigned char)s[1],
             (unsigned char)s[2], (unsigned char)s[3]);
    return buf;
}

struct Entry {
    bool dir = false;
    std::string data;
    std::string type = "????", creator = "UNIX";
    uint32_t rsize = 0;                          // resource fork length, as our listing shows it
    bool invisible = false;                      // Finder flag 0x4000
    std::shared_ptr<const copyfx::MacFile> mac;  // what a MacBinary copy-in started from
};
using Model = std::map<std::string, Entry>;  // path below the root, '/' between names

// One line per entry in the probe's form, keyed by path; with finder, also
// what only our side can see (resource fork length, invisible flag).
std::map<std::string, std::string> describe(const Model& m, bool finder = false) {
    std::map<std::string, std::string> out;
    for (const auto& [path, e] : m) {
        std::string& d = out[path];
        d = e.dir ? "directory"
                  : std::to_string(e.data.size()) + " bytes, md5 " + md5(e.data) + ", type " +
                        hex4(e.type) + ", creator " + hex4(e.creator);
        if (finder && e.rsize) d += ", resource fork " + std::to_string(e.rsize) + " bytes";
        if (finder && e.invisible) d += ", invisible";
    }
    return out;
}

std::map<std::string, std::string> parse_probe(const std::string& text,
                                               std::vector<std::string>& problems) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("D ", 0) == 0) {
            out[line.substr(2)] = "directory";
        } else if (line.rfind("F ", 0) == 0) {
            std::istringstream f(line.substr(2));
            std::string size, sum, type, creator;
            f >> size >> sum >> type >> creator;
            std::string path;
            std::getline(f, path);
            out[path.substr(1)] =
                size + " bytes, md5 " + sum + ", type " + type + ", creator " + creator;
        } else if (!line.empty()) {
            problems.push_back("guest: " + line);
        }
    }
    return out;
}

// Differences between what one side expects and what the other shows.
std::string compare(const std::map<std::string, std::string>& want,
                    const std::map<std::string, std::string>& got, const std::string& who) {
    std::string diff;
    for (const auto& [path, w] : want) {
        auto it = got.find(path);
        if (it == got.end())
            diff += "  " + path + ": missing in " + who + "\n";
        else if (it->second != w)
            diff += "  " + path + ": expected " + w + ", " + who + " has " + it->second + "\n";
    }
    for (const auto& [path, g] : got)
        if (!want.count(path)) diff += "  " + path + ": unexpected in " + who + " (" + g + ")\n";
    return diff;
}

std::string pseudo_random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(rng());
    return s;
}

std::string hfs_path(const std::string& p) {
    std::string s = ":" + p;
    for (auto& c : s)
        if (c == '/') c = ':';
    return s;
}

std::string parent_of(const std::string& p) {
    size_t s = p.rfind('/');
    return s == std::string::npos ? "" : p.substr(0, s);
}

std::string base_of(const std::string& p) {
    return p.substr(p.rfind('/') + 1);
}

// A volume on our side: commands run in its own session, with the model kept alongside.
struct OurVolume {
    qtest::Session s;
    std::string image;
    int partition = 0;
    Model model;
    int staged = 0;

    void run(const std::string& cmd, const std::vector<std::string>& args, bool must = true) {
        auto r = s.run(cmd, args);
        if (must) {
            ASSERT_EQ(r.status, 0) << cmd << " failed: " << r.err << r.out;
        }
    }
    void format(uint64_t blocks, const std::string& name) {
        image = s.file(name + ".img");
        FILE* f = fopen(image.c_str(), "wb");
        ASSERT_TRUE(f && ftruncate(fileno(f), off_t(blocks * 512)) == 0);
        fclose(f);
        run("qformat", {"-l", name, image});
    }
    void mkdir(const std::string& p) {
        run("qmkdir", {hfs_path(p)});
        model[p].dir = true;
    }
    // Copies files into one directory with a single qcopy.
    void put(const std::string& dir,
             const std::vector<std::pair<std::string, std::string>>& files) {
        std::string stage = s.file("stage" + std::to_string(staged++));
        ::mkdir(stage.c_str(), 0755);
        std::vector<std::string> args = {"-r"};
        for (const auto& [name, data] : files) {
            qtest::write_file(stage + "/" + name, data);
            args.push_back(stage + "/" + name);
            Entry e;
            e.data = data;
            model[dir.empty() ? name : dir + "/" + name] = e;
        }
        args.push_back(hfs_path(dir) + (dir.empty() ? "" : ":"));
        run("qcopy", args);
    }
    struct TreeFile {
        std::string path;  // below the tree's top folder, '/' between names
        std::string data, type, creator, rsrc;
    };
    // Copies a host tree in with one qcopy -R: the folder top with dirs and
    // files below it, each file with an AppleDouble header as macOS writes
    // them (type, creator, resource fork).
    void put_tree(const std::string& top, const std::vector<std::string>& dirs,
                  const std::vector<TreeFile>& files) {
        std::string stage = s.file("stage" + std::to_string(staged++));
        ::mkdir(stage.c_str(), 0755);
        std::string root = stage + "/" + top;
        ::mkdir(root.c_str(), 0755);
        model[top].dir = true;
        for (const auto& d : dirs) {
            ::mkdir((root + "/" + d).c_str(), 0755);
            model[top + "/" + d].dir = true;
        }
        for (const auto& f : files) {
            qtest::write_file(root + "/" + f.path, f.data);
            std::string dir = parent_of(f.path);
            qtest::write_file(
                root + "/" + (dir.empty() ? "" : dir + "/") + "._" + base_of(f.path),
                applefx::macos_double(applefx::finder_info(f.type, f.creator, 0), f.rsrc));
            Entry e;
            e.data = f.data;
            e.type = f.type;
            e.creator = f.creator;
            e.rsize = uint32_t(f.rsrc.size());
            model[top + "/" + f.path] = e;
        }
        run("qcopy", {"-R", root, ":"});
    }
    // Copies MacBinary files into one directory with a single qcopy -m.
    void put_macbinary(const std::string& dir, const std::vector<copyfx::MacFile>& files) {
        std::string stage = s.file("stage" + std::to_string(staged++));
        ::mkdir(stage.c_str(), 0755);
        std::vector<std::string> args = {"-m"};
        for (size_t i = 0; i < files.size(); ++i) {
            const auto& f = files[i];
            args.push_back(stage + "/" + std::to_string(i) + ".bin");
            qtest::write_file(args.back(), copyfx::macbinary(f));
            Entry e;
            e.data = f.data;
            e.type = f.type;
            e.creator = f.creator;
            e.rsize = uint32_t(f.rsrc.size());
            e.invisible = f.flags & 0x4000;
            e.mac = std::make_shared<const copyfx::MacFile>(f);
            model[dir.empty() ? f.name : dir + "/" + f.name] = e;
        }
        args.push_back(hfs_path(dir) + (dir.empty() ? "" : ":"));
        run("qcopy", args);
    }
    void del(const std::string& p) {
        run("qdel", {hfs_path(p)});
        model.erase(p);
    }
    void rmdir(const std::string& p) {
        run("qrmdir", {hfs_path(p)});
        model.erase(p);
    }
    void hide(const std::string& p) {
        run("qattrib", {"+i", hfs_path(p)});
        model[p].invisible = true;
    }
    void rename(const std::string& from, const std::string& to) {
        run("qrename", {hfs_path(from), hfs_path(to)});
        move_in_model(model, from, to);
    }
    void attrib(const std::string& p, const std::string& type, const std::string& creator) {
        run("qattrib", {"-t", type, "-c", creator, hfs_path(p)});
        model[p].type = type;
        model[p].creator = creator;
    }
    static void move_in_model(Model& m, const std::string& from, const std::string& to) {
        Model moved;
        for (auto it = m.begin(); it != m.end();) {
            if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
                moved[to + it->first.substr(from.size())] = it->second;
                it = m.erase(it);
            } else {
                ++it;
            }
        }
        m.insert(moved.begin(), moved.end());
    }

    // Reads the whole volume back through qls -laR and qcopy -r.
    Model read_back() {
        Model m;
        auto r = s.run("qls", {"-laR"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::istringstream in(r.out);
        std::string line, dir;
        std::vector<std::string> dirs = {""};
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            if (line[0] == ':' && line.back() == ':') {
                dir = line.substr(1, line.size() - 2);
                for (auto& c : dir)
                    if (c == ':') c = '/';
                continue;
            }
            if (line.size() < 47) {
                ADD_FAILURE() << "unreadable qls line: " << line;
                continue;
            }
            std::string name = line.substr(46), path = dir.empty() ? name : dir + "/" + name;
            Entry e;
            e.dir = line[0] == 'd';
            e.invisible = line[1] == 'i';
            if (e.dir)
                dirs.push_back(path);
            else {
                e.type = line.substr(3, 4);
                e.creator = line.substr(8, 4);
                e.rsize = uint32_t(strtoul(line.c_str() + 13, nullptr, 10));
                e.data.resize(
                    strtoul(line.c_str() + 23, nullptr, 10));  // data size, bytes follow below
            }
            m[path] = e;
        }
        // One glob copy per directory; host names only change blanks and
        // slashes. The glob skips invisible files, which are copied one by one.
        for (const auto& d : dirs) {
            std::string out = s.file("out" + std::to_string(staged++));
            ::mkdir(out.c_str(), 0755);
            bool any = false;
            for (const auto& [p, e] : m) any |= !e.dir && !e.invisible && parent_of(p) == d;
            if (any) s.run("qcopy", {"-r", (d.empty() ? ":" : hfs_path(d) + ":") + "*", out});
            for (auto& [p, e] : m) {
                if (e.dir || parent_of(p) != d) continue;
                std::string host = base_of(p);
                for (auto& c : host)
                    if (c == ' ')
                        c = '_';
                    else if (c == '/')
                        c = '-';
                if (e.invisible) s.run("qcopy", {"-r", hfs_path(p), out + "/" + host});
                std::string bytes = qtest::read_file(out + "/" + host);
                if (bytes.size() != e.data.size())
                    ADD_FAILURE() << p << ": qls says " << e.data.size() << " bytes, qcopy gave "
                                  << bytes.size();
                e.data = bytes;
            }
        }
        return m;
    }
};

// Raw looks at the trees, to show that a scenario reached what it aims at.
struct TreeShape {
    uint32_t extents_records = 0;
    uint16_t catalog_depth = 0;
};

TreeShape tree_shape(const std::string& image, uint64_t vstart) {
    std::string img = qtest::read_file(image);  // only used on small images
    TreeShape t;
    auto at = [&](uint64_t off) {
        return reinterpret_cast<const unsigned char*>(img.data()) + off;
    };
    auto be16 = [](const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); };
    auto be32 = [](const unsigned char* p) {
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | p[2] << 8 | p[3];
    };
    uint64_t mdb = (vstart + 2) * 512;
    if (img.size() < mdb + 512) return t;
    uint32_t alblk = be32(at(mdb + 20));
    uint64_t alst = be16(at(mdb + 28));
    uint64_t xt = (vstart + alst) * 512 + uint64_t(be16(at(mdb + 134))) * alblk;
    uint64_t ct = (vstart + alst) * 512 + uint64_t(be16(at(mdb + 150))) * alblk;
    if (img.size() < std::max(xt, ct) + 512) return t;
    t.extents_records = be32(at(xt + 14 + 6));
    t.catalog_depth = be16(at(ct + 14));
    return t;
}

// Overflow extent records of the data and resource forks, counted along the
// leaf chain of the extents tree (512-byte nodes, located through the three
// extents of the tree file in the MDB).
struct OverflowCount {
    unsigned data = 0, rsrc = 0;
};

OverflowCount overflow_records(const std::string& image) {
    std::string img = qtest::read_file(image);  // only used on small images
    OverflowCount n;
    auto at = [&](uint64_t off) {
        return reinterpret_cast<const unsigned char*>(img.data()) + off;
    };
    auto be16 = [](const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); };
    auto be32 = [](const unsigned char* p) {
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | p[2] << 8 | p[3];
    };
    if (img.size() < 1536) return n;
    const uint64_t mdb = 1024, alblk = be32(at(mdb + 20)), alst = be16(at(mdb + 28));
    if (alblk == 0 || alblk % 512) return n;
    // Byte offset on the image of the tree's node, or 0 when it lies outside.
    auto node_at = [&](uint32_t node) -> uint64_t {
        uint64_t pos = uint64_t(node) * 512;
        for (int i = 0; i < 3; ++i) {
            uint64_t start = be16(at(mdb + 134 + 4 * i)),
                     len = uint64_t(be16(at(mdb + 136 + 4 * i))) * alblk;
            if (pos < len) {
                uint64_t off = alst * 512 + start * alblk + pos;
                return off + 512 <= img.size() ? off : 0;
            }
            pos -= len;
        }
        return 0;
    };
    uint64_t head = node_at(0);
    if (!head) return n;
    uint32_t node = be32(at(head + 24));  // bthFNode
    for (int hops = 0; node != 0 && hops < 10000; ++hops) {
        uint64_t off = node_at(node);
        if (!off || at(off)[8] != 0xFF) break;  // not a leaf node
        for (unsigned r = 0, recs = be16(at(off + 10)); r < recs && r < 250; ++r) {
            unsigned rec = be16(at(off + 510 - 2 * r));
            if (rec + 2 > 512) break;
            (at(off + rec + 1)[0] == 0xFF ? n.rsrc : n.data)++;  // xkrFkType
        }
        node = be32(at(off));  // ndFLink
    }
    return n;
}

// Differences between a MacBinary file and the one it was made from: the
// name it should have now, both forks, type, creator, Finder flags (as
// copying in keeps them) and dates.
std::string macbinary_diff(const std::string& path, const std::string& got,
                           const copyfx::MacFile& want) {
    auto byte = [&](size_t i) { return unsigned(static_cast<unsigned char>(got[i])); };
    if (got.size() < 128)
        return "  " + path + ": MacBinary copy of " + std::to_string(got.size()) + " bytes\n";
    std::string diff;
    auto differ = [&](const std::string& what, const std::string& w, const std::string& g) {
        if (w != g) diff += "  " + path + ": " + what + " expected " + w + ", got " + g + "\n";
    };
    auto num = [](uint32_t v) {
        char b[16];
        snprintf(b, sizeof b, "0x%X", v);
        return std::string(b);
    };
    std::string header = got.substr(0, 128);
    differ("header check", "valid",
           byte(0) == 0 && byte(74) == 0 && byte(122) == 129 && byte(123) == 129 &&
                   copyfx::xmodem(header.substr(0, 124)) == (byte(124) << 8 | byte(125))
               ? "valid"
               : "invalid");
    differ("name", base_of(path), got.substr(2, std::min<size_t>(byte(1), 63)));
    differ("type", want.type, got.substr(65, 4));
    differ("creator", want.creator, got.substr(69, 4));
    differ("Finder flags", num(want.flags & 0xFCFE), num(byte(73) << 8 | byte(101)));
    differ("creation date", num(want.crdate), num(copyfx::get32(got, 91)));
    differ("modification date", num(want.mddate), num(copyfx::get32(got, 95)));
    uint32_t dsize = copyfx::get32(got, 83), rsize = copyfx::get32(got, 87);
    differ("data fork length", std::to_string(want.data.size()), std::to_string(dsize));
    differ("resource fork length", std::to_string(want.rsrc.size()), std::to_string(rsize));
    size_t rstart = 128 + copyfx::padded(std::string(dsize, '\0')).size();
    size_t total = rstart + copyfx::padded(std::string(rsize, '\0')).size();
    differ("file length", std::to_string(total), std::to_string(got.size()));
    if (got.size() != total) return diff;
    auto fork = [&](const char* what, const std::string& w, size_t start, size_t len) {
        std::string g = got.substr(start, len);
        if (g == w) return;
        size_t i = 0;
        while (i < g.size() && i < w.size() && g[i] == w[i]) ++i;
        diff += "  " + path + ": " + what + " differs from byte " + std::to_string(i) + "\n";
    };
    fork("data fork", want.data, 128, dsize);
    fork("resource fork", want.rsrc, rstart, rsize);
    return diff;
}

// Every file of the model that came in as MacBinary, copied out with
// qcopy -m and compared with its original.
std::string macbinary_diffs(qtest::Session& s, const Model& m) {
    std::string diff;
    int n = 0;
    for (const auto& [path, e] : m) {
        if (!e.mac) continue;
        std::string host = s.file("check" + std::to_string(n++) + ".bin");
        auto r = s.run("qcopy", {"-m", hfs_path(path), host});
        if (r.status != 0)
            diff += "  " + path + ": qcopy -m failed: " + r.err;
        else
            diff += macbinary_diff(path, qtest::read_file(host), *e.mac);
    }
    return diff;
}

// Guest-side operations: each appends shell to the script and changes the
// model the same way.
struct Kernel {
    std::string script;
    std::vector<interop::GuestFile> files;
    int payloads = 0;

    static std::string q(const std::string& s) { return "'" + s + "'"; }
    void mkdir(Model& m, const std::string& mnt, const std::string& p) {
        script += "mkdir " + q(mnt + "/" + p) + " || echo 'E mkdir " + p + "'\n";
        m[p].dir = true;
    }
    void write(Model& m, const std::string& mnt, const std::string& p, const std::string& data) {
        std::string src = "payload/" + std::to_string(payloads++);
        files.push_back({src, data, 0644});
        script += "cp /" + src + " " + q(mnt + "/" + p) + " || echo 'E write " + p + "'\n";
        Entry e;
        e.data = data;
        e.creator = "????";
        m[p] = e;
    }
    void rm(Model& m, const std::string& mnt, const std::string& p) {
        script += "rm " + q(mnt + "/" + p) + " || echo 'E rm " + p + "'\n";
        m.erase(p);
    }
    void rmdir(Model& m, const std::string& mnt, const std::string& p) {
        script += "rmdir " + q(mnt + "/" + p) + " || echo 'E rmdir " + p + "'\n";
        m.erase(p);
    }
    void mv(Model& m, const std::string& mnt, const std::string& from, const std::string& to) {
        script += "mv " + q(mnt + "/" + from) + " " + q(mnt + "/" + to) + " || echo 'E mv " + from +
                  "'\n";
        OurVolume::move_in_model(m, from, to);
    }
    void settype(Model& m, const std::string& mnt, const std::string& p, const std::string& t,
                 const std::string& c) {
        script += "/bin/hfs_probe set " + q(mnt + "/" + p) + " " + t + " " + c +
                  " || echo 'E settype " + p + "'\n";
        m[p].type = t;
        m[p].creator = c;
    }
    void mount(const std::string& dev, const std::string& mnt, const std::string& tag,
               bool writable = true) {
        script += "mkdir -p " + mnt + "\nif mount -t hfs " + std::string(writable ? "" : "-o ro ") +
                  dev + " " + mnt + "; then\necho '@@list " + tag + "'\n" + "/bin/hfs_probe list " +
                  mnt + "\necho '@@end'\n";
    }
    void umount(const std::string& mnt) {
        script += "sync\numount " + mnt + " || echo 'E umount " + mnt + "'\nfi\n";
    }

    interop::BootResult boot(const std::vector<std::string>& disks, const std::string& work) {
        interop::Boot b;
        b.disks = disks;
        b.script = script;
        b.files = files;
        b.files.push_back({"bin/hfs_probe", env().probe, 0755});
        if (const char* t = getenv("QUIVANE_INTEROP_TIMEOUT")) b.timeout_seconds = atoi(t);
        return interop::boot(env().kernel, b, work);
    }
};

// The listing the guest printed for tag, and any error lines of the script.
std::map<std::string, std::string> guest_listing(const std::string& output, const std::string& tag,
                                                 std::vector<std::string>& problems) {
    std::string start = "@@list " + tag + "\n";
    size_t a = output.find(start);
    if (a == std::string::npos) {
        problems.push_back("the kernel did not mount " + tag);
        return {};
    }
    a += start.size();
    size_t b = output.find("@@end\n", a);
    return parse_probe(output.substr(a, b == std::string::npos ? std::string::npos : b - a),
                       problems);
}

std::string error_lines(const std::string& output) {
    std::string errs;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("E ", 0) == 0 || line.find("hfs:") != std::string::npos)
            errs += "  " + line + "\n";
    return errs;
}

// Files common to every volume of direction 1: edge sizes and names.
void fill_common(OurVolume& v) {
    v.mkdir("Outer");
    v.mkdir("Outer/Middle");
    v.mkdir("Outer/Middle/Inner");
    v.mkdir("Empty dir");
    v.put("", {{"zero", ""}, {"one", "x"}, {"Read Me", "hello, kernel\n"}});
    v.put("Outer/Middle/Inner", {{std::string("N") + std::string(30, 'x'), pseudo_random(5000, 1)},
                                 {"Caf\x8E", "caf\xC3\xA9\n"},
                                 {"\xA5 bullet \xD0 dash", pseudo_random(700, 2)}});
    v.attrib("Read Me", "TEXT", "ttxt");
    v.rename("Outer/Middle/Inner/Caf\x8E", "Outer/Caf\x8E renamed");
    v.put("Outer", {{"doomed", "to be deleted"}});
    v.del("Outer/doomed");
}

// What the kernel does on every direction-1 volume.
void kernel_changes(Kernel& k, Model& m, const std::string& mnt) {
    k.mkdir(m, mnt, "From Linux");
    k.write(m, mnt, "From Linux/small", "written by the kernel\n");
    k.write(m, mnt, "From Linux/large", pseudo_random(150000, 7));
    k.settype(m, mnt, "From Linux/small", "TEXT", "KERN");
    k.rm(m, mnt, "one");
    k.mv(m, mnt, "Read Me", "Read Me Too");
    k.mv(m, mnt, "Outer/Middle", "From Linux/Middle");
    k.rmdir(m, mnt, "Empty dir");
}

// Paths of the model's files (dir false) or directories (dir true), in order.
std::vector<std::string> paths_of(const Model& m, bool dir, const std::string& skip = "\x01") {
    std::vector<std::string> out;
    for (const auto& [p, e] : m)
        if (e.dir == dir && p != skip && p.rfind(skip + "/", 0) != 0) out.push_back(p);
    return out;
}

// A randomised mix of our commands with a fixed seed: directories made and
// removed, files copied in and deleted, entries renamed (also in letter case
// alone) and moved, types, creators and the invisible flag set. Every name
// carries a counter, so no two collide even ignoring case; none holds a
// glob character, '_' or ':'.
void random_mix(OurVolume& v, uint32_t seed, int steps) {
    std::mt19937 rng(seed);
    int counter = 0;
    auto fresh = [&] {
        std::string n = std::to_string(counter++);
        switch (rng() % 6) {
            case 0:
                return "r" + n;
            case 1:
                return "Random " + n;
            case 2:
                return n + " caf\x8E";
            case 3:
                return "\xA5" + n;
            case 4:
                return ("L" + n + " " + std::string(31, 'y')).substr(0, 31);
            default:
                return "MiXeD" + n;
        }
    };
    auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
    auto join = [](const std::string& dir, const std::string& name) {
        return dir.empty() ? name : dir + "/" + name;
    };
    const char* const types[] = {"TEXT", "APPL", "BINA", "rsrc", "PICT"};
    const char* const creators[] = {"ttxt", "quiv", "KRNL", "MSWD"};
    for (int step = 0; step < steps; ++step) {
        if (::testing::Test::HasFatalFailure()) return;
        std::vector<std::string> files = paths_of(v.model, false), dirs = paths_of(v.model, true);
        dirs.insert(dirs.begin(), "");  // the root
        unsigned op = rng() % 100;
        if (op < 14) {
            v.mkdir(join(pick(dirs), fresh()));
        } else if (op < 42) {
            std::vector<std::pair<std::string, std::string>> put;
            for (unsigned i = 0, n = 1 + rng() % 3; i < n; ++i) {
                unsigned kind = rng() % 10;
                size_t size = kind == 0 ? 0 : kind < 3 ? rng() % 300000 : rng() % 20000;
                put.push_back({fresh(), pseudo_random(size, rng())});
            }
            v.put(pick(dirs), put);
        } else if (op < 56 && !files.empty()) {
            v.del(pick(files));
        } else if (op < 62) {
            for (const auto& d : dirs) {  // the first empty directory, if any
                auto next = v.model.upper_bound(d + "/");
                if (!d.empty() && (next == v.model.end() || next->first.rfind(d + "/", 0) != 0)) {
                    v.rmdir(d);
                    break;
                }
            }
        } else if (op < 84 && dirs.size() + files.size() > 1) {
            std::vector<std::string> all = files;
            all.insert(all.end(), dirs.begin() + 1, dirs.end());
            std::string from = pick(all), to;
            unsigned how = rng() % 4;
            if (how == 0) {  // a new spelling in letter case only
                to = from;
                size_t b = to.rfind('/') + 1;
                for (size_t i = b; i < to.size(); ++i)
                    if (isalpha((unsigned char)to[i]) && (unsigned char)to[i] < 128) to[i] ^= 0x20;
                if (to == from) to = join(parent_of(from), fresh());
            } else if (how == 1) {  // a new name in the same directory
                to = join(parent_of(from), fresh());
            } else {  // into another directory, under its name or a new one
                std::vector<std::string> targets;
                for (const auto& d : dirs)
                    if (d != parent_of(from) && d != from && d.rfind(from + "/", 0) != 0)
                        targets.push_back(d);
                if (targets.empty()) continue;
                std::string target = pick(targets);
                if (how == 2) {
                    v.run("qrename", {hfs_path(from), hfs_path(target)});
                    OurVolume::move_in_model(v.model, from, join(target, base_of(from)));
                    continue;
                }
                to = join(target, fresh());
            }
            v.rename(from, to);
        } else if (!files.empty()) {
            std::string f = pick(files);
            if (rng() % 5 == 0)
                v.hide(f);
            else
                v.attrib(f, types[rng() % 5], creators[rng() % 4]);
        }
    }
}

// The kernel's changes on the randomised volume, chosen with a fixed seed
// from what is there.
void kernel_random_changes(Kernel& k, Model& m, const std::string& mnt) {
    std::mt19937 rng(77);
    auto pick = [&](const std::vector<std::string>& from) {
        return from.empty() ? "" : from[rng() % from.size()];
    };
    k.mkdir(m, mnt, "From Linux");
    for (int i = 0; i < 3; ++i)
        k.write(m, mnt, "From Linux/k" + std::to_string(i), pseudo_random(rng() % 100000, 900 + i));
    for (int i = 0; i < 4; ++i)
        if (std::string f = pick(paths_of(m, false, "From Linux")); !f.empty()) k.rm(m, mnt, f);
    if (std::string f = pick(paths_of(m, false, "From Linux")); !f.empty())
        k.mv(m, mnt, f, "From Linux/" + base_of(f));
    if (std::string d = pick(paths_of(m, true, "From Linux")); !d.empty())
        k.mv(m, mnt, d, (parent_of(d).empty() ? "" : parent_of(d) + "/") + "renamed by Linux");
    if (std::string f = pick(paths_of(m, false, "From Linux")); !f.empty())
        k.settype(m, mnt, f, "TEXT", "KRNL");
}

// MacBinary files with both forks, one fork or none, Finder flags to keep and
// to drop, and one big enough that both its forks take several extents on
// a volume whose free space is fragmented first.
void fill_forks(OurVolume& v) {
    v.mkdir("Mac");
    v.mkdir("Fill");
    std::vector<std::pair<std::string, std::string>> fill;
    for (int i = 0; i < 1000; ++i)
        fill.push_back({"s" + std::to_string(1000 + i), pseudo_random(2048, 600 + i)});
    v.put("Fill", fill);
    for (int i = 0; i < 1000; i += 2) v.del("Fill/s" + std::to_string(1000 + i));
    auto mac = [](const std::string& name, std::string data, std::string rsrc, const char* type,
                  const char* creator, uint16_t flags) {
        copyfx::MacFile f;
        f.name = name;
        f.data = std::move(data);
        f.rsrc = std::move(rsrc);
        f.type = type;
        f.creator = creator;
        f.flags = flags;
        // Noon in June and July, far from any change of local time.
        f.crdate = 0xB74FA940u + uint32_t(name.size()) * 86400;  // 2001-06-15 12:00 onwards
        f.mddate = f.crdate + 3600;
        return f;
    };
    v.put_macbinary(
        "Mac", {
                   mac("Both forks", copyfx::pattern(5000, 1), copyfx::pattern(3000, 2), "APPL",
                       "quiv", 0x2100),
                   mac("Resource only", "", copyfx::pattern(10000, 3), "rsrc", "RSED", 0x0400),
                   mac("Data only", copyfx::pattern(7000, 4), "", "TEXT", "ttxt", 0x0000),
                   mac("Nothing at all", "", "", "zero", "none", 0x0001),
                   mac("Hidden prefs", "p", copyfx::pattern(129, 5), "pref", "quiv", 0x4000),
                   mac("¥ Thirty-one chars, forks ", copyfx::pattern(128, 6),
                       copyfx::pattern(127, 7), "BINA", "Kern", 0x0200),
               });
    v.put_macbinary("Mac", {mac("Big", pseudo_random(300000, 8), pseudo_random(2000000, 9), "APPL",
                                "BIG!", 0x2000)});
    for (int i = 1; i < 1000; i += 2) v.del("Fill/s" + std::to_string(1000 + i));
}

// A host tree copied in whole by qcopy -R: folders three deep, an empty
// one, names with blanks (which cross unchanged in trees), and files whose
// AppleDouble headers carry type, creator and resource fork.
void fill_tree(OurVolume& v) {
    v.put_tree(
        "Tree", {"a", "a/b", "a/b/c", "empty folder"},
        {{"top file", pseudo_random(3000, 11), "TEXT", "ttxt", ""},
         {"a/both forks", pseudo_random(20000, 12), "APPL", "quiv", copyfx::pattern(5000, 13)},
         {"a/b/c/deep", "deep\n", "TEXT", "KERN", ""},
         {"a/b/resource only", "", "rsrc", "RSED", copyfx::pattern(300, 14)}});
}

// The kernel's changes on the volume of MacBinary files: the common ones,
// and one of those files moved and renamed, another renamed in place.
void kernel_fork_changes(Kernel& k, Model& m, const std::string& mnt) {
    kernel_changes(k, m, mnt);
    k.mv(m, mnt, "Mac/Big", "From Linux/Big moved");
    k.mv(m, mnt, "Mac/Data only", "Mac/Data only renamed");
    k.write(m, mnt, "Mac/kernel note", pseudo_random(40000, 10));
}

TEST(KernelHfs, KernelReadsAndChangesOurVolumes) {
    REQUIRE_GUEST();
    qtest::ScratchDir work;
    struct VolumePlan {
        const char* name;
        uint64_t blocks;
        std::function<void(OurVolume&)> fill;
        // What the kernel changes; none: it mounts the volume read-only.
        std::function<void(Kernel&, Model&, const std::string&)> changes = kernel_changes;
    };
    // Fragmentation on the floppy: fill it with one-clump files, free every
    // other one, then write a file bigger than the space left at the end.
    auto fragment = [](OurVolume& v) {
        v.mkdir("Frag");
        std::vector<std::pair<std::string, std::string>> small;
        for (int i = 0; i < 400; ++i)
            small.push_back({"s" + std::to_string(1000 + i), pseudo_random(2048, 100 + i)});
        v.put("Frag", small);
        for (int i = 0; i < 400; i += 2) v.del("Frag/s" + std::to_string(1000 + i));
        v.put("Frag", {{"fragmented", pseudo_random(700000, 3)}});
    };
    auto many = [](OurVolume& v) {
        v.mkdir("Many");
        std::vector<std::pair<std::string, std::string>> files;
        for (int i = 0; i < 2000; ++i)
            files.push_back({"file" + std::to_string(i), "content " + std::to_string(i)});
        v.put("Many", files);
        v.put("", {{"several MiB", pseudo_random(5 << 20, 4)}});
    };
    auto big = [](OurVolume& v) { v.put("", {{"big", pseudo_random(1 << 20, 5)}}); };
    std::vector<VolumePlan> plans = {
        {"Floppy", 2880, fragment},
        {"Twenty", 40960, many},
        {"ThirtyTwo", 65536, big},
        // Read-only: the kernel's driver keeps the MDB's buffer locked while
        // it writes the bitmap back, and its buffers are the largest power of
        // two up to 4096 bytes dividing both the allocation block size and the
        // start of the allocation area. Here (2048-byte blocks from sector 16)
        // that is 2048 bytes, so the MDB (sector 2) and the first bitmap
        // sector (3) share a buffer and its first flush waits for ever on
        // its own lock. An odd start sector would give 512-byte buffers.
        {"Hundred", 204800, big, nullptr},
        {"Blocks8704", 1048576, big},
        {"Forks", 8192, fill_forks, kernel_fork_changes},
        {"Random", 16384, [](OurVolume& v) { random_mix(v, 20240611, 160); },
         kernel_random_changes},
        {"Tree", 8192, fill_tree},
    };
    std::vector<std::unique_ptr<OurVolume>> vols;
    for (const auto& plan : plans) {
        auto v = std::make_unique<OurVolume>();
        v->format(plan.blocks, plan.name);
        fill_common(*v);
        plan.fill(*v);
        if (HasFatalFailure()) return;
        EXPECT_EQ(
            compare(describe(v->model, true), describe(v->read_back(), true), "our read-back"), "")
            << plan.name;
        EXPECT_VOLUME_CONSISTENT(v->image);
        vols.push_back(std::move(v));
    }
    TreeShape floppy = tree_shape(vols[0]->image, 0), twenty = tree_shape(vols[1]->image, 0);
    EXPECT_GT(floppy.extents_records, 0u) << "the floppy's big file did not need overflow extents";
    EXPECT_GE(twenty.catalog_depth, 3) << "the 2000-file catalog is not three levels deep";
    OverflowCount forks = overflow_records(vols[5]->image);
    EXPECT_GT(forks.data, 0u) << "the big MacBinary file's data fork did not need overflow extents";
    EXPECT_GT(forks.rsrc, 0u)
        << "the big MacBinary file's resource fork did not need overflow extents";
    EXPECT_EQ(macbinary_diffs(vols[5]->s, vols[5]->model), "")
        << "MacBinary files before the kernel";

    // A device image made by qformat: driver descriptor, partition map, the
    // free entry left for drivers and two Apple_HFS partitions, which the
    // kernel's Mac partition support finds as its partitions 3 and 4.
    auto part = std::make_unique<OurVolume>();
    part->image = part->s.file("parted.img");
    OurVolume second;
    part->run("qformat", {"-l", "PartOne", "-s", "6208K", "-p", "2", part->image});
    fill_common(*part);
    second.image = part->image;
    second.partition = 2;
    second.run("qformat", {"-l", "PartTwo", part->image, "2"});
    second.put("", {{"in the second", pseudo_random(100000, 6)}});
    if (HasFatalFailure()) return;

    // One boot: the kernel lists every volume, then changes it.
    Kernel k;
    std::vector<std::string> disks;
    std::vector<Model> expected_after;
    for (size_t i = 0; i < vols.size(); ++i) {
        std::string dev = "/dev/vd" + std::string(1, char('a' + i)),
                    mnt = "/mnt/" + std::string(plans[i].name);
        k.mount(dev, mnt, plans[i].name, plans[i].changes != nullptr);
        Model m = vols[i]->model;
        if (plans[i].changes) plans[i].changes(k, m, mnt);
        k.umount(mnt);
        expected_after.push_back(m);
        disks.push_back(vols[i]->image);
    }
    std::string pdev = "/dev/vd" + std::string(1, char('a' + vols.size()));
    disks.push_back(part->image);
    Model p1 = part->model, p2 = second.model;
    k.mount(pdev + "3", "/mnt/p1", "PartOne");
    kernel_changes(k, p1, "/mnt/p1");
    k.umount("/mnt/p1");
    k.mount(pdev + "4", "/mnt/p2", "PartTwo");
    k.write(p2, "/mnt/p2", "kernel file", "second partition\n");
    k.umount("/mnt/p2");
    auto r = k.boot(disks, work.path());
    ASSERT_TRUE(r.ok) << "the guest did not finish:\n" << r.console << r.output;
    EXPECT_EQ(error_lines(r.output), "") << r.output;

    std::vector<std::string> problems;
    for (size_t i = 0; i < vols.size(); ++i) {
        EXPECT_EQ(compare(describe(vols[i]->model),
                          guest_listing(r.output, plans[i].name, problems), "the kernel"),
                  "")
            << plans[i].name << ": the kernel's view of our volume";
        EXPECT_EQ(compare(describe(expected_after[i], true), describe(vols[i]->read_back(), true),
                          "our read-back"),
                  "")
            << plans[i].name << ": our view after the kernel's changes";
        EXPECT_EQ(macbinary_diffs(vols[i]->s, expected_after[i]), "")
            << plans[i].name << ": MacBinary files copied out after the kernel's changes";
        EXPECT_VOLUME_CONSISTENT(vols[i]->image);
    }
    EXPECT_EQ(
        compare(describe(part->model), guest_listing(r.output, "PartOne", problems), "the kernel"),
        "");
    EXPECT_EQ(
        compare(describe(second.model), guest_listing(r.output, "PartTwo", problems), "the kernel"),
        "");
    part->run("qmount", {part->image, "1"});
    second.run("qmount", {part->image, "2"});
    EXPECT_EQ(compare(describe(p1, true), describe(part->read_back(), true), "our read-back"), "")
        << "partition 1";
    EXPECT_EQ(compare(describe(p2, true), describe(second.read_back(), true), "our read-back"), "")
        << "partition 2";
    EXPECT_VOLUME_CONSISTENT(part->image, 1);
    EXPECT_VOLUME_CONSISTENT(part->image, 2);
    for (const auto& p : problems) ADD_FAILURE() << p;
}

// The kernel fills a volume we formatted, with deletions in between so that
// its later files fragment; we read it all, change it, and the kernel reads
// our changes.
TEST(KernelHfs, WeReadAndChangeTheKernelsFiles) {
    REQUIRE_GUEST();
    qtest::ScratchDir work;
    OurVolume v;
    v.format(8192, "KernelMade");
    if (HasFatalFailure()) return;
    Model m;
    Kernel k;
    const std::string mnt = "/mnt/k";
    k.mount("/dev/vda", mnt, "KernelMade");
    for (int i = 0; i < 6; ++i)
        k.write(m, mnt, "big" + std::to_string(i), pseudo_random(450000, 200 + i));
    k.rm(m, mnt, "big1");
    k.rm(m, mnt, "big3");
    k.mkdir(m, mnt, "Small");
    for (int i = 0; i < 120; ++i)
        k.write(m, mnt, "Small/f" + std::to_string(i), pseudo_random(3000 + i, 300 + i));
    for (int i = 0; i < 120; i += 2) k.rm(m, mnt, "Small/f" + std::to_string(i));
    k.write(m, mnt, "late", pseudo_random(1200000, 400));
    k.mkdir(m, mnt, "Deep");
    k.mkdir(m, mnt, "Deep/er");
    k.write(m, mnt, "Deep/er/" + std::string("L") + std::string(30, 'n'), "long name\n");
    k.write(m, mnt, "Deep/er/empty", "");
    k.write(m, mnt, "Deep/with space \x8E", "x");
    k.settype(m, mnt, "Deep/er/empty", "APPL", "KERN");
    k.write(m, mnt, "Deep/typed", "typed by the kernel\n");
    k.settype(m, mnt, "Deep/typed", "TEXT", "KRNL");
    k.settype(m, mnt, "big4", "BINA", "kern");
    k.umount(mnt);
    auto r = k.boot({v.image}, work.path());
    ASSERT_TRUE(r.ok) << "the guest did not finish:\n" << r.console << r.output;
    EXPECT_EQ(error_lines(r.output), "") << r.output;

    EXPECT_EQ(compare(describe(m, true), describe(v.read_back(), true), "our read-back"), "")
        << "the kernel's files as we read them";
    // Types and creators the kernel set through its extended attributes, as
    // qls -l shows them.
    for (const auto& [dir, name, tc] : {std::tuple{"Deep/er", "empty", "APPL/KERN"},
                                        {"Deep", "typed", "TEXT/KRNL"},
                                        {"", "big4", "BINA/kern"}}) {
        auto ls = v.s.run("qls", {"-l", hfs_path(dir)});
        EXPECT_EQ(ls.status, 0) << ls.err;
        std::string want = std::string("f  ") + tc, line;
        std::istringstream in(ls.out);
        while (std::getline(in, line) && !(line.size() > 46 && line.substr(46) == name)) {
        }
        EXPECT_EQ(line.substr(0, want.size()), want)
            << dir << "/" << name << ": qls -l line " << line;
    }
    EXPECT_VOLUME_CONSISTENT(v.image);
    EXPECT_GT(tree_shape(v.image, 0).extents_records, 0u)
        << "the kernel's late file did not need overflow extents";

    v.model = m;
    v.put("", {{"from us", pseudo_random(200000, 500)}});
    v.del("big0");
    v.del("Small/f7");
    v.rename("late", "Deep/late");
    v.rename("Deep/er", "Deep/renamed");
    v.mkdir("Ours");
    v.put("Ours", {{"one", "1"}, {"two", pseudo_random(20000, 501)}});
    v.attrib("from us", "TEXT", "ttxt");
    if (HasFatalFailure()) return;
    EXPECT_VOLUME_CONSISTENT(v.image);

    Kernel again;
    again.mount("/dev/vda", mnt, "KernelMade");
    again.umount(mnt);
    auto r2 = again.boot({v.image}, work.path());
    ASSERT_TRUE(r2.ok) << "the guest did not finish:\n" << r2.console << r2.output;
    std::vector<std::string> problems;
    EXPECT_EQ(
        compare(describe(v.model), guest_listing(r2.output, "KernelMade", problems), "the kernel"),
        "")
        << "our changes as the kernel sees them";
    for (const auto& p : problems) ADD_FAILURE() << p;
}

}  // namespace

}  // namespace quivane
