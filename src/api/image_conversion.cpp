// Image conversion: the source is opened for reading with its container
// attached (backing.h), the disk or the partition asked for is found on it,
// and the writer of the target's format writes it into a file made new for
// it under a name of its own (target.partial), which goes again when the
// conversion fails and takes the target's name when it is whole.
#include "api/image_conversion.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "hfs/format/volume_format.h"
#include "hfs/io/backing.h"
#include "hfs/io/device.h"
#include "hfs/io/diskcopy_writer.h"
#include "hfs/io/file_layer.h"
#include "hfs/io/medium.h"
#include "hfs/io/partition_map.h"
#include "hfs/io/udif_writer.h"
#include "platform/host.h"
#include "platform/host_medium.h"
#include "platform/interrupt.h"
#include "util/codec.h"

namespace quivane {

namespace {

constexpr uint64_t SECTOR = BLOCK_SIZE;
constexpr size_t COPY_CHUNK = 1u << 20;

// Whether s ends in end, in any ASCII case of s.
bool ends_with(std::string_view s, std::string_view end) {
    if (s.size() < end.size()) return false;
    for (size_t i = 0; i < end.size(); ++i) {
        char c = s[s.size() - end.size() + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != end[i]) return false;
    }
    return true;
}

// The source, open for reading with its container attached; closed when it
// goes.
struct Source {
    Medium medium{};
    bool open = false;

    ~Source() {
        backing_free(&medium);
        if (open) device_close(medium.fd);
    }

    Status attach(const char* path) {
        Result<int> fd = device_open(path, HOST_READ, nullptr);
        if (!fd.ok()) return Status::failure("error opening device", fd.status().error());
        medium.fd = *fd;
        open = true;
        medium.path = path;
        return backing_attach(&medium);
    }
};

// The volume name in the MDB of a volume at offset of the source, or "".
std::string volume_name(MediumLayer& source, uint64_t offset) {
    unsigned char mdb[BLOCK_SIZE];
    if (!layer_transfer(source, false, mdb, sizeof mdb, offset + MDB_BLOCK * BLOCK_SIZE).ok())
        return {};
    if (static_cast<uint16_t>(get_word(mdb)) != MDB_SIGNATURE || mdb[36] > 27) return {};
    return std::string(reinterpret_cast<const char*>(mdb + 37), mdb[36]);
}

// The name of the target file without its folders and extension.
std::string base_name(const char* path) {
    std::string name = path;
    if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

// The parts of a UDIF image of the whole disk: block 0 and each entry of a
// partition map that covers the disk after it (gaps as free space), or the
// disk as one part when it has no such map.
std::vector<UdifPart> udif_parts(Medium* medium, uint64_t sectors, const std::string& volume) {
    std::vector<UdifPart> whole = {
        {(volume.empty() ? "disk image" : volume) + " (Apple_HFS : 0)", 0, sectors}};
    Result<PartitionLayout> layout = read_partition_layout(medium);
    if (!layout.ok() || layout->map_unit != SECTOR || layout->entries.empty()) return whole;
    std::vector<const PartitionMapEntry*> entries;
    for (const PartitionMapEntry& e : layout->entries) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(),
              [](auto* a, auto* b) { return a->pmPyPartStart < b->pmPyPartStart; });
    std::vector<UdifPart> parts = {{"Driver Descriptor Map (DDM : 0)", 0, 1}};
    uint64_t at = 1;
    auto add = [&](const std::string& name, const std::string& type, uint64_t end) {
        parts.push_back(
            {name + " (" + type + " : " + std::to_string(parts.size()) + ")", at, end - at});
        at = end;
    };
    for (const PartitionMapEntry* e : entries) {
        uint64_t end = uint64_t{e->pmPyPartStart} + e->pmPartBlkCnt;
        if (e->pmPyPartStart < at || end > sectors) return whole;
        if (e->pmPyPartStart > at) add("", "Apple_Free", e->pmPyPartStart);
        if (end > at) add(e->pmPartName, e->pmParType, end);
    }
    if (at < sectors) add("", "Apple_Free", sectors);
    return parts;
}

// Copies the disk as it is, leaving its runs of zeros as holes: success, or
// the failure.
Status raw_write(int fd, MediumLayer& source, uint64_t offset, uint64_t bytes) {
    if (host_truncate(fd, static_cast<int64_t>(bytes)) != 0)
        return Status::failure("error writing the image", errno);
    std::vector<unsigned char> buf(COPY_CHUNK);
    for (uint64_t done = 0; done < bytes;) {
        if (interrupted()) return Status::failure(nullptr, EINTR);
        size_t n = static_cast<size_t>(std::min<uint64_t>(COPY_CHUNK, bytes - done));
        if (Status s = layer_transfer(source, false, buf.data(), n, offset + done); !s.ok())
            return Status::failure("error reading from device", s.error());
        bool zeros = std::all_of(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n),
                                 [](unsigned char b) { return b == 0; });
        if (!zeros) {
            if (Status s = file_transfer(fd, true, buf.data(), n, done); !s.ok())
                return Status::failure("error writing the image", s.error());
        }
        done += n;
    }
    return {};
}

// Writes the disk of the source into the new file on fd in the request's
// format: success, or the failure.
Status write_target(int fd, Source& source, const ConversionRequest& request, uint64_t offset,
                    uint64_t bytes) {
    MediumLayer& layer = *source.medium.layers;
    std::string volume = volume_name(layer, offset);
    switch (request.format) {
        case ImageFormat::raw:
            return raw_write(fd, layer, offset, bytes);
        case ImageFormat::diskcopy:
            return diskcopy_write(fd, layer, offset, bytes,
                                  volume.empty() ? base_name(request.target) : volume);
        case ImageFormat::udif: {
            std::vector<UdifPart> parts =
                request.partition >= 1
                    ? std::vector<UdifPart>{{volume + " (Apple_HFS : 0)", 0, bytes / SECTOR}}
                    : udif_parts(&source.medium, bytes / SECTOR, volume);
            return udif_write(fd, layer, offset, parts);
        }
    }
    return Status::failure("unknown image format", EINVAL);
}

}  // namespace

ImageFormat image_format_for(std::string_view path) {
    if (ends_with(path, ".dmg")) return ImageFormat::udif;
    for (const char* end : {".image", ".dc42", ".diskcopy", ".dsk42"})
        if (ends_with(path, end)) return ImageFormat::diskcopy;
    return ImageFormat::raw;
}

Result<ConversionOutcome> convert_image(const ConversionRequest& request) {
    Source source;
    if (Status s = source.attach(request.source); !s.ok()) return s;
    Medium* m = &source.medium;
    uint64_t offset = 0, bytes = medium_size(m);
    if (request.partition >= 1) {
        m->pnum = request.partition;
        if (Status s = find_hfs_partition(m); !s.ok()) return s;
        offset = uint64_t{m->vstart} * SECTOR;
        bytes = uint64_t{m->vlen} * SECTOR;
        m->vstart = 0;
    }
    if (bytes == 0 || bytes % SECTOR != 0)
        return Status::failure("the disk is not a whole number of 512-byte blocks", EINVAL);
    if (request.format == ImageFormat::diskcopy && !diskcopy_floppy_size(bytes)) {
        return Status::failure("a DiskCopy 4.2 image holds a 400K, 720K, 800K or 1440K disk",
                               EINVAL);
    }
    HostEntry there;
    if (host_entry(request.target, &there) == 0)
        return Status::failure("the target exists; conversion writes a new file only", EEXIST);
    // Written under a name of its own and named the target once whole, so
    // that a run killed on the way leaves no target that looks finished.
    const std::string partial = std::string(request.target) + ".partial";
    int fd = host_open(partial.c_str(), HOST_READ | HOST_WRITE | HOST_CREATE | HOST_EXCLUSIVE);
    if (fd < 0) {
        if (errno == EEXIST) {
            return Status::failure(
                "a file of the target's name with .partial after it is in the way", EEXIST);
        }
        return Status::failure("error creating the image", errno);
    }
    Status result = write_target(fd, source, request, offset, bytes);
    if (result.ok() && host_datasync(fd) != 0)
        result = Status::failure("error writing the image", errno);
    if (host_close(fd) != 0 && result.ok())
        result = Status::failure("error closing the image", errno);
    if (result.ok() && host_rename_new(partial.c_str(), request.target) != 0)
        result = Status::failure("error naming the image", errno);
    if (!result.ok()) {
        host_unlink(partial.c_str());
        return result;
    }
    ConversionOutcome outcome;
    outcome.disk_bytes = bytes;
    // Asked after the reading: a UDIF image's chunk tables are verified as
    // they are read.
    if (const char* note = m->layers->note()) outcome.source_note = note;
    return outcome;
}

}  // namespace quivane
