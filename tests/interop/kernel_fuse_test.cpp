// What a program writes through a qfuse mount the Linux kernel's HFS driver
// reads back, booted under qemu: a tree with Mac Roman names and a '/' in
// one, data forks beside resource forks written as the xattr, type and
// creator set as hfs.type and hfs.creator, and a folder of enough files
// that the catalog has an index level, and two files written in turns, so
// that their extents overflow. The kernel lists the tree and reads
// every data fork and both codes; the resource forks, which it does not
// reach, are read from the medium.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fuse/fuse_mount.h"
#include "interop/guest.h"
#include "interop/md5.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

std::string guest_skip(interop::Kernel& k) {
    const char* on = getenv("QUIVANE_INTEROP");
    if (!on || std::string(on) != "1") return "run by tests/interop/run.sh";
    if (std::string why = interop::find_kernel(k); !why.empty()) return why;
    return qtest::fuse_skip_reason();
}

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

std::string noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

struct HostFile {
    std::string path;  // below the mount, in UTF-8, '/' between names
    std::string data, rsrc, type, creator;
};

bool put(const std::string& path, const std::string& data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    return close(fd) == 0 && ok;
}

// Sets f's resource fork and codes through the mount; an empty string
// when it went, else what failed.
std::string set_attributes(const std::string& p, const HostFile& f) {
    if (!f.rsrc.empty() &&
        setxattr(p.c_str(), "user.com.apple.ResourceFork", f.rsrc.data(), f.rsrc.size(), 0) != 0)
        return "resource fork of " + f.path + ": " + strerror(errno);
    if (setxattr(p.c_str(), "hfs.type", f.type.data(), 4, 0) != 0 ||
        setxattr(p.c_str(), "hfs.creator", f.creator.data(), 4, 0) != 0)
        return "type of " + f.path + ": " + strerror(errno);
    return "";
}

// Writes f through the mount, as set_attributes tells.
std::string write_through(const std::string& point, const HostFile& f) {
    std::string p = point + "/" + f.path;
    if (!put(p, f.data)) return "data of " + f.path + ": " + strerror(errno);
    return set_attributes(p, f);
}

// Writes a and b through the mount a piece of each in turn, so that their
// blocks interleave on the volume and each has more extents than its
// catalog record holds.
std::string write_in_turns(const std::string& point, const HostFile& a, const HostFile& b) {
    const size_t piece = 65536;
    int fa = open((point + "/" + a.path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int fb = open((point + "/" + b.path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = fa >= 0 && fb >= 0;
    for (size_t at = 0; ok && at < a.data.size(); at += piece)
        ok = pwrite(fa, a.data.data() + at, piece, off_t(at)) == ssize_t(piece) &&
             pwrite(fb, b.data.data() + at, piece, off_t(at)) == ssize_t(piece);
    if (fa >= 0) ok = close(fa) == 0 && ok;
    if (fb >= 0) ok = close(fb) == 0 && ok;
    if (!ok) return "writing " + a.path + " and " + b.path + " in turns: " + strerror(errno);
    std::string failed = set_attributes(point + "/" + a.path, a);
    return failed.empty() ? set_attributes(point + "/" + b.path, b) : failed;
}

// The volume's path of a host path made of the characters used here.
std::string hfs_path(const std::string& host) {
    static const std::vector<std::pair<std::string, char>> mac_roman = {
        {"\xC3\xA9", '\x8E'}, {"\xC3\xA8", '\x8F'},     {"\xC6\x92", '\xC4'},
        {"\xCE\xA9", '\xBD'}, {"\xE2\x80\x98", '\xD4'}, {"\xE2\x80\x99", '\xD5'}};
    std::string out = ":";
    for (size_t at = 0; at < host.size();) {
        bool done = false;
        for (const auto& [utf8, mac] : mac_roman)
            if (host.compare(at, utf8.size(), utf8) == 0) {
                out += mac;
                at += utf8.size();
                done = true;
                break;
            }
        if (!done) {
            char c = host[at++];
            out += c == '/' ? ':' : c == ':' ? '/' : c;
        }
    }
    return out;
}

}  // namespace

TEST(KernelFuse, KernelReadsWhatWasWrittenThroughTheMount) {
    interop::Kernel kernel;
    if (std::string why = guest_skip(kernel); !why.empty()) GTEST_SKIP() << why;
    qtest::Session s;
    std::string image = qtest::format_volume(s, "Mount", "disk.img", 8000);
    std::string probe = s.file("hfs_probe");
    std::string out;
    ASSERT_EQ(interop::run_host({"gcc", "-static", "-O2", "-o", probe,
                                 qtest::source_dir() + "/tests/interop/hfs_probe.c"},
                                &out),
              0)
        << out;

    const std::vector<std::string> dirs = {"Caf\xC3\xA9 Noir",
                                           "Caf\xC3\xA9 Noir/Syst\xC3\xA8me \xC6\x92", "Many"};
    std::vector<HostFile> files = {
        {"Caf\xC3\xA9 Noir/Read Me", "hello\n", "", "TEXT", "ttxt"},
        {"Caf\xC3\xA9 Noir/Syst\xC3\xA8me \xC6\x92/Donn\xC3\xA9"
         "es",
         noise(200000, 1), noise(5000, 2), "APPL", "quiv"},
        {"a:b", "slash", "r", "TEXT", "R*ch"},
        {"\xCE\xA9mega \xE2\x80\x98q\xE2\x80\x99", "", noise(60000, 3), "rsrc", "RSED"},
        // The largest attribute Linux passes.
        {"Big Fork", "d", noise(65536, 4), "APPL", "BIGF"},
    };
    for (int i = 0; i < 60; i++)
        files.push_back({"Many/file " + std::to_string(i), noise(size_t(i) * 97, uint32_t(10 + i)),
                         i % 3 ? "" : "fork", "BINA", "????"});
    const std::vector<HostFile> woven = {{"Woven A", noise(24 * 65536, 7), "", "BINA", "????"},
                                         {"Woven B", noise(24 * 65536, 8), "fork", "BINA", "????"}};
    {
        qtest::FuseMount m(image, s.file("mnt"));
        ASSERT_TRUE(m.mounted()) << m.log();
        for (const std::string& d : dirs)
            ASSERT_EQ(mkdir((m.point() + "/" + d).c_str(), 0755), 0)
                << d << ": " << strerror(errno);
        for (const HostFile& f : files) ASSERT_EQ(write_through(m.point(), f), "");
        ASSERT_EQ(write_in_turns(m.point(), woven[0], woven[1]), "");
        ASSERT_EQ(m.unmount(), 0) << m.log();
    }
    ASSERT_VOLUME_CONSISTENT(image);
    files.insert(files.end(), woven.begin(), woven.end());

    // The kernel shows names in UTF-8 with the Mac Roman table, and a '/'
    // in a name as ':', as the mount does.
    std::string script =
        "mkdir -p /mnt/q\n"
        "if mount -t hfs -o ro,iocharset=utf8,codepage=macroman /dev/vda /mnt/q; then\n"
        "/bin/hfs_probe list /mnt/q\n";
    script += "umount /mnt/q || echo 'E umount'\nelse echo 'E mount'\nfi\n";
    interop::Boot b;
    b.disks = {image};
    b.script = script;
    b.files.push_back({"bin/hfs_probe", qtest::read_file(probe), 0755});
    qtest::ScratchDir work;
    interop::BootResult r = interop::boot(kernel, b, work.path());
    ASSERT_TRUE(r.ok) << "the guest did not finish:\n" << r.console << r.output;

    std::map<std::string, std::string> want, got;
    for (const std::string& d : dirs) want[d] = "D " + d;
    for (const HostFile& f : files) {
        want[f.path] = "F " + std::to_string(f.data.size()) + " " + md5(f.data) + " " +
                       hex4(f.type) + " " + hex4(f.creator) + " " + f.path;
    }
    std::string unexpected;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
        if (line.size() < 2) continue;
        std::string path = line.substr(2);
        if (line[0] == 'F') {
            std::istringstream f(path);
            std::string size, sum, type, creator;
            f >> size >> sum >> type >> creator;
            std::getline(f, path);
            path = path.substr(1);
        }
        if (line[0] == 'D' || line[0] == 'F')
            got[path] = line;
        else
            unexpected += line + "\n";
    }
    EXPECT_EQ(unexpected, "") << "the guest said:\n" << r.output;
    for (const auto& [key, line] : want)
        EXPECT_EQ(got.count(key) ? got[key] : "<missing>", line) << key;
    for (const auto& [key, line] : got) EXPECT_TRUE(want.count(key)) << "unexpected: " << line;
    // The kernel reaches no resource fork (name/rsrc is no path on a file
    // in this kernel): ours are read from the medium.
    for (const HostFile& f : files)
        EXPECT_EQ(md5(qtest::medium_fork(image, hfs_path(f.path), 1)), md5(f.rsrc)) << f.path;
}

}  // namespace quivane
