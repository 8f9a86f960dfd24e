// The MDB: where it places the bitmap, the allocation blocks and the tree
// files, and, once the catalog and the bitmap are known, its counts: files
// and folders in the root and in all, the next catalog id, the free blocks.
#include <string>

#include "hfs/check/volume_check.h"

namespace quivane {

namespace {

std::string num(uint64_t n) {
    return std::to_string(n);
}

// Whether a tree file's extents and length fit the volume.
bool tree_file_sound(VolumeCheck* check, const char* name, const ExtDataRec& extents,
                     uint32_t size) {
    const Mdb& m = check->vol->mdb;
    uint64_t blocks = 0;
    for (const ExtDescriptor& d : extents) {
        if (uint32_t{d.xdrStABN} + d.xdrNumABlks > m.drNmAlBlks) {
            check->log->problem(std::string("MDB: the ") + name + " extent (" + num(d.xdrStABN) +
                                ", " + num(d.xdrNumABlks) +
                                ") reaches past the last allocation block");
            return false;
        }
        blocks += d.xdrNumABlks;
    }
    // The catalog file may have more extents in the extents tree; the
    // extents file has none but these.
    if (&extents == &m.drXTExtRec && size > blocks * m.drAlBlkSiz) {
        check->log->problem(std::string("MDB: the ") + name + " is " + num(size) +
                            " bytes long, longer than its extents");
        return false;
    }
    if (size == 0 || size % HFS_NODE_SIZE != 0) {
        check->log->problem(std::string("MDB: the ") + name + " is " + num(size) + " bytes long");
        return false;
    }
    return true;
}

}  // namespace

bool check_mdb_layout(VolumeCheck* check) {
    Volume* vol = check->vol;
    const Mdb& m = vol->mdb;
    uint64_t end = m.drAlBlSt + uint64_t{m.drNmAlBlks} * vol->lpa + 2;
    if (end > vol->vlen) {
        check->log->problem("MDB: the allocation blocks reach block " + num(end - 2) +
                            ", past the volume's end at block " + num(vol->vlen));
        return false;
    }
    bool trees = tree_file_sound(check, "extents file", m.drXTExtRec, m.drXTFlSize);
    if (!tree_file_sound(check, "catalog file", m.drCTExtRec, m.drCTFlSize)) trees = false;
    return trees;
}

void check_mdb_counts(VolumeCheck* check) {
    const Mdb& m = check->vol->mdb;
    auto field = [check](const char* name, uint64_t is, uint64_t should) {
        if (is == should) return;
        check->log->problem("MDB: " + std::string(name) + " is " + num(is) + ", should be " +
                            num(should));
        check->mdb_wrong = true;
    };
    field("drNmFls", m.drNmFls, check->root_files);
    field("drNmRtDirs", m.drNmRtDirs, check->root_folders);
    field("drFilCnt", m.drFilCnt, check->files);
    field("drDirCnt", m.drDirCnt, check->folders);
    if (m.drNxtCNID <= check->max_id) {
        check->log->problem("MDB: drNxtCNID is " + num(m.drNxtCNID) +
                            ", not above the largest id " + num(check->max_id));
        check->mdb_wrong = true;
    }
    uint32_t free_blocks = 0;
    for (uint32_t n = 0; n < m.drNmAlBlks; ++n)
        if (check->owner[n] == 0) ++free_blocks;
    uint32_t marked_free = 0;
    for (uint32_t n = 0; n < m.drNmAlBlks; ++n)
        if (!(check->bitmap[n / 8] & (0x80 >> (n % 8)))) ++marked_free;
    if (m.drFreeBks != marked_free) {
        check->log->problem("MDB: drFreeBks is " + num(m.drFreeBks) + ", the bitmap marks " +
                            num(marked_free) + " blocks free");
        check->mdb_wrong = true;
    } else if (m.drFreeBks != free_blocks) {
        check->mdb_wrong = true;  // the bitmap repair recounts it
    }
}

}  // namespace quivane
