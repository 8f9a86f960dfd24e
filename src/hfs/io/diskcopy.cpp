// DiskCopy 4.2 images. All fields big-endian.
//
// Header, 84 bytes, then dataSize bytes of disk data, then tagSize bytes of
// tag data (12 bytes per 512-byte block, or none):
//   offset size field
//   0      64   diskName      length byte and up to 63 characters
//   64     4    dataSize      bytes of disk data, a multiple of 512
//   68     4    tagSize       bytes of tag data
//   72     4    dataChecksum  over the disk data, see diskcopy_checksum
//   76     4    tagChecksum   over the tag data (kept as found)
//   80     1    diskFormat    0 400K GCR, 1 800K GCR, 2 720K MFM, 3 1440K MFM
//   81     1    formatByte    0x12 400K, 0x22 800K and 1440K Macintosh
//   82     2    private       0x0100
#include "hfs/io/diskcopy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "hfs/format/volume_format.h"
#include "hfs/io/file_layer.h"
#include "platform/host.h"
#include "util/codec.h"

namespace quivane {

namespace {

constexpr size_t SEAL_CHUNK = 65536;

struct DiskCopyHeader {
    uint8_t name_length;
    uint32_t dataSize;
    uint32_t tagSize;
    uint32_t dataChecksum;
};

DiskCopyHeader decode_header(const unsigned char* h) {
    return {h[0], static_cast<uint32_t>(get_long(h + 64)), static_cast<uint32_t>(get_long(h + 68)),
            static_cast<uint32_t>(get_long(h + 72))};
}

// The checksum of the data region of the image on image, or the read's
// failure.
Result<uint32_t> data_checksum(MediumLayer& image, uint64_t size) {
    std::vector<unsigned char> buf(SEAL_CHUNK);
    uint32_t sum = 0;
    for (uint64_t done = 0; done < size;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(SEAL_CHUNK, size - done));
        if (Status s = layer_transfer(image, false, buf.data(), n, DC42_HEADER_SIZE + done);
            !s.ok())
            return s;
        sum = diskcopy_checksum(buf.data(), n, sum);
        done += n;
    }
    return sum;
}

// The disk data of the image below, which follows the header.
class DiskCopyLayer final : public MediumLayer {
   public:
    DiskCopyLayer(std::unique_ptr<MediumLayer> image, uint64_t data_size)
        : MediumLayer(std::move(image)), size_(data_size) {}

    Result<size_t> pread(void* buf, size_t size, uint64_t offset) override {
        if (offset >= size_) return size_t{0};
        size = static_cast<size_t>(std::min<uint64_t>(size, size_ - offset));
        return below()->pread(buf, size, DC42_HEADER_SIZE + offset);
    }

    Result<size_t> pwrite(const void* buf, size_t size, uint64_t offset) override {
        if (offset >= size_) return size_t{0};
        size = static_cast<size_t>(std::min<uint64_t>(size, size_ - offset));
        written_ = true;
        return below()->pwrite(buf, size, DC42_HEADER_SIZE + offset);
    }

    uint64_t size() const override { return size_; }

    // Writes the data checksum when the data changed since it was last put
    // right.
    Status seal() override {
        if (!written_) return MediumLayer::seal();
        Result<uint32_t> sum = data_checksum(*below(), size_);
        if (!sum.ok()) return Status::failure("error reading from device", sum.status().error());
        unsigned char field[4];
        put_long(field, *sum);
        if (Status s = layer_transfer(*below(), true, field, sizeof field, 72); !s.ok())
            return Status::failure("error writing DiskCopy 4.2 checksum", s.error());
        written_ = false;
        sealed_ = true;
        return MediumLayer::seal();
    }

    const char* readonly_reason() const override {
        return reason_ ? reason_ : MediumLayer::readonly_reason();
    }

    // The stale checksum is told until a write-out puts it right.
    const char* note() const override { return note_ && !sealed_ ? note_ : MediumLayer::note(); }

    uint64_t next_data(uint64_t offset) override {
        if (offset >= size_) return UINT64_MAX;
        uint64_t at = below()->next_data(DC42_HEADER_SIZE + offset);
        return at >= DC42_HEADER_SIZE + size_ ? UINT64_MAX : at - DC42_HEADER_SIZE;
    }

    // The checksum is put right when the layer is sealed, changed or not.
    void mark_written() { written_ = true; }
    void refuse_writes(const char* why) { reason_ = why; }
    void set_note(const char* note) { note_ = note; }

    // Whether the volume in the image is marked in use: then a run that
    // changed it was stopped before it could put the checksum right, and
    // the checksum says nothing about damage.
    bool stopped_while_writing() {
        unsigned char mdb[BLOCK_SIZE];
        Result<size_t> n = pread(mdb, sizeof mdb, 1024);
        if (!n.ok() || *n != sizeof mdb) return false;
        return static_cast<uint16_t>(get_word(mdb)) == MDB_SIGNATURE &&
               !(static_cast<uint16_t>(get_word(mdb + 10)) & ATRB_UNMOUNTED);
    }

   private:
    uint64_t size_;
    bool written_ = false;          // the data changed since the checksum was put right
    const char* reason_ = nullptr;  // why the image may not be written, or null
    const char* note_ = nullptr;    // what the header's checksum says, or null
    bool sealed_ = false;           // the checksum was written since the image was attached
};

}  // namespace

uint32_t diskcopy_checksum(const unsigned char* data, size_t size, uint32_t sum) {
    for (size_t i = 0; i + 1 < size; i += 2) {
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
        sum = sum >> 1 | sum << 31;
    }
    return sum;
}

bool diskcopy_recognised(MediumLayer& below) {
    unsigned char head[DC42_HEADER_SIZE];
    Result<size_t> n = below.pread(head, sizeof head, 0);
    // Boot blocks ("LK") and driver descriptors ("ER") begin with a byte
    // above 63, and zeroed boot blocks have no 0x0100 at 82.
    return n.ok() && *n >= DC42_HEADER_SIZE &&
           static_cast<uint16_t>(get_word(head + 82)) == DC42_PRIVATE && head[0] <= 63;
}

Result<std::unique_ptr<MediumLayer>> diskcopy_attach(std::unique_ptr<MediumLayer> below) {
    uint64_t file_size = below->size();
    unsigned char head[DC42_HEADER_SIZE];
    if (!layer_transfer(*below, false, head, sizeof head, 0).ok())
        return Status::damage("DiskCopy 4.2 header cannot be read");
    DiskCopyHeader h = decode_header(head);
    if (h.dataSize == 0 || h.dataSize % BLOCK_SIZE != 0) {
        return Status::failure(
            "DiskCopy 4.2 header gives a data size that is not a whole number of blocks", EINVAL);
    }
    if (DC42_HEADER_SIZE + h.dataSize > file_size) {
        return Status::damage(
            "DiskCopy 4.2 image is truncated: its data ends before the size its header gives");
    }
    Result<uint32_t> checksum = data_checksum(*below, h.dataSize);
    if (!checksum.ok()) return Status::damage("DiskCopy 4.2 data cannot be read");
    uint32_t sum = *checksum;
    auto layer = std::make_unique<DiskCopyLayer>(std::move(below), h.dataSize);
    if (DC42_HEADER_SIZE + h.dataSize + h.tagSize != file_size) {
        layer->refuse_writes(
            "DiskCopy 4.2 header sizes do not match the file; the image is read-only (qimage "
            "convert makes a copy that can be changed)");
    } else if (sum != h.dataChecksum && layer->stopped_while_writing()) {
        layer->mark_written();  // sealed again when this mount releases it
    } else if (sum != h.dataChecksum) {
        // Emulators write into the data without updating the checksum: the
        // data is still the disk, and the next write-out puts the checksum
        // right.
        layer->set_note(
            "DiskCopy 4.2 data checksum is stale (the image was written without updating it); "
            "it is written anew when the volume next changes");
    }
    return std::unique_ptr<MediumLayer>(std::move(layer));
}

bool diskcopy_standard_size(uint64_t bytes) {
    return bytes == 819200 || bytes == 1474560;
}

Status diskcopy_create(int fd, uint64_t bytes, const char* name) {
    if (!diskcopy_standard_size(bytes)) {
        return Status::failure("a DiskCopy 4.2 image holds an 800K or 1440K disk", EINVAL);
    }
    unsigned char head[DC42_HEADER_SIZE] = {};
    size_t len = std::min<size_t>(std::strlen(name), 63);
    head[0] = static_cast<unsigned char>(len);
    std::memcpy(head + 1, name, len);
    put_long(head + 64, static_cast<uint32_t>(bytes));
    put_long(head + 68, 0);
    put_long(head + 72, 0);  // the checksum of all zeros
    put_long(head + 76, 0);
    head[80] = bytes == 819200 ? 1 : 3;
    head[81] = 0x22;
    put_word(head + 82, DC42_PRIVATE);
    constexpr const char* failed = "error writing DiskCopy 4.2 image";
    if (host_truncate(fd, 0) != 0 ||
        host_truncate(fd, static_cast<int64_t>(DC42_HEADER_SIZE + bytes)) != 0)
        return Status::failure(failed, errno ? errno : EIO);
    if (Status s = file_transfer(fd, true, head, sizeof head, 0); !s.ok())
        return Status::failure(failed, s.error());
    return {};
}

}  // namespace quivane
