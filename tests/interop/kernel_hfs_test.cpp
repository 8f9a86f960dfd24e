// Interoperability with the Linux kernel's HFS driver, booted under qemu:
// volumes we write are read and changed by the kernel, and volumes the
// kernel writes are read and changed by us. Both sides describe a volume as
// a Model (path -> directory, or file with bytes, type and creator); every
// difference is reported with the file it concerns.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "guest.h"
#include "md5.h"
#include "support/harness.h"
#include "support/volume_checker.h"

namespace {

struct Env {
    std::string skip;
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
        if (interop::run_host({"gcc", "-static", "-O2", "-o", bin, src}, &out) != 0) x.skip = "cannot build hfs_probe";
        else x.probe = qtest::read_file(bin);
        return x;
    }();
    return e;
}

#define REQUIRE_GUEST() \
    if (!env().skip.empty()) GTEST_SKIP() << env().skip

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
    snprintf(buf, sizeof buf, "%02x%02x%02x%02x", (unsigned char)s[0], (unsigned char)s[1], (unsigned char)s[2],
             (unsigned char)s[3]);
    return buf;
}

struct Entry {
    bool dir = false;
    std::string data;
    std::string type = "????", creator = "UNIX";
};
using Model = std::map<std::string, Entry>;  // path below the root, '/' between names

// One line per entry in the probe's form, keyed by path.
std::map<std::string, std::string> describe(const Model& m) {
    std::map<std::string, std::string> out;
    for (const auto& [path, e] : m)
        out[path] = e.dir ? "directory" : std::to_string(e.data.size()) + " bytes, md5 " + md5(e.data) + ", type " +
                                              hex4(e.type) + ", creator " + hex4(e.creator);
    return out;
}

std::map<std::string, std::string> parse_probe(const std::string& text, std::vector<std::string>& problems) {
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
            out[path.substr(1)] = size + " bytes, md5 " + sum + ", type " + type + ", creator " + creator;
        } else if (!line.empty()) {
            problems.push_back("guest: " + line);
        }
    }
    return out;
}

// Differences between what one side expects and what the other shows.
std::string compare(const std::map<std::string, std::string>& want, const std::map<std::string, std::string>& got,
                    const std::string& who) {
    std::string diff;
    for (const auto& [path, w] : want) {
        auto it = got.find(path);
        if (it == got.end()) diff += "  " + path + ": missing in " + who + "\n";
        else if (it->second != w) diff += "  " + path + ": expected " + w + ", " + who + " has " + it->second + "\n";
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

std::string base_of(const std::string& p) { return p.substr(p.rfind('/') + 1); }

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
    void put(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files) {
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
    void del(const std::string& p) {
        run("qdel", {hfs_path(p)});
        model.erase(p);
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
            if (e.dir) dirs.push_back(path);
            else {
                e.type = line.substr(3, 4);
                e.creator = line.substr(8, 4);
                e.data.resize(strtoul(line.c_str() + 23, nullptr, 10));  // data size, bytes follow below
            }
            m[path] = e;
        }
        // One glob copy per directory; host names only change blanks and slashes.
        for (const auto& d : dirs) {
            std::string out = s.file("out" + std::to_string(staged++));
            ::mkdir(out.c_str(), 0755);
            bool any = false;
            for (const auto& [p, e] : m) any |= !e.dir && parent_of(p) == d;
            if (!any) continue;
            s.run("qcopy", {"-r", (d.empty() ? ":" : hfs_path(d) + ":") + "*", out});
            for (auto& [p, e] : m) {
                if (e.dir || parent_of(p) != d) continue;
                std::string host = base_of(p);
                for (auto& c : host)
                    if (c == ' ') c = '_';
                    else if (c == '/') c = '-';
                std::string bytes = qtest::read_file(out + "/" + host);
                if (bytes.size() != e.data.size()) ADD_FAILURE() << p << ": qls says " << e.data.size()
                                                                 << " bytes, qcopy gave " << bytes.size();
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
    auto at = [&](uint64_t off) { return reinterpret_cast<const unsigned char*>(img.data()) + off; };
    auto be16 = [](const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); };
    auto be32 = [](const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | p[2] << 8 | p[3]; };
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
        script += "mv " + q(mnt + "/" + from) + " " + q(mnt + "/" + to) + " || echo 'E mv " + from + "'\n";
        OurVolume::move_in_model(m, from, to);
    }
    void settype(Model& m, const std::string& mnt, const std::string& p, const std::string& t, const std::string& c) {
        script += "/bin/hfs_probe set " + q(mnt + "/" + p) + " " + t + " " + c + " || echo 'E settype " + p + "'\n";
        m[p].type = t;
        m[p].creator = c;
    }
    void mount(const std::string& dev, const std::string& mnt, const std::string& tag, bool writable = true) {
        script += "mkdir -p " + mnt + "\nif mount -t hfs " + std::string(writable ? "" : "-o ro ") + dev + " " + mnt +
                  "; then\necho '@@list " + tag + "'\n" +
                  "/bin/hfs_probe list " + mnt + "\necho '@@end'\n";
    }
    void umount(const std::string& mnt) { script += "sync\numount " + mnt + " || echo 'E umount " + mnt + "'\nfi\n"; }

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
    return parse_probe(output.substr(a, b == std::string::npos ? std::string::npos : b - a), problems);
}

std::string error_lines(const std::string& output) {
    std::string errs;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("E ", 0) == 0 || line.find("hfs:") != std::string::npos) errs += "  " + line + "\n";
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

TEST(KernelHfs, KernelReadsAndChangesOurVolumes) {
    REQUIRE_GUEST();
    qtest::ScratchDir work;
    struct VolumePlan {
        const char* name;
        uint64_t blocks;
        std::function<void(OurVolume&)> fill;
        bool kernel_writes = true;
    };
    // Fragmentation on the floppy: fill it with one-clump files, free every
    // other one, then write a file bigger than the space left at the end.
    auto fragment = [](OurVolume& v) {
        v.mkdir("Frag");
        std::vector<std::pair<std::string, std::string>> small;
        for (int i = 0; i < 400; ++i) small.push_back({"s" + std::to_string(1000 + i), pseudo_random(2048, 100 + i)});
        v.put("Frag", small);
        for (int i = 0; i < 400; i += 2) v.del("Frag/s" + std::to_string(1000 + i));
        v.put("Frag", {{"fragmented", pseudo_random(700000, 3)}});
    };
    auto many = [](OurVolume& v) {
        v.mkdir("Many");
        std::vector<std::pair<std::string, std::string>> files;
        for (int i = 0; i < 2000; ++i) files.push_back({"file" + std::to_string(i), "content " + std::to_string(i)});
        v.put("Many", files);
        v.put("", {{"several MiB", pseudo_random(5 << 20, 4)}});
    };
    auto big = [](OurVolume& v) { v.put("", {{"big", pseudo_random(1 << 20, 5)}}); };
    std::vector<VolumePlan> plans = {
        {"Floppy", 2880, fragment}, {"Twenty", 40960, many},       {"ThirtyTwo", 65536, big},
        // The kernel deadlocks writing back a volume whose MDB and bitmap share
        // one of its 2048-byte buffers (2048-byte allocation blocks starting
        // at a multiple of 2048 bytes), so it only reads this one.
        {"Hundred", 204800, big, false}, {"Blocks8704", 1048576, big},
    };
    std::vector<std::unique_ptr<OurVolume>> vols;
    for (const auto& plan : plans) {
        auto v = std::make_unique<OurVolume>();
        v->format(plan.blocks, plan.name);
        fill_common(*v);
        plan.fill(*v);
        if (HasFatalFailure()) return;
        EXPECT_EQ(compare(describe(v->model), describe(v->read_back()), "our read-back"), "") << plan.name;
        EXPECT_VOLUME_CONSISTENT(v->image);
        vols.push_back(std::move(v));
    }
    TreeShape floppy = tree_shape(vols[0]->image, 0), twenty = tree_shape(vols[1]->image, 0);
    EXPECT_GT(floppy.extents_records, 0u) << "the floppy's big file did not need overflow extents";
    EXPECT_GE(twenty.catalog_depth, 3) << "the 2000-file catalog is not three levels deep";

    // Partitioned medium: a map entry for the map, then two HFS partitions.
    auto part = std::make_unique<OurVolume>();
    part->image = part->s.file("parted.img");
    {
        std::string img(size_t(64 + 4096 + 8192) * 512, '\0');
        auto put16 = [&](size_t off, uint32_t v) { img[off] = char(v >> 8), img[off + 1] = char(v); };
        auto put32 = [&](size_t off, uint32_t v) { put16(off, v >> 16), put16(off + 2, v & 0xFFFF); };
        put16(0, 0x4552);
        put16(2, 512);
        put32(4, 64 + 4096 + 8192);
        auto entry = [&](int n, uint32_t start, uint32_t len, const char* name, const char* type) {
            size_t o = size_t(n) * 512;
            put16(o, 0x504D);
            put32(o + 4, 3);
            put32(o + 8, start);
            put32(o + 12, len);
            memcpy(&img[o + 16], name, strlen(name));
            memcpy(&img[o + 48], type, strlen(type));
        };
        entry(1, 1, 63, "Apple", "Apple_partition_map");
        entry(2, 64, 4096, "First", "Apple_HFS");
        entry(3, 64 + 4096, 8192, "Second", "Apple_HFS");
        qtest::write_file(part->image, img);
    }
    OurVolume second;
    part->run("qformat", {"-l", "PartOne", part->image, "1"});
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
        std::string dev = "/dev/vd" + std::string(1, char('a' + i)), mnt = "/mnt/" + std::string(plans[i].name);
        k.mount(dev, mnt, plans[i].name, plans[i].kernel_writes);
        Model m = vols[i]->model;
        if (plans[i].kernel_writes) kernel_changes(k, m, mnt);
        k.umount(mnt);
        expected_after.push_back(m);
        disks.push_back(vols[i]->image);
    }
    std::string pdev = "/dev/vd" + std::string(1, char('a' + vols.size()));
    disks.push_back(part->image);
    Model p1 = part->model, p2 = second.model;
    k.mount(pdev + "2", "/mnt/p1", "PartOne");
    kernel_changes(k, p1, "/mnt/p1");
    k.umount("/mnt/p1");
    k.mount(pdev + "3", "/mnt/p2", "PartTwo");
    k.write(p2, "/mnt/p2", "kernel file", "second partition\n");
    k.umount("/mnt/p2");
    auto r = k.boot(disks, work.path());
    ASSERT_TRUE(r.ok) << "the guest did not finish:\n" << r.console << r.output;
    EXPECT_EQ(error_lines(r.output), "") << r.output;

    std::vector<std::string> problems;
    for (size_t i = 0; i < vols.size(); ++i) {
        EXPECT_EQ(compare(describe(vols[i]->model), guest_listing(r.output, plans[i].name, problems), "the kernel"), "")
            << plans[i].name << ": the kernel's view of our volume";
        EXPECT_EQ(compare(describe(expected_after[i]), describe(vols[i]->read_back()), "our read-back"), "")
            << plans[i].name << ": our view after the kernel's changes";
        EXPECT_VOLUME_CONSISTENT(vols[i]->image);
    }
    EXPECT_EQ(compare(describe(part->model), guest_listing(r.output, "PartOne", problems), "the kernel"), "");
    EXPECT_EQ(compare(describe(second.model), guest_listing(r.output, "PartTwo", problems), "the kernel"), "");
    part->run("qmount", {part->image, "1"});
    second.run("qmount", {part->image, "2"});
    EXPECT_EQ(compare(describe(p1), describe(part->read_back()), "our read-back"), "") << "partition 1";
    EXPECT_EQ(compare(describe(p2), describe(second.read_back()), "our read-back"), "") << "partition 2";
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
    for (int i = 0; i < 6; ++i) k.write(m, mnt, "big" + std::to_string(i), pseudo_random(450000, 200 + i));
    k.rm(m, mnt, "big1");
    k.rm(m, mnt, "big3");
    k.mkdir(m, mnt, "Small");
    for (int i = 0; i < 120; ++i) k.write(m, mnt, "Small/f" + std::to_string(i), pseudo_random(3000 + i, 300 + i));
    for (int i = 0; i < 120; i += 2) k.rm(m, mnt, "Small/f" + std::to_string(i));
    k.write(m, mnt, "late", pseudo_random(1200000, 400));
    k.mkdir(m, mnt, "Deep");
    k.mkdir(m, mnt, "Deep/er");
    k.write(m, mnt, "Deep/er/" + std::string("L") + std::string(30, 'n'), "long name\n");
    k.write(m, mnt, "Deep/er/empty", "");
    k.write(m, mnt, "Deep/with space \x8E", "x");
    k.settype(m, mnt, "Deep/er/empty", "APPL", "KERN");
    k.umount(mnt);
    auto r = k.boot({v.image}, work.path());
    ASSERT_TRUE(r.ok) << "the guest did not finish:\n" << r.console << r.output;
    EXPECT_EQ(error_lines(r.output), "") << r.output;

    EXPECT_EQ(compare(describe(m), describe(v.read_back()), "our read-back"), "") << "the kernel's files as we read them";
    EXPECT_VOLUME_CONSISTENT(v.image);
    EXPECT_GT(tree_shape(v.image, 0).extents_records, 0u) << "the kernel's late file did not need overflow extents";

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
    EXPECT_EQ(compare(describe(v.model), guest_listing(r2.output, "KernelMade", problems), "the kernel"), "")
        << "our changes as the kernel sees them";
    for (const auto& p : problems) ADD_FAILURE() << p;
}

}  // namespace
