// Arbitrary bytes as hfs.cfg: load, save (normalising), and load the result.
#include <cstdlib>
#include <string>

#include "cli/mount_state.h"
#include "fuzz_support.h"

using namespace quivane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Must happen before the first load, so that the home directory is the scratch directory that
    // receives hfs.cfg.
    setenv("HOME", fuzz_scratch_dir().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string cfg = fuzz_scratch_dir() + "/hfs.cfg";
    if (!fuzz_write_file(cfg, data, size)) return 0;
    MountState state;
    // Refusing the input is a valid outcome; only what follows an accepted load is held to
    // succeed.
    if (!state.load().ok()) return 0;
    if (MountRecord* rec = state.get(-1)) static_cast<void>(state.set_directory(*rec, "Fuzz:A:B"));
    // Whatever load accepted must be savable, and the saved form must load and save again; abort
    // turns a breach into a crash that the fuzzer records.
    if (!state.save().ok()) abort();
    if (!state.load().ok()) abort();
    if (!state.save().ok()) abort();
    return 0;
}
