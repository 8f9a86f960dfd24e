// Helpers for the B*-tree and fork tests: a formatted image mounted
// read-write, catalog records keyed in the root directory, trees laid out
// byte by byte in memory, and the raw position of a tree node in the image.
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
#include "util/codec.h"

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
    rec.cdrType = CATALOG_FILE;
    rec.file.filFlNum = id;
    CatalogKey key;
    build_catalog_key(&key, parent, name.c_str());
    std::vector<unsigned char> out(LARGEST_CATALOG_RECORD + 64);
    pack_catalog_key(&key, out.data(), length);
    pack_catalog_record(&rec, out.data() + *length, length);
    return out;
}

// A tree kept in memory: node n is the tree's node_size bytes from
// n * node_size of bytes, grown 8 nodes at a time; a node past the bytes
// fails as a read past the medium does.
struct MemoryTree : BTree {
    std::vector<unsigned char> bytes;
    unsigned layout = HFS_NODE_SIZE;  // the node size the bytes are laid out in
    unsigned char* node(uint32_t n) { return bytes.data() + size_t{n} * layout; }
};

inline MemoryTree* memory(BTree* tree) {
    return static_cast<MemoryTree*>(tree);
}

// Where node n of tree lies in its bytes, or null past them.
inline unsigned char* memory_node(BTree* tree, uint32_t n) {
    std::vector<unsigned char>& bytes = memory(tree)->bytes;
    size_t at = size_t{n} * tree->node_size;
    return at + tree->node_size <= bytes.size() ? bytes.data() + at : nullptr;
}

inline Status read_memory(BTree* tree, uint32_t n, unsigned char* buf, uint32_t) {
    const unsigned char* p = memory_node(tree, n);
    if (!p) return Status::failure("read past the tree", EIO);
    std::memcpy(buf, p, tree->node_size);
    return {};
}

inline Status write_memory(BTree* tree, uint32_t n, unsigned char* buf) {
    unsigned char* p = memory_node(tree, n);
    if (!p) return Status::failure("write past the tree", EIO);
    std::memcpy(p, buf, tree->node_size);
    return {};
}

inline uint32_t memory_capacity(BTree* tree) {
    return static_cast<uint32_t>(memory(tree)->bytes.size() / tree->node_size);
}

inline Result<uint32_t> grow_memory(BTree* tree) {
    memory(tree)->bytes.resize(memory(tree)->bytes.size() + 8 * tree->node_size);
    return 8u;
}

inline const BTreeStore MEMORY_STORE = {read_memory, write_memory, memory_capacity, grow_memory,
                                        nullptr};

// Writes node n's descriptor and the offsets of records of these lengths.
inline void put_descriptor(MemoryTree* t, uint32_t n, int type, int height,
                           const std::vector<unsigned>& lengths) {
    unsigned char* p = t->node(n);
    p[8] = static_cast<unsigned char>(type);
    p[9] = static_cast<unsigned char>(height);
    put_word(p + 10, static_cast<uint16_t>(lengths.size()));
    unsigned off = 14;
    for (size_t i = 0; i <= lengths.size(); i++) {
        put_word(p + t->layout - 2 - 2 * i, static_cast<uint16_t>(off));
        if (i < lengths.size()) off += lengths[i];
    }
}

// Byte offset in the image of node n of a tree whose file is contiguous.
inline long node_offset(const Volume* vol, const BTree* tree, uint32_t n) {
    const ExtDescriptor& first = static_cast<const TreeFile*>(tree)->file.cat.file.filExtRec[0];
    return (static_cast<long>(vol->mdb.drAlBlSt) + static_cast<long>(first.xdrStABN) * vol->lpa +
            n) *
           512;
}

}  // namespace qtest

}  // namespace quivane
