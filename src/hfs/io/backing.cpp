// The medium's bytes in the host file, through the layers stacked when the
// medium was attached. Recognising an image is one table: a new container
// is a file of its own and a row here.
#include "hfs/io/backing.h"

#include <memory>
#include <utility>

#include "hfs/io/applesingle_layer.h"
#include "hfs/io/binhex_layer.h"
#include "hfs/io/dart.h"
#include "hfs/io/diskcopy.h"
#include "hfs/io/macbinary_layer.h"
#include "hfs/io/medium.h"
#include "hfs/io/ndif.h"
#include "hfs/io/udif.h"

namespace quivane {

namespace {

struct ImageContainer {
    // Whether the medium of below holds an image in this container.
    bool (*recognised)(MediumLayer& below);
    // The container's layer stacked on below: the layer, or the failure.
    Result<std::unique_ptr<MediumLayer>> (*attach)(std::unique_ptr<MediumLayer> below);
    // Whether what it holds is another image file (a wrapper), whose own
    // container is recognised in turn, rather than the disk.
    bool wraps_image;
};

// Tried in this order on the layer below; the first that recognises it
// stacks its layer there. An NDIF image's data fork has no mark of its own
// (its resource fork names it, whatever the data fork begins with); a DART
// header has none either, only fields of a few known values, so it is
// tried after every format that has one.
constexpr ImageContainer CONTAINERS[] = {
    {ndif_recognised, ndif_attach, false},               // by its resource fork
    {diskcopy_recognised, diskcopy_attach, false},       // by its header
    {udif_recognised, udif_attach, false},               // by its trailer
    {macbinary_recognised, macbinary_attach, true},      // by its header's CRC
    {binhex_recognised, binhex_attach, true},            // by its first line
    {applesingle_recognised, applesingle_attach, true},  // by its magic number
    {dart_recognised, dart_attach, false},               // by its fields' values
};

// Wrappers inside wrappers go no deeper than this.
constexpr int MAX_WRAPPERS = 4;

// The container whose image the medium of below holds, or null.
const ImageContainer* recognise(MediumLayer& below) {
    for (const ImageContainer& c : CONTAINERS)
        if (c.recognised(below)) return &c;
    return nullptr;
}

}  // namespace

Status backing_attach(Medium* medium, const LayerHook* hook) {
    std::unique_ptr<MediumLayer> top = std::make_unique<FileLayer>(medium->fd, medium->path);
    if (hook && hook->stack) top = hook->stack(hook->context, std::move(top));
    for (int wrappers = 0; wrappers <= MAX_WRAPPERS; ++wrappers) {
        const ImageContainer* c = recognise(*top);
        if (!c) break;
        Result<std::unique_ptr<MediumLayer>> stacked = c->attach(std::move(top));
        if (!stacked.ok()) return stacked.status();
        top = std::move(*stacked);
        if (!c->wraps_image) break;
    }
    if (const char* why = top->readonly_reason()) medium->readonly_reason = why;
    medium->note = top->note();
    medium->layers = std::move(top);
    return {};
}

Status backing_detach(Medium* medium) {
    Status result = backing_seal(medium);
    backing_free(medium);
    return result;
}

Status backing_seal(Medium* medium) {
    return medium->layers ? medium->layers->seal() : Status{};
}

void backing_free(Medium* medium) {
    medium->layers.reset();
}

bool backing_recognised(int fd) {
    FileLayer file(fd);
    return recognise(file) != nullptr;
}

Result<size_t> medium_pread(Medium* medium, void* buf, size_t size, uint64_t offset) {
    if (medium->layers) return medium->layers->pread(buf, size, offset);
    return FileLayer(medium->fd).pread(buf, size, offset);
}

Result<size_t> medium_pwrite(Medium* medium, const void* buf, size_t size, uint64_t offset) {
    if (medium->layers) return medium->layers->pwrite(buf, size, offset);
    return FileLayer(medium->fd).pwrite(buf, size, offset);
}

uint64_t medium_size(const Medium* medium) {
    if (medium->layers) return medium->layers->size();
    return FileLayer(medium->fd).size();
}

uint64_t medium_next_data(Medium* medium, uint64_t offset) {
    if (medium->layers) return medium->layers->next_data(offset);
    return FileLayer(medium->fd).next_data(offset);
}

bool medium_is_image(const Medium* medium) {
    if (medium->layers) return medium->layers->image_file();
    return FileLayer(medium->fd).image_file();
}

}  // namespace quivane
