// Replaying the journal in memory.
//
// Journal info block (the allocation block journalInfoBlock), big-endian:
//   0 4 flags             1 kJIJournalInFSMask, 2 kJIJournalOnOtherDeviceMask,
//                         4 kJIJournalNeedInitMask
//   4 32 device_signature
//   36 8 offset           byte of the volume where the journal header is
//   44 8 size             bytes of the journal, header included
//
// Journal header (at offset), in the byte order of the host that wrote it,
// which endian tells (0x12345678 read as written):
//   0 4 magic 0x4A4E4C78 "JNLx"   4 4 endian 0x12345678
//   8 8 start   16 8 end          bytes from the header: the oldest
//                                 transaction's first block list, and where
//                                 the next one would go (start == end: empty)
//   24 8 size   32 4 blhdr_size   36 4 checksum   40 4 jhdr_size
// The transactions lie from start to end, wrapping from size back to
// jhdr_size. Each is one or more block lists, each a block list header of
// blhdr_size bytes and then its blocks:
//   0 2 max_blocks  2 2 num_blocks  4 4 bytes_used (header and blocks)
//   8 4 checksum    12 4 pad
//   16 16*n binfo   8 bnum (sector of the volume, in jhdr_size units;
//                   all ones: no block), 4 bsize, 4 next
// binfo[0] describes no block; blocks 1 .. num_blocks - 1 follow the
// header in order, bsize bytes each. A transaction is between start and
// end only once committed, so replaying all of them gives the volume as of
// the last commit.
#include "hfsplus/plus_journal.h"

#include <cstring>
#include <vector>

#include "util/codec.h"

namespace quivane {

namespace {

constexpr uint32_t kJIJournalInFSMask = 0x1;
constexpr uint32_t kJIJournalNeedInitMask = 0x4;
constexpr uint32_t JOURNAL_MAGIC = 0x4A4E4C78;
constexpr uint32_t JOURNAL_ENDIAN = 0x12345678;
constexpr unsigned JOURNAL_HEADER_SIZE = 44;
constexpr unsigned BLOCK_LIST_HEADER_SIZE = 16;
constexpr unsigned BLOCK_INFO_SIZE = 16;
constexpr uint64_t NO_BLOCK = ~uint64_t{0};

// Fields in the journal's own byte order.
struct JournalBytes {
    bool little;
    uint64_t u(const unsigned char* p, unsigned n) const {
        uint64_t v = 0;
        for (unsigned i = 0; i < n; i++) v |= uint64_t{p[little ? i : n - 1 - i]} << (8 * i);
        return v;
    }
};

struct JournalHeader {
    JournalBytes order;
    uint64_t start, end, size;
    uint32_t blhdr_size, jhdr_size;
};

Status journal_damage(const char* what) {
    return Status::damage(what);
}

// The journal as a ring after its header: reads len bytes at ring
// position pos (bytes from the header), wrapping at its end: success, or
// the failure; pos moves past them.
struct Ring {
    PlusVolume* vol;
    uint64_t base;  // volume byte of the journal header
    JournalHeader h;

    Status read(uint64_t* pos, unsigned char* buf, uint64_t len) {
        while (len > 0) {
            if (*pos >= h.size) *pos = h.jhdr_size;
            uint64_t n = std::min(len, h.size - *pos);
            if (Status s = volume_read(vol, base + *pos, buf, static_cast<size_t>(n)); !s.ok())
                return s;
            buf += n;
            len -= n;
            *pos += n;
        }
        if (*pos >= h.size) *pos = h.jhdr_size;
        return {};
    }
};

Result<JournalHeader> decode_header(const unsigned char* p) {
    JournalHeader h;
    uint32_t magic = static_cast<uint32_t>(get_long(p));
    h.order.little = magic != JOURNAL_MAGIC;
    if (h.order.u(p, 4) != JOURNAL_MAGIC || h.order.u(p + 4, 4) != JOURNAL_ENDIAN)
        return journal_damage("bad HFS Plus journal header");
    h.start = h.order.u(p + 8, 8);
    h.end = h.order.u(p + 16, 8);
    h.size = h.order.u(p + 24, 8);
    h.blhdr_size = static_cast<uint32_t>(h.order.u(p + 32, 4));
    h.jhdr_size = static_cast<uint32_t>(h.order.u(p + 40, 4));
    bool sizes =
        h.jhdr_size >= 512 && h.jhdr_size <= 65536 && (h.jhdr_size & (h.jhdr_size - 1)) == 0 &&
        h.blhdr_size >= BLOCK_LIST_HEADER_SIZE + BLOCK_INFO_SIZE && h.blhdr_size <= (1u << 20);
    if (!sizes || h.size <= h.jhdr_size + h.blhdr_size || h.start < h.jhdr_size ||
        h.start >= h.size || h.end < h.jhdr_size || h.end >= h.size)
        return journal_damage("bad HFS Plus journal header");
    return h;
}

// Lays the blocks of the block list at *pos over the volume: success, or
// the failure; pos moves past the list.
Status replay_block_list(Ring& ring, uint64_t* pos, std::vector<unsigned char>& header) {
    const JournalBytes& o = ring.h.order;
    const uint64_t list_start = *pos;
    if (Status s = ring.read(pos, header.data(), header.size()); !s.ok()) return s;
    uint64_t num = o.u(header.data() + 2, 2);
    uint64_t used = o.u(header.data() + 4, 4);
    if (num == 0 || BLOCK_LIST_HEADER_SIZE + num * BLOCK_INFO_SIZE > header.size() ||
        used < header.size() || used > ring.h.size - ring.h.jhdr_size)
        return journal_damage("bad HFS Plus journal block list");
    uint64_t data_bytes = header.size();
    std::vector<unsigned char> block;
    for (uint64_t i = 1; i < num; i++) {
        const unsigned char* info = header.data() + BLOCK_LIST_HEADER_SIZE + i * BLOCK_INFO_SIZE;
        uint64_t bnum = o.u(info, 8);
        uint64_t bsize = o.u(info + 8, 4);
        data_bytes += bsize;
        if (bsize % 512 != 0 || data_bytes > used)
            return journal_damage("bad HFS Plus journal block list");
        block.resize(static_cast<size_t>(bsize));
        if (Status s = ring.read(pos, block.data(), bsize); !s.ok()) return s;
        if (bnum == NO_BLOCK) continue;
        uint64_t first = bnum * (ring.h.jhdr_size / 512);
        if (first > ring.vol->length / 512 || bsize / 512 > ring.vol->length / 512 - first)
            return journal_damage("HFS Plus journal block beyond the volume");
        for (uint64_t k = 0; k < bsize / 512; k++)
            std::memcpy(ring.vol->journal[first + k].data(), block.data() + 512 * k, 512);
    }
    // The list's bytes end at bytes_used from its start.
    uint64_t next = list_start + used;
    *pos = next < ring.h.size ? next : next - ring.h.size + ring.h.jhdr_size;
    return {};
}

}  // namespace

Status replay_journal(PlusVolume* vol) {
    if (!(vol->vh.attributes & kHFSVolumeJournaledMask) || vol->vh.journalInfoBlock == 0) return {};
    unsigned char jib[52];
    uint64_t bs = vol->vh.blockSize;
    if (Status s = volume_read(vol, vol->vh.journalInfoBlock * bs, jib, sizeof jib); !s.ok())
        return s;
    uint32_t flags = static_cast<uint32_t>(get_long(jib));
    // A journal on another device cannot be replayed: the volume is read as
    // it stands.
    if (!(flags & kJIJournalInFSMask)) return {};
    // A journal never yet initialised holds no transaction.
    if (flags & kJIJournalNeedInitMask) return {};
    uint64_t offset = uint64_t{static_cast<uint32_t>(get_long(jib + 36))} << 32 |
                      static_cast<uint32_t>(get_long(jib + 40));
    unsigned char hb[JOURNAL_HEADER_SIZE];
    if (Status s = volume_read(vol, offset, hb, sizeof hb); !s.ok()) return s;
    Result<JournalHeader> h = decode_header(hb);
    if (!h.ok()) return h.status();
    if (offset > vol->length || h->size > vol->length - offset)
        return journal_damage("HFS Plus journal beyond the volume");
    Ring ring{vol, offset, *h};
    std::vector<unsigned char> header(h->blhdr_size);
    uint64_t pos = h->start;
    // Every list takes at least its header: more lists than fit is a loop.
    for (uint64_t lists = 0; pos != h->end; lists++) {
        if (lists > h->size / h->blhdr_size)
            return journal_damage("bad HFS Plus journal block list");
        if (Status s = replay_block_list(ring, &pos, header); !s.ok()) return s;
    }
    return {};
}

}  // namespace quivane
