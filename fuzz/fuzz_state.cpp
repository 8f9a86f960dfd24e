// Arbitrary bytes as hfs.cfg: load, save (normalising), and load the result.
#include <cstdlib>
#include <string>

#include "cli/mount_state.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("HOME", fuzz_scratch_dir().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string cfg = fuzz_scratch_dir() + "/hfs.cfg";
    if (!fuzz_write_file(cfg, data, size)) return 0;
    if (load_mount_state() != 0) return 0;
    if (MountRecord* rec = get_mount(-1)) set_mount_directory(rec, "Fuzz:A:B");
    mount_state.dirty = true;
    if (save_mount_state() != 0) abort();
    if (load_mount_state() != 0) abort();
    if (save_mount_state() != 0) abort();
    return 0;
}
