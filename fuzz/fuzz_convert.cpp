// Arbitrary bytes as a MacBinary II file and as a BinHex 4.0 file copied
// onto a small volume. Every file a copy left behind is deleted again, and a
// volume that no longer mounts is formatted afresh. The same bytes are also
// decoded as BinHex straight through the codec, the text coming in pieces
// of a size the last byte chooses, so that the decoder meets the ends of
// its text at every place.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/binhex_decode.h"
#include "codec/binhex_header.h"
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

// The text of one input, handed over `piece` characters at a time.
struct Pieces {
    const uint8_t* data;
    size_t size;
    size_t piece;
    size_t at = 0;
};

Result<size_t> read_piece(void* context, unsigned char* text, size_t room) {
    auto* p = static_cast<Pieces*>(context);
    size_t n = std::min({room, p->piece, p->size - p->at});
    std::memcpy(text, p->data + p->at, n);
    p->at += n;
    return n;
}

// Decodes the input as a BinHex file: its header, both forks (read in
// pieces of a few KiB, at most 1 MiB each) and their CRCs, and the end.
void decode_binhex(const uint8_t* data, size_t size) {
    if (size == 0) return;
    Pieces pieces{data, size, size_t{data[size - 1]} % 97 + 1};
    BinHexDecoder decoder;
    if (!binhex_decode_start(&decoder, BinHexSource{read_piece, &pieces}).ok()) return;
    Result<BinHexHeader> header = binhex_read_header(&decoder);
    if (!header.ok()) return;
    std::vector<unsigned char> buf(4099);
    for (uint32_t length : {header->dsize, header->rsize}) {
        for (uint32_t left = std::min<uint32_t>(length, 1 << 20); left > 0;) {
            size_t n = std::min<size_t>(left, buf.size());
            if (!binhex_decode(&decoder, buf.data(), n).ok()) return;
            left -= static_cast<uint32_t>(n);
        }
        if (length > (1u << 20) || !binhex_decode_crc(&decoder).ok()) return;
    }
    static_cast<void>(binhex_decode_finish(&decoder));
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
    decode_binhex(data, size);
    return 0;
}
