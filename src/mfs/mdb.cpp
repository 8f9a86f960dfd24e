// The MFS master directory block, at byte 1024 of the volume. All numbers
// big-endian; dates are seconds since 1904, local time.
//   offset size field
//   0      2    drSigWord   0xD2D7
//   2      4    drCrDate    creation date
//   6      4    drLsBkUp    date of the last backup
//   10     2    drAtrb      bit 7: locked by hardware, bit 15: by software
//   12     2    drNmFls     files on the volume
//   14     2    drDirSt     first 512-byte block of the file directory
//   16     2    drBlLen     length of the file directory in blocks
//   18     2    drNmAlBlks  allocation blocks on the volume
//   20     4    drAlBlkSiz  size of an allocation block, a multiple of 512
//   24     4    drClpSiz    bytes to allocate at a time
//   28     2    drAlBlSt    first 512-byte block of allocation block 2
//   30     4    drNxtFNum   next unused file number
//   34     2    drFreeBks   unused allocation blocks
//   36     28   drVN        volume name, a length byte and 27 characters
//   64     ...  the block map: drNmAlBlks entries of 12 bits, packed two in
//               three bytes, most significant first; the entry of block n
//               is its successor in the file, 1 for a file's last block and
//               0 for a free one. Allocation blocks are numbered from 2.
#include "mfs/mdb.h"

#include "util/codec.h"

namespace quivane {

namespace {

constexpr uint16_t MAP_LAST = 1;
constexpr size_t NAME_MAX = 27;

Status damaged(const char* what) {
    return Status::damage(what);
}

}  // namespace

bool mfs_signature(const unsigned char* block) {
    return static_cast<uint16_t>(get_word(block)) == MFS_SIGNATURE;
}

Result<MfsMdb> mfs_decode_mdb(const unsigned char* b, uint64_t medium_size) {
    MfsMdb m;
    const unsigned char* p = b;
    fetch_word(&p, &m.drSigWord);
    fetch_long(&p, &m.drCrDate);
    fetch_long(&p, &m.drLsBkUp);
    fetch_word(&p, &m.drAtrb);
    fetch_word(&p, &m.drNmFls);
    fetch_word(&p, &m.drDirSt);
    fetch_word(&p, &m.drBlLen);
    fetch_word(&p, &m.drNmAlBlks);
    fetch_long(&p, &m.drAlBlkSiz);
    fetch_long(&p, &m.drClpSiz);
    fetch_word(&p, &m.drAlBlSt);
    fetch_long(&p, &m.drNxtFNum);
    fetch_word(&p, &m.drFreeBks);
    size_t n = b[36];
    if (m.drSigWord != MFS_SIGNATURE) return damaged("not an MFS volume");
    if (n < 1 || n > NAME_MAX) return damaged("damaged MFS volume: bad volume name length");
    m.drVN.assign(reinterpret_cast<const char*>(b + 37), n);
    if (m.drAlBlkSiz == 0 || m.drAlBlkSiz % MFS_BLOCK != 0 || m.drAlBlkSiz > (1u << 20))
        return damaged("damaged MFS volume: bad allocation block size");
    if (m.drNmAlBlks == 0 || m.drNmAlBlks > 0xFFD)
        return damaged("damaged MFS volume: bad number of allocation blocks");
    if (m.drBlLen == 0) return damaged("damaged MFS volume: empty file directory");
    // The map follows the volume information and the directory the map;
    // the directory may lie among the allocation blocks (which the map then
    // marks 0xFFF) or before them.
    uint64_t map_end = MFS_MDB_OFFSET + mfs_map_span(m);
    uint64_t dir_at = uint64_t{m.drDirSt} * MFS_BLOCK;
    uint64_t dir_end = dir_at + uint64_t{m.drBlLen} * MFS_BLOCK;
    if (dir_at < map_end) return damaged("damaged MFS volume: the directory overlaps the map");
    if (medium_size != 0 && dir_end > medium_size)
        return damaged("is truncated: the image ends inside the file directory");
    uint64_t end = uint64_t{m.drAlBlSt} * MFS_BLOCK + uint64_t{m.drNmAlBlks} * m.drAlBlkSiz;
    if (medium_size != 0 && end > medium_size)
        return damaged(
            "is truncated: the image ends before the last allocation block of its volume");
    return m;
}

size_t mfs_map_span(const MfsMdb& mdb) {
    return MFS_MDB_FIXED + (size_t{mdb.drNmAlBlks} * 3 + 1) / 2;
}

std::vector<uint16_t> mfs_decode_map(const MfsMdb& mdb, const unsigned char* bytes) {
    std::vector<uint16_t> map(mdb.drNmAlBlks);
    const unsigned char* m = bytes + MFS_MDB_FIXED;
    for (size_t i = 0; i < map.size(); ++i) {
        const unsigned char* p = m + i / 2 * 3;
        map[i] = i % 2 == 0 ? static_cast<uint16_t>(p[0] << 4 | p[1] >> 4)
                            : static_cast<uint16_t>((p[1] & 0x0F) << 8 | p[2]);
    }
    return map;
}

Result<std::vector<uint16_t>> mfs_fork_blocks(const MfsMdb& mdb, const std::vector<uint16_t>& map,
                                              uint16_t first, uint32_t length) {
    std::vector<uint16_t> blocks;
    uint64_t needed = (uint64_t{length} + mdb.drAlBlkSiz - 1) / mdb.drAlBlkSiz;
    if (length == 0 && first == 0) return blocks;
    for (uint16_t n = first;;) {
        if (n < 2 || n - 2u >= map.size())
            return damaged("damaged MFS volume: a file's block chain leaves the volume");
        // No file holds a block twice: a chain longer than the map loops.
        if (blocks.size() >= map.size())
            return damaged("damaged MFS volume: a file's block chain loops");
        blocks.push_back(n);
        uint16_t next = map[n - 2];
        if (next == MAP_LAST) break;
        n = next;
    }
    if (blocks.size() < needed)
        return damaged("damaged MFS volume: a file is longer than its blocks");
    return blocks;
}

uint64_t mfs_block_offset(const MfsMdb& mdb, uint16_t n) {
    return uint64_t{mdb.drAlBlSt} * MFS_BLOCK + uint64_t{n - 2u} * mdb.drAlBlkSiz;
}

}  // namespace quivane
