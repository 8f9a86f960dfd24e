// Helpers for the B*-tree and fork tests: a formatted image mounted
// read-write, catalog records keyed in the root directory, and the raw
// position of a tree node in the image.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "hfs/btree/btree.h"
#include "hfs/format/records.h"
#include "hfs/library.h"
#include "hfs/volume/volume.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/library_session.h"
#include "support/outcome.h"

namespace quivane {

namespace qtest {

// Formats a zero-filled image of `blocks` 512-byte blocks.
inline std::string formatted_image(const ScratchDir& dir, uint32_t blocks,
                                   const char* name = "Trees") {
    std::string image = dir.file("volume.img");
    make_blank_image(image, blocks);
    if (Status s = vl_format(qtest::library_session(), image.c_str(), 0, name); !s.ok())
        throw std::runtime_error("vl_format: " + qtest::outcome(s));
    return image;
}

inline Volume* mount_rw(const std::string& image) {
    Result<Volume*> vol = vl_mount(qtest::library_session(), image.c_str(), 0, MOUNT_READWRITE);
    if (!vol.ok()) throw std::runtime_error("vl_mount: " + qtest::outcome(vol.status()));
    return *vol;
}

// Packed catalog key (parent, name).
inline std::vector<unsigned char> catalog_key(uint32_t parent, const std::string& name) {
    CatalogKey key;
    build_catalog_key(&key, parent, name.c_str());
    std::vector<unsigned char> out(CATALOG_KEY_BUFFER);
    unsigned len;
    pack_catalog_key(&key, out.data(), &len);
    out.resize(len);
    return out;
}

// Leaf record of an empty file (parent, name) with id; room for scratch use.
inline std::vector<unsigned char> file_leaf(uint32_t parent, const std::string& name, uint32_t id,
                                            unsigned* length) {
    CatalogRecord rec;
    memset(&rec, 0, sizeof rec);
    rec.record_type = CATALOG_FILE;
    rec.file.file_id = id;
    CatalogKey key;
    build_catalog_key(&key, parent, name.c_str());
    std::vector<unsigned char> out(LARGEST_CATALOG_RECORD + 64);
    pack_catalog_key(&key, out.data(), length);
    pack_catalog_record(&rec, out.data() + *length, length);
    return out;
}

// Byte offset in the image of node n of a tree whose file is contiguous.
inline long node_offset(const Volume* vol, const BTree* tree, uint32_t n) {
    const ExtDescriptor& first = static_cast<const TreeFile*>(tree)->file.cat.file.data_extents[0];
    return (static_cast<long>(vol->mdb.drAlBlSt) + static_cast<long>(first.xdrStABN) * vol->lpa +
            n) *
           512;
}

}  // namespace qtest

}  // namespace quivane
