// Writing DiskCopy 4.2 images (layout at the top of diskcopy.cpp): the data
// goes out first while its checksum is summed, the header last, so that an
// image cut short by a failure has no valid header.
#include "hfs/io/diskcopy_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "hfs/io/diskcopy.h"
#include "hfs/io/file_layer.h"
#include "platform/interrupt.h"
#include "util/codec.h"

namespace quivane {

namespace {

constexpr size_t COPY_CHUNK = 1u << 20;

// diskFormat and formatByte of each floppy size.
struct FloppyFormat {
    uint64_t bytes;
    unsigned char diskFormat;
    unsigned char formatByte;
};

constexpr FloppyFormat FORMATS[] = {
    {409600, 0, 0x12},
    {819200, 1, 0x22},
    {737280, 2, 0x22},
    {1474560, 3, 0x22},
};

// The format of a floppy of that many bytes, or null.
const FloppyFormat* format_of(uint64_t bytes) {
    for (const FloppyFormat& f : FORMATS)
        if (f.bytes == bytes) return &f;
    return nullptr;
}

}  // namespace

bool diskcopy_floppy_size(uint64_t bytes) {
    return format_of(bytes) != nullptr;
}

Status diskcopy_write(int fd, MediumLayer& source, uint64_t offset, uint64_t bytes,
                      std::string_view name) {
    const FloppyFormat* f = format_of(bytes);
    if (!f) {
        return Status::failure("a DiskCopy 4.2 image holds a 400K, 720K, 800K or 1440K disk",
                               EINVAL);
    }
    std::vector<unsigned char> buf(COPY_CHUNK);
    uint32_t sum = 0;
    for (uint64_t done = 0; done < bytes;) {
        if (interrupted()) return Status::failure(nullptr, EINTR);
        size_t n = static_cast<size_t>(std::min<uint64_t>(COPY_CHUNK, bytes - done));
        if (Status s = layer_transfer(source, false, buf.data(), n, offset + done); !s.ok())
            return Status::failure("error reading from device", s.error());
        sum = diskcopy_checksum(buf.data(), n, sum);
        if (Status s = file_transfer(fd, true, buf.data(), n, DC42_HEADER_SIZE + done); !s.ok())
            return Status::failure("error writing the DiskCopy 4.2 image", s.error());
        done += n;
    }
    unsigned char head[DC42_HEADER_SIZE] = {};
    size_t len = std::min<size_t>(name.size(), 63);
    head[0] = static_cast<unsigned char>(len);
    std::memcpy(head + 1, name.data(), len);
    put_long(head + 64, static_cast<uint32_t>(bytes));
    put_long(head + 72, sum);
    head[80] = f->diskFormat;
    head[81] = f->formatByte;
    put_word(head + 82, DC42_PRIVATE);
    if (Status s = file_transfer(fd, true, head, sizeof head, 0); !s.ok())
        return Status::failure("error writing the DiskCopy 4.2 image", s.error());
    return {};
}

}  // namespace quivane
