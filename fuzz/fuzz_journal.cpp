// Arbitrary bytes as the journal beside a fresh volume: the next mount
// applies, drops or sets it aside, and nothing may crash, hang, overrun or
// write outside the medium. A current journal's check is made to match,
// and byte 36 bit 0 puts the medium's own MDBs in as the state it was
// committed over, so inputs reach the proof and the replay.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "hfs/library.h"
#include "util/codec.h"
#include "util/digest.h"

using namespace quivane;

namespace {

constexpr long kBlocks = 1600;

const std::vector<uint8_t>& fresh_volume(const std::string& image) {
    static std::vector<uint8_t> bytes;
    if (!bytes.empty()) return bytes;
    std::vector<uint8_t> zeros(kBlocks * 512, 0);
    if (!fuzz_write_file(image, zeros.data(), zeros.size())) return bytes;
    if (!vl_format(fuzz_session(), image.c_str(), 0, "Fuzz").ok()) return bytes;
    FILE* f = fopen(image.c_str(), "rb");
    if (!f) return bytes;
    bytes.resize(zeros.size());
    if (fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    fclose(f);
    return bytes;
}

void put_quad(uint8_t* p, uint64_t v) {
    put_long(p, static_cast<uint32_t>(v >> 32));
    put_long(p + 4, static_cast<uint32_t>(v));
}

// jhCheck as a journal of that size and those counts would carry: the
// digest of the digests of its tables and of each run; 0 when its sizes
// do not add up (the check is then beside the point).
uint64_t check_of(const std::vector<uint8_t>& j) {
    uint64_t runs = static_cast<uint32_t>(get_long(&j[8]));
    uint64_t direct = static_cast<uint32_t>(get_long(&j[32]));
    uint64_t table = (runs * 12 + direct * 20 + 511) / 512 * 512;
    if (1536 + table > j.size()) return 0;
    std::vector<uint8_t> chain(8);
    put_quad(chain.data(), digest64(&j[512], 1024 + table));
    size_t at = 1536 + table;
    for (uint64_t i = 0; i < runs; i++) {
        uint64_t count = static_cast<uint32_t>(get_long(&j[1536 + i * 12 + 8]));
        if (count > (j.size() - at) / 512) return 0;
        chain.resize(chain.size() + 8);
        put_quad(&chain[chain.size() - 8], digest64(&j[at], count * 512));
        at += count * 512;
    }
    return digest64(chain.data(), chain.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string image = fuzz_scratch_dir() + "/image";
    static const std::string journal = image + "-journal";
    const std::vector<uint8_t>& volume = fresh_volume(image);
    if (volume.empty()) return 0;
    std::vector<uint8_t> j(data, data + size);
    if (j.size() >= 1536 && std::memcmp(j.data(), "QVJRNL02", 8) == 0) {
        if (j[36] & 1) {
            std::memcpy(&j[512], &volume[2 * 512], 512);
            std::memcpy(&j[1024], &volume[(kBlocks - 2) * 512], 512);
        }
        put_quad(&j[16], check_of(j));
    }
    if (!fuzz_write_file(image, volume.data(), volume.size())) return 0;
    if (!fuzz_write_file(journal, j.data(), j.size())) return 0;
    if (Result<Volume*> mounted = vl_mount(fuzz_session(), image.c_str(), 0, MOUNT_READWRITE);
        mounted.ok()) {
        static_cast<void>(vl_mkdir(*mounted, ":after"));
        static_cast<void>(vl_umount(*mounted));
    }
    static_cast<void>(vl_umountall(fuzz_session()));
    std::remove(journal.c_str());
    std::remove((journal + ".unused").c_str());
    return 0;
}
