// Boots the host's Linux kernel under qemu with a tiny busybox initramfs,
// attaches HFS images as virtio disks, runs one shell script in the guest
// and brings its output back through a result disk.
#pragma once

#include <string>
#include <vector>

namespace quivane {

namespace interop {

struct Kernel {
    std::string vmlinuz;  // /boot/vmlinuz-VERSION
    std::string modules;  // /lib/modules/VERSION/kernel
};

// Finds qemu, the kernel, its modules, busybox and a static C compiler;
// returns an empty string when all are there, else why they are not.
std::string find_kernel(Kernel& k);

struct GuestFile {
    std::string path;  // inside the guest, without leading '/'
    std::string data;
    unsigned mode = 0644;
};

struct Boot {
    std::vector<std::string> disks;  // image paths: /dev/vda, /dev/vdb, ... in the guest
    std::string script;              // run by sh in the guest, in /tmp
    std::vector<GuestFile> files;    // extra files in the initramfs
    int timeout_seconds = 240;
};

struct BootResult {
    bool ok = false;      // the script ran to its end and its output came back
    int status = -1;      // the script's exit status
    std::string output;   // the script's standard output and error
    std::string console;  // the serial console, for diagnosis
};

// Boots once; work is a scratch directory for the initramfs and result disk.
BootResult boot(const Kernel& k, const Boot& b, const std::string& work);

// Runs a host command (argv[0] looked up in PATH); returns its exit status
// and leaves its standard output in out.
int run_host(const std::vector<std::string>& argv, std::string* out = nullptr,
             int timeout_seconds = 300);

}  // namespace interop

}  // namespace quivane
