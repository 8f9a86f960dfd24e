// Mounting an HFS Plus volume for reading: the medium and its image
// container, the partition, the volume header (or the HFS wrapper's MDB
// naming the embedded volume), the journal, the trees.
//
// HFS wrapper: an HFS MDB (signature "BD") at byte 1024 whose
//   20  4 drAlBlkSiz       28 2 drAlBlSt (512-byte blocks)
//   124 2 drEmbedSigWord   "H+": an HFS Plus volume is embedded
//   126 4 drEmbedExtent    2 startBlock, 2 blockCount (wrapper allocation blocks)
// The embedded volume starts at drAlBlSt * 512 + startBlock * drAlBlkSiz.
#include <cerrno>

#include "hfs/io/backing.h"
#include "hfs/io/device.h"
#include "hfs/io/partition_map.h"
#include "hfsplus/catalog_records.h"
#include "hfsplus/plus_attributes.h"
#include "hfsplus/plus_catalog.h"
#include "hfsplus/plus_journal.h"
#include "hfsplus/plus_names.h"
#include "hfsplus/plus_volume.h"
#include "hfsplus/volume_header.h"
#include "platform/host.h"
#include "util/codec.h"

namespace quivane {

namespace {

constexpr uint16_t HFS_MDB_SIGWORD = 0x4244;
// The catalog header record's keyCompareType, in bthResv.
constexpr unsigned KEY_COMPARE_TYPE_AT = 7;

Status not_hfs_plus() {
    return Status::failure("not an HFS Plus volume", EINVAL);
}

// Where the HFS Plus volume lies: its first byte on the medium, from the
// header at the partition's byte 1024 or the wrapper's MDB there: success,
// or EINVAL when neither names one.
Status find_volume(PlusVolume* vol) {
    const uint64_t start = uint64_t{vol->vstart} * 512;
    unsigned char b[VOLUME_HEADER_SIZE];
    Result<size_t> n = medium_pread(vol, b, sizeof b, start + VOLUME_HEADER_OFFSET);
    if (!n.ok() || *n != sizeof b) return not_hfs_plus();
    uint16_t sig = static_cast<uint16_t>(get_word(b));
    if (sig == HFS_PLUS_SIGWORD || sig == HFSX_SIGWORD) {
        vol->offset = start;
        return {};
    }
    if (sig != HFS_MDB_SIGWORD || static_cast<uint16_t>(get_word(b + 124)) != HFS_PLUS_SIGWORD)
        return not_hfs_plus();
    uint32_t ablock = static_cast<uint32_t>(get_long(b + 20));
    uint16_t first = static_cast<uint16_t>(get_word(b + 28));
    uint16_t embed_start = static_cast<uint16_t>(get_word(b + 126));
    if (ablock == 0 || ablock % 512 != 0)
        return Status::damage("bad HFS wrapper allocation block size");
    vol->offset = start + uint64_t{first} * 512 + uint64_t{embed_start} * ablock;
    vol->wrapped = true;
    return {};
}

// Reads the volume header through the journal's blocks: success, or the failure.
Status load_header(PlusVolume* vol) {
    unsigned char b[VOLUME_HEADER_SIZE];
    vol->length = VOLUME_HEADER_OFFSET + VOLUME_HEADER_SIZE;
    if (Status s = volume_read(vol, VOLUME_HEADER_OFFSET, b, sizeof b); !s.ok()) return s;
    Result<HFSPlusVolumeHeader> vh = decode_volume_header(b);
    if (!vh.ok()) return vh.status();
    vol->vh = *vh;
    vol->length = uint64_t{vh->totalBlocks} * vh->blockSize;
    uint64_t medium = medium_size(vol);
    if (medium != 0 && vol->offset + vol->length > medium)
        return Status::damage("is truncated: the image ends before the end of its HFS Plus volume");
    return {};
}

Status open_trees(PlusVolume* vol) {
    const HFSPlusVolumeHeader& vh = vol->vh;
    Result<PlusFork> extents = map_fork(vol, kHFSExtentsFileID, PLUS_DATA_FORK, vh.extentsFile);
    if (!extents.ok()) return extents.status();
    if (Status s = open_plus_tree(vol, &vol->extents, &PLUS_EXTENTS_KEYS, compare_plus_extent_keys,
                                  std::move(*extents));
        !s.ok())
        return s;
    Result<PlusFork> catalog = map_fork(vol, kHFSCatalogFileID, PLUS_DATA_FORK, vh.catalogFile);
    if (!catalog.ok()) return catalog.status();
    if (Status s = open_plus_tree(vol, &vol->catalog, &PLUS_CATALOG_KEYS, compare_catalog_folded,
                                  std::move(*catalog));
        !s.ok())
        return s;
    vol->case_sensitive = vh.signature == HFSX_SIGWORD &&
                          vol->catalog.hdr.bthResv[KEY_COMPARE_TYPE_AT] == kHFSBinaryCompare;
    if (vol->case_sensitive) vol->catalog.compare = compare_catalog_binary;
    if (vh.attributesFile.totalBlocks == 0) return {};
    Result<PlusFork> attributes =
        map_fork(vol, kHFSAttributesFileID, PLUS_DATA_FORK, vh.attributesFile);
    if (!attributes.ok()) return attributes.status();
    if (Status s = open_plus_tree(vol, &vol->attributes, &PLUS_ATTRIBUTES_KEYS,
                                  compare_plus_attribute_keys, std::move(*attributes));
        !s.ok())
        return s;
    vol->has_attributes = true;
    return {};
}

// The root's name and the folders holding hard links' targets.
Status load_names(PlusVolume* vol) {
    Result<PlusCatalogThread> root = catalog_thread(vol, kHFSRootFolderID);
    if (!root.ok()) return root.status();
    vol->name = utf8_from_plus(root->name);
    Result<PlusCatalogRecord> files = catalog_lookup(vol, kHFSRootFolderID, file_links_name());
    if (files.ok() && files->is_folder()) vol->file_links_folder = files->id;
    Result<PlusCatalogRecord> folders = catalog_lookup(vol, kHFSRootFolderID, folder_links_name());
    if (folders.ok() && folders->is_folder()) vol->folder_links_folder = folders->id;
    return {};
}

Status load_volume(PlusVolume* vol, int partition) {
    vol->pnum = partition;
    // Until a signature is found the medium is another file system's to name.
    if (!probe_medium(vol).ok()) return not_hfs_plus();
    if (Status s = find_volume(vol); !s.ok()) return s;
    if (Status s = load_header(vol); !s.ok()) return s;
    if (Status s = replay_journal(vol); !s.ok()) return s;
    // The journal may hold a newer header.
    if (!vol->journal.empty())
        if (Status s = load_header(vol); !s.ok()) return s;
    if (Status s = open_trees(vol); !s.ok()) return s;
    return load_names(vol);
}

}  // namespace

PlusVolume::PlusVolume() : Medium{} {
    fd = -1;
    flags = VOL_READONLY;
}

PlusVolume::~PlusVolume() {
    backing_free(this);
    if (fd >= 0) device_close(fd);
}

Result<std::unique_ptr<PlusVolume>> mount_plus_volume(const char* path, int partition) {
    auto vol = std::make_unique<PlusVolume>();
    Result<int> opened = device_open(path, HOST_READ, nullptr);
    if (!opened.ok()) return Status::failure("error opening device", opened.status().error());
    vol->fd = *opened;
    vol->path = path;
    if (Status s = backing_attach(vol.get()); !s.ok()) return s;
    if (Status s = load_volume(vol.get(), partition); !s.ok()) return s;
    return vol;
}

}  // namespace quivane
