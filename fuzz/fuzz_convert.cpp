// Arbitrary bytes as a MacBinary II file and as a BinHex 4.0 file copied
// onto a small volume. Every file a copy left behind is deleted again, and a
// volume that no longer mounts is formatted afresh.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "fuzz_support.h"
#include "hfs/library.h"

using namespace quivane;

namespace {

constexpr long kImageSize = 1600L * 512;

const std::string& image_path() {
    static const std::string path = fuzz_scratch_dir() + "/volume";
    return path;
}

void format_image() {
    const uint8_t none = 0;
    if (!fuzz_write_file(image_path(), &none, 0) || !fuzz_extend_file(image_path(), kImageSize) ||
        !vl_format(fuzz_session(), image_path().c_str(), 0, "Fuzz").ok())
        abort();
}

Volume* mount_image() {
    if (Result<Volume*> vol = vl_mount(fuzz_session(), image_path().c_str(), 0, MOUNT_READWRITE);
        vol.ok())
        return *vol;
    format_image();
    Result<Volume*> vol = vl_mount(fuzz_session(), image_path().c_str(), 0, MOUNT_READWRITE);
    if (!vol.ok()) abort();
    return *vol;
}

// Deletes every file of the root directory.
void empty_root(Volume* vol) {
    std::vector<std::string> names;
    if (Result<Dir*> d = vl_opendir(vol, ":"); d.ok()) {
        DirEntry ent;
        for (Result<bool> next = vl_readdir(*d, &ent); next.ok() && *next;
             next = vl_readdir(*d, &ent))
            if (!(ent.flags & ENTRY_DIRECTORY)) names.push_back(std::string(":") + ent.name);
        vl_closedir(*d);
    }
    for (const std::string& name : names) static_cast<void>(vl_delete(vol, name.c_str()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    format_image();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string source = fuzz_scratch_dir() + "/source";
    if (!fuzz_write_file(source, data, size)) return 0;
    Volume* vol = mount_image();
    std::vector<char> path(source.begin(), source.end());
    path.push_back('\0');
    for (CopyInConversion convert : {copyin_macbinary, copyin_binhex}) {
        static_cast<void>(convert(path.data(), vol, ":", nullptr));
        empty_root(vol);
    }
    static_cast<void>(vl_umount(vol));
    static_cast<void>(vl_umountall(fuzz_session()));
    return 0;
}
