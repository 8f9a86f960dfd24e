/*
 * Boots a small Linux guest under QEMU to run a test script against disk images, using a kernel
 * already installed on the host. find_kernel comes first: it fills in the Kernel or returns the
 * reason no guest can run. boot then packs busybox, the kernel modules, an init script, the test
 * script and the caller's files into a cpio archive in memory and starts the guest with it. The
 * script's output and exit status come back on an extra raw disk, apart from the console text.
 * Host commands, QEMU included, go through run_host.
 */
#include "guest.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "support/harness.h"

namespace quivane {

namespace interop {
namespace {

// Modules the guest loads, in dependency order.
// The character tables let a test mount with iocharset=utf8,codepage=macroman.
const char* const kModules[] = {"virtio_ring",
                                "virtio",
                                "virtio_pci_legacy_dev",
                                "virtio_pci_modern_dev",
                                "virtio_pci",
                                "virtio_blk",
                                "cdrom",
                                "hfs",
                                "hfsplus",
                                "nls_utf8",
                                "mac-roman"};

bool is_file(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The module file under the kernel tree: NAME.ko, NAME.ko.xz or NAME.ko.zst.
std::string find_module(const std::string& dir, const std::string& name, int depth = 0) {
    DIR* d = opendir(dir.c_str());
    if (!d) return "";
    std::string found;
    std::vector<std::string> subdirs;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string p = dir + "/" + n;
        // The whole file name must match, so a search for hfs does not stop at hfsplus.ko.
        if (n == name + ".ko" || n == name + ".ko.xz")
            found = p;
        else if (depth < 8 && e->d_type == DT_DIR)
            subdirs.push_back(p);
    }
    // Closed before the recursion, so only one directory is open at a time however deep the tree
    // goes.
    closedir(d);
    for (const auto& s : subdirs)
        if (found.empty()) found = find_module(s, name, depth + 1);
    return found;
}

std::string which(const std::string& cmd) {
    std::string out;
    if (run_host({"sh", "-c", "command -v " + cmd}, &out) != 0) return "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// newc cpio archive writer.
struct Cpio {
    std::string bytes;
    unsigned ino = 1;
    void entry(const std::string& name, unsigned mode, const std::string& data) {
        // Six characters of magic and 13 fields of 8 hex digits make 110 bytes, plus the NUL that
        // snprintf adds and the archive leaves out.
        char hdr[111];
        snprintf(hdr, sizeof hdr, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X",
                 ino++, mode, 0u, 0u, 1u, 0u, unsigned(data.size()), 0u, 0u, 0u, 0u,
                 unsigned(name.size() + 1), 0u);
        bytes.append(hdr, 110);
        bytes.append(name);
        bytes.push_back('\0');
        // Name and data are each padded to a multiple of 4. For "init", 110 + 5 = 115 bytes take
        // one zero to reach 116. Counting from the start of the archive works because every entry
        // begins aligned.
        pad();
        bytes.append(data);
        pad();
    }
    void dir(const std::string& name) { entry(name, 040755, ""); }
    void file(const std::string& name, const std::string& data, unsigned perm) {
        entry(name, 0100000 | perm, data);
    }
    void pad() {
        while (bytes.size() % 4) bytes.push_back('\0');
    }
    // The entry that marks the end of the archive, so it has to be added last.
    void finish() { entry("TRAILER!!!", 0, ""); }
};

// Runs as the guest's first process. It waits up to 10 seconds (200 times 0.05) for the result
// disk to appear, and the status line follows the script's own output, so its presence shows that
// the script ended. MODULES and RESULT are set by lines that boot inserts.
const char* const kInit = R"(#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $MODULES; do insmod /lib/modules/$m.ko || echo "insmod $m failed"; done
i=0
while [ ! -b $RESULT ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
cd /tmp
start=$(date +%s)
(sh /test.sh; echo "@@status $?") 2>&1 | tee /tmp/out
echo "guest script took $(( $(date +%s) - start )) s"
dd if=/tmp/out of=$RESULT bs=65536 conv=notrunc,fsync 2>/dev/null
sync
poweroff -f
)";

// The bytes of the module, unpacked if it is an .xz file, since the guest gets each one under a
// plain .ko name. Empty if xz fails.
std::string read_module(const std::string& path) {
    if (path.size() > 3 && path.compare(path.size() - 3, 3, ".xz") == 0) {
        std::string out;
        if (run_host({"xz", "-dc", path}, &out) != 0) return "";
        return out;
    }
    return qtest::read_file(path);
}

}  // namespace

// Going through env lets argv[0] be a bare command name found on the PATH. out may be null when
// only the status matters.
int run_host(const std::vector<std::string>& argv, std::string* out, int timeout_seconds) {
    qtest::RunOptions opts;
    opts.home = "/nonexistent";
    opts.timeout_seconds = timeout_seconds;
    auto r = qtest::run("/usr/bin/env", argv, opts);
    if (out) *out = r.out;
    return r.status;
}

// Returns "" on success, otherwise a message for the user. k.vmlinuz must be empty on entry,
// because its being empty afterwards is what tells that no kernel fitted.
std::string find_kernel(Kernel& k) {
    if (which("qemu-system-x86_64").empty()) return "qemu-system-x86_64 is not installed";
    DIR* d = opendir("/boot");
    std::vector<std::string> kernels;
    while (d && true) {
        dirent* e = readdir(d);
        if (!e) break;
        if (strncmp(e->d_name, "vmlinuz-", 8) == 0) kernels.push_back(e->d_name + 8);
    }
    if (d) closedir(d);
    std::sort(kernels.begin(), kernels.end());
    for (auto it = kernels.rbegin(); it != kernels.rend(); ++it) {
        std::string mods = "/lib/modules/" + *it + "/kernel";
        // The image must be readable by the current user, as QEMU opens it with the same rights.
        if (!find_module(mods + "/fs", "hfs").empty() &&
            access(("/boot/vmlinuz-" + *it).c_str(), R_OK) == 0) {
            k.vmlinuz = "/boot/vmlinuz-" + *it;
            k.modules = mods;
            break;
        }
    }
    if (k.vmlinuz.empty()) return "no readable kernel in /boot with an hfs module in /lib/modules";
    if (!is_file("/bin/busybox")) return "busybox-static is not installed";
    if (which("gcc").empty()) return "gcc is not installed";
    return "";
}

BootResult boot(const Kernel& k, const Boot& b, const std::string& work) {
    BootResult res;
    Cpio cpio;
    // Parents come before their children, as the kernel does not create missing directories while
    // unpacking.
    for (const char* d : {"bin", "dev", "proc", "sys", "tmp", "mnt", "lib", "lib/modules"})
        cpio.dir(d);
    cpio.file("bin/busybox", qtest::read_file("/bin/busybox"), 0755);
    std::string modules;
    for (const char* m : kModules) {
        std::string path = find_module(k.modules, m);
        if (path.empty()) continue;  // built into the kernel
        cpio.file(std::string("lib/modules/") + m + ".ko", read_module(path), 0644);
        modules += std::string(" ") + m;
    }
    // The result disk is attached after the caller's disks and takes the next letter: with two
    // disks on vda and vdb it is /dev/vdc.
    std::string result_dev = "/dev/vd" + std::string(1, char('a' + b.disks.size()));
    std::string init = kInit;
    // Inserted after the "#!" line, which must stay first for the kernel to run the script.
    init.insert(init.find("/bin/busybox --install"),
                "MODULES='" + modules + "'\nRESULT=" + result_dev + "\n");
    cpio.file("init", init, 0755);
    cpio.file("test.sh", b.script, 0755);
    std::vector<std::string> made;
    for (const auto& f : b.files) {
        // Adds each parent once, outermost first: "a/b/c.txt" gives "a", then "a/b".
        for (size_t s = f.path.find('/'); s != std::string::npos; s = f.path.find('/', s + 1)) {
            std::string dir = f.path.substr(0, s);
            if (std::find(made.begin(), made.end(), dir) == made.end()) {
                cpio.dir(dir);
                made.push_back(dir);
            }
        }
        cpio.file(f.path, f.data, f.mode);
    }
    cpio.finish();
    std::string initrd = work + "/initrd.cpio", result = work + "/result.img";
    qtest::write_file(initrd, cpio.bytes);
    {
        FILE* r = fopen(result.c_str(), "wb");
        // 8 MiB of zeros. The zeros left after the guest's text mark where it ends.
        if (!r || ftruncate(fileno(r), 8 << 20) != 0) {
            if (r) fclose(r);
            res.console = "cannot create the result disk";
            return res;
        }
        fclose(r);
    }
    // The serial console goes to standard output, which becomes res.console. With panic=-1 and
    // -no-reboot a guest kernel panic ends QEMU instead of hanging until the timeout.
    std::vector<std::string> argv = {"qemu-system-x86_64",
                                     "-nographic",
                                     "-no-reboot",
                                     "-m",
                                     "512",
                                     "-smp",
                                     "1",
                                     "-kernel",
                                     k.vmlinuz,
                                     "-initrd",
                                     initrd,
                                     "-append",
                                     "console=ttyS0 panic=-1 quiet loglevel=4 rdinit=/init"};
    // The order of the drives sets their letters in the guest, so the result disk must stay last.
    for (const auto& disk : b.disks) {
        argv.push_back("-drive");
        argv.push_back("file=" + disk + ",format=raw,if=virtio");
    }
    argv.push_back("-drive");
    argv.push_back("file=" + result + ",format=raw,if=virtio");
    // QEMU's exit status is not used; a guest that dies or runs out of time shows by the missing
    // status line.
    run_host(argv, &res.console, b.timeout_seconds);
    std::string out = qtest::read_file(result);
    out.resize(strnlen(out.data(), out.size()));
    // The last match counts, as the script may print the same marker itself. "ok\n@@status 3\n"
    // gives status 3 and output "ok\n".
    size_t st = out.rfind("@@status ");
    if (st == std::string::npos) {
        res.output = out;
        return res;
    }
    res.ok = true;
    res.status = atoi(out.c_str() + st + 9);
    res.output = out.substr(0, st);
    return res;
}

}  // namespace interop

}  // namespace quivane
