// "._NAME" beside NAME: an AppleDouble header and entry table
// (codec/applesingle.h), the resource fork one of its entries.
#include "hfs/io/apple_double_beside.h"

#include <cerrno>

#include "codec/applesingle.h"
#include "hfs/io/file_layer.h"
#include "platform/host.h"

namespace quivane {

namespace {

// Closes the descriptor when the read is done.
struct OpenFile {
    // Negative when the open failed, in which case the destructor closes nothing.
    int fd;
    ~OpenFile() {
        if (fd >= 0) host_close(fd);
    }
};

Status not_apple_double() {
    return Status::failure("the \"._\" file beside the image is not an AppleDouble file", EINVAL);
}

}  // namespace

Result<std::vector<unsigned char>> resource_fork_beside(const std::string& path, size_t limit) {
    // Only the last component of the path gets the prefix: "images/disk" becomes "images/._disk"
    // and a bare "disk" becomes "._disk".
    size_t slash = path.rfind('/');
    std::string beside = slash == std::string::npos
                             ? "._" + path
                             : path.substr(0, slash + 1) + "._" + path.substr(slash + 1);
    // Only a regular file is read: opening a FIFO there would wait for a
    // writer.
    HostStat st;
    if (host_stat(beside.c_str(), &st) != 0 || !st.is_regular) return std::vector<unsigned char>();
    OpenFile file{host_open(beside.c_str(), HOST_READ)};
    if (file.fd < 0) return Status::failure("cannot read the \"._\" file beside the image", errno);
    // Asked again of the descriptor itself, since the name may have come to stand for another file
    // between the first check and the open.
    if (host_fstat(file.fd, &st) != 0 || !st.is_regular) return std::vector<unsigned char>();
    FileLayer layer(file.fd);
    uint64_t size = layer.size();
    unsigned char prefix[APPLE_HEADER_SIZE];
    if (size < sizeof prefix || !file_transfer(file.fd, false, prefix, sizeof prefix, 0).ok())
        return not_apple_double();
    AppleHeader header;
    uint16_t count = 0;
    // AppleSingle files share this layout, so a prefix that decodes is not enough: the magic
    // number must be AppleDouble's.
    if (!apple_decode_prefix(prefix, &header, &count).ok() || header.magic != APPLEDOUBLE_MAGIC)
        return not_apple_double();
    // count has 16 bits, which bounds this allocation whatever number the file gives.
    std::vector<unsigned char> table(size_t{count} * APPLE_ENTRY_SIZE);
    if (!file_transfer(file.fd, false, table.data(), table.size(), APPLE_HEADER_SIZE).ok() ||
        !apple_decode_entries(table.data(), count, size, &header).ok())
        return not_apple_double();
    const AppleEntry* fork = header.find(APPLE_RESOURCE_FORK);
    if (!fork) return std::vector<unsigned char>();
    // Checked before the buffer is allocated, so an oversized length in the entry costs no memory.
    if (fork->length > limit)
        return Status::failure("the image's resource fork is too large to read", EFBIG);
    std::vector<unsigned char> bytes(fork->length);
    // The message is replaced by one that tells which file failed, while the error number of the
    // read is kept.
    if (Status s = file_transfer(file.fd, false, bytes.data(), bytes.size(), fork->offset); !s.ok())
        return Status::failure("cannot read the \"._\" file beside the image", s.error());
    return bytes;
}

}  // namespace quivane
