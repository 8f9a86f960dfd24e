// Volume checker: decodes the image with its own readers and verifies the
// partition map entry, the Master Directory Block and its alternate copy, the
// volume bitmap, both B*-trees, every fork's extents and the catalog's
// hierarchy and counters. Every walk is bounded by the sizes it was given,
// so a damaged image ends in errors, never in a crash or a loop.
//
// Layouts read here (big-endian, offsets in bytes):
//   DiskCopy 4.2 header (file bytes 0-83): 0 diskName length 64 dataSize
//     82 private 0x0100; the medium follows it
//   driver descriptor (medium block 0): 0 sbSig 2 sbBlkSize 4 sbBlkCount
//   partition map entry (medium blocks 1..): 0 pmSig 4 pmMapBlkCnt
//     8 pmPyPartStart 12 pmPartBlkCnt 48 pmParType[32] 80 pmLgDataStart
//   MDB (volume block 2, copy at vlen - 2): 0 drSigWord 2 drCrDate 10 drAtrb
//     12 drNmFls 14 drVBMSt 18 drNmAlBlks 20 drAlBlkSiz 28 drAlBlSt
//     30 drNxtCNID 34 drFreeBks 36 drVN[28] 82 drNmRtDirs 84 drFilCnt
//     88 drDirCnt 130 drXTFlSize 134 drXTExtRec[12] 146 drCTFlSize
//     150 drCTExtRec[12]
//   node: 0 ndFLink 4 ndBLink 8 ndType 9 ndNHeight 10 ndNRecs, record
//     offsets from 510 downward
//   header record (node 0, at 14): 0 bthDepth 2 bthRoot 6 bthNRecs
//     10 bthFNode 14 bthLNode 18 bthNodeSize 20 bthKeyLen 22 bthNNodes
//     26 bthFree; map record at 248 (256 bytes); map nodes: 492 bytes at 14
//   catalog key: 0 length 1 reserved 2 parent id 6 name length 7 name
//   extents key: 0 length (7) 1 fork type 2 file id 6 start block
//   catalog data: 1 directory (70: 4 valence 6 dir id), 2 file (102:
//     20 file id 26/30 data logical/physical 36/40 resource logical/physical
//     74/86 data/resource extents), 3/4 thread (46: 10 parent id 14 name)

#include "volume_checker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <tuple>
#include <unordered_map>

#include "apple_checker.h"

namespace quivane {

namespace qtest {
namespace {

// Serves as the medium's block size and as the tree node size; check_header refuses a tree whose
// bthNodeSize differs.
constexpr size_t kBlock = 512;
constexpr size_t kMaxErrors = 200;
// Limits the recursion of walk: check_tree refuses a greater bthDepth before it descends.
constexpr unsigned kMaxDepth = 16;

uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
// The bytes are widened before the shift, since a byte of 0x80 or more shifted by 24 as an int
// would run into the sign bit.
uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Sort value of each Macintosh Roman character: case folded, accented
// letters just after their plain forms.
constexpr std::array<uint8_t, 256> kOrder = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
    0x20, 0x22, 0x23, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2F, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46,
    0x47, 0x48, 0x58, 0x5A, 0x5E, 0x60, 0x67, 0x69, 0x6B, 0x6D, 0x73, 0x75, 0x77, 0x79, 0x7B, 0x7F,
    0x8D, 0x8F, 0x91, 0x93, 0x96, 0x98, 0x9F, 0xA1, 0xA3, 0xA5, 0xA8, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE,
    0x54, 0x48, 0x58, 0x5A, 0x5E, 0x60, 0x67, 0x69, 0x6B, 0x6D, 0x73, 0x75, 0x77, 0x79, 0x7B, 0x7F,
    0x8D, 0x8F, 0x91, 0x93, 0x96, 0x98, 0x9F, 0xA1, 0xA3, 0xA5, 0xA8, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3,
    0x4C, 0x50, 0x5C, 0x62, 0x7D, 0x81, 0x9A, 0x55, 0x4A, 0x56, 0x4C, 0x4E, 0x50, 0x5C, 0x62, 0x64,
    0x65, 0x66, 0x6F, 0x70, 0x71, 0x72, 0x7D, 0x89, 0x8A, 0x8B, 0x81, 0x83, 0x9C, 0x9D, 0x9E, 0x9A,
    0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0x95, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0x52, 0x85,
    0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0x57, 0x8C, 0xCC, 0x52, 0x85,
    0xCD, 0xCE, 0xCF, 0xD0, 0xD1, 0xD2, 0xD3, 0x26, 0x27, 0xD4, 0x20, 0x4A, 0x4E, 0x83, 0x87, 0x87,
    0xD5, 0xD6, 0x24, 0x25, 0x2D, 0x2E, 0xD7, 0xD8, 0xA7, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF,
    0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,
};

// Compares by kOrder, and a name that is a prefix of another sorts first. 'A' and 'a' both map to
// 0x48, so "Alpha" and "alpha" give 0, and walk reports two such names in one directory as keys
// out of order.
int compare_names(const std::string& a, const std::string& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        int d = kOrder[static_cast<uint8_t>(a[i])] - kOrder[static_cast<uint8_t>(b[i])];
        if (d != 0) return d;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

std::string in_quotes(const std::string& name) {
    return "'" + name + "'";
}

// A run of allocation blocks, numbered from drAlBlSt. The disk holds 16-bit values; 32 bits here
// keep start + count from wrapping, as in 65535 + 65535.
struct Ext {
    uint32_t start = 0, count = 0;
};
using ExtRec = std::array<Ext, 3>;

ExtRec read_extrec(const uint8_t* p) {
    ExtRec r;
    for (int i = 0; i < 3; ++i) r[i] = {be16(p + 4 * i), be16(p + 4 * i + 2)};
    return r;
}

struct Mdb {
    uint16_t drSigWord, drAtrb, drNmFls, drVBMSt, drNmAlBlks, drAlBlSt, drFreeBks, drNmRtDirs;
    uint32_t drCrDate, drAlBlkSiz, drNxtCNID, drFilCnt, drDirCnt, drXTFlSize, drCTFlSize;
    std::string drVN;
    ExtRec drXTExtRec, drCTExtRec;
};

Mdb decode_mdb(const uint8_t* b) {
    Mdb m;
    m.drSigWord = be16(b + 0);
    m.drCrDate = be32(b + 2);
    m.drAtrb = be16(b + 10);
    m.drNmFls = be16(b + 12);
    m.drVBMSt = be16(b + 14);
    m.drNmAlBlks = be16(b + 18);
    m.drAlBlkSiz = be32(b + 20);
    m.drAlBlSt = be16(b + 28);
    m.drNxtCNID = be32(b + 30);
    m.drFreeBks = be16(b + 34);
    // The length byte is cut to the 27 characters the field has, so a damaged length does not pull
    // in the bytes after it.
    m.drVN.assign(reinterpret_cast<const char*>(b + 37), std::min<size_t>(b[36], 27));
    m.drNmRtDirs = be16(b + 82);
    m.drFilCnt = be32(b + 84);
    m.drDirCnt = be32(b + 88);
    m.drXTFlSize = be32(b + 130);
    m.drXTExtRec = read_extrec(b + 134);
    m.drCTFlSize = be32(b + 146);
    m.drCTExtRec = read_extrec(b + 150);
    return m;
}

// Overflow extent records by (file id, fork type, start block): the order of
// the extents tree.
using OverflowKey = std::tuple<uint32_t, uint8_t, uint32_t>;
// check_fork sets used when a fork takes the record. Records still unset after all forks are
// followed are reported by run as belonging to no fork.
struct Overflow {
    ExtRec ext;
    bool used = false;
};

// node_records sets p and len and leaves kp 0; walk fills kp from key_part. The data, or in an
// index node the child's number, starts at p + kp.
struct Record {
    const uint8_t* p;  // key length byte; stays valid while the tree's nodes live
    size_t len;        // whole record
    size_t kp;         // bytes of key including its length byte and pad
};

// Filled in two steps: load_tree sets nnodes, runs and read, then check_tree marks used and
// gathers levels, leaves and records. The records point into the blocks held by loaded, so the
// tree must outlive them.
struct Tree {
    std::string name;  // "extents tree" / "catalog tree"
    bool catalog = false;
    uint32_t nnodes = 0;
    // The tree file's nodes are read when first looked at, so that a tree
    // file of gigabytes costs only the nodes the tree reaches.
    std::vector<std::pair<uint64_t, uint64_t>> runs;  // (first volume block, nodes), in file order
    std::function<bool(uint64_t, uint8_t*)> read;     // one volume block
    mutable std::unordered_map<uint32_t, std::unique_ptr<uint8_t[]>> loaded;  // addresses stay put
    mutable std::vector<std::string> unreadable;  // nodes that could not be read, as messages
    std::vector<char> used;  // node reached from the header, the map chain or the root
    std::vector<std::vector<uint32_t>> levels;  // nodes of each height, in key order
    std::vector<uint32_t> leaves;
    std::vector<Record> records;  // leaf records in key order
    const uint8_t* node(uint32_t n) const;
};

// Checks one volume in a single call of run. Steps that later ones cannot do without return false
// to stop the run; the others add their errors and go on. The geometry in mdb_ and lpa_ is set
// first, then the bitmap. Each fork followed by check_fork claims its blocks in owner_, which
// report_leaks compares with the bitmap at the end. The trees are members because catalog entries
// and records point into their nodes.
class Checker {
   public:
    Checker(const std::string& image, int partition, CheckReport& report)
        : image_(image), partition_(partition), rep_(report) {}
    ~Checker() {
        if (fd_ >= 0) close(fd_);
    }
    void run();

   private:
    void error(const std::string& text);
    bool open_medium();
    bool find_partition();
    bool read_medium(uint64_t block, uint8_t* buf) const;
    bool read_volume(uint64_t block, uint8_t* buf) const;
    bool check_mdb();
    void check_alternate_mdb();
    bool load_bitmap();
    // The highest bit of a byte stands for the lowest block: block 10 is in byte 1 under the mask
    // 0x20.
    bool bit(uint32_t n) const { return bitmap_[n / 8] & (0x80 >> (n % 8)); }
    bool claim(const Ext& e, const std::string& owner);
    std::vector<Ext> check_fork(const std::string& label, uint32_t id, uint8_t fork,
                                const ExtRec& first, uint32_t logical, uint32_t physical);
    void load_tree(Tree& t, const std::vector<Ext>& extents, uint32_t physical);
    void check_tree(Tree& t, uint16_t keylen);
    bool check_header(Tree& t, uint16_t keylen);
    std::vector<uint8_t> map_chain(Tree& t);
    void check_map(const Tree& t, const std::vector<uint8_t>& map);
    void walk(Tree& t, uint32_t n, unsigned height, const Record* parent);
    bool node_records(const Tree& t, uint32_t n, std::vector<Record>& out);
    size_t key_part(const Tree& t, uint32_t n, int i, const uint8_t* r, size_t len, bool index);
    int compare_keys(const Tree& t, const uint8_t* a, const uint8_t* b) const;
    bool same_key(const Tree& t, const uint8_t* a, const uint8_t* b) const;
    void check_links(const Tree& t);
    void check_leaf_chain(const Tree& t);
    void collect_overflow(const Tree& t);
    void check_catalog(const Tree& t);
    void report_leaks();

    std::string image_;
    int partition_;
    CheckReport& rep_;
    size_t dropped_ = 0;
    int fd_ = -1;
    uint64_t base_ = 0;  // file offset of the medium's byte 0
    uint64_t medium_blocks_ = 0;
    uint64_t vstart_ = 0, vlen_ = 0;
    Mdb mdb_{};
    // Medium blocks per allocation block, set by check_mdb: a drAlBlkSiz of 2048 gives 4.
    uint32_t lpa_ = 0;
    std::vector<uint8_t> bitmap_;
    std::vector<int32_t> owner_;  // per allocation block: index into owners_, or -1
    std::vector<std::string> owners_;
    std::map<OverflowKey, Overflow> overflow_;
    // The highest id seen in overflow records and catalog entries; drNxtCNID must lie above it.
    uint32_t max_id_ = 0;
    Tree extents_, catalog_;
};

// Lines past the limit are only counted, and run turns that count into one closing line.
void Checker::error(const std::string& text) {
    if (rep_.errors.size() < kMaxErrors)
        rep_.errors.push_back(text);
    else
        ++dropped_;
}

bool Checker::open_medium() {
    fd_ = open(image_.c_str(), O_RDONLY);
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0) {
        error("cannot open image " + image_ + ": " + strerror(errno));
        return false;
    }
    // The division drops a trailing partial block, which read_medium then treats as outside the
    // medium.
    medium_blocks_ = static_cast<uint64_t>(st.st_size) / kBlock;
    // A DiskCopy 4.2 image: the medium is the data after its 84-byte header.
    uint8_t h[84];
    if (pread(fd_, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) && be16(h + 82) == 0x0100 &&
        h[0] <= 63) {
        // The data size from the header is capped by what follows it in the file, so a truncated
        // image offers no blocks past its end. The subtraction cannot wrap, because all 84 header
        // bytes have just been read. A file of 737364 bytes holds 737280 bytes of data, or 1440
        // blocks.
        base_ = sizeof h;
        medium_blocks_ =
            std::min<uint64_t>(be32(h + 64), static_cast<uint64_t>(st.st_size) - base_) / kBlock;
    }
    // The MDB is in block 2 and its copy two blocks before the end; in fewer than 4 blocks the
    // copy would come before the original.
    if (medium_blocks_ < 4) {
        error("image " + image_ + " is too small for a volume");
        return false;
    }
    return true;
}

// Succeeds for whole blocks only: a short read counts as a failure, as does a block past the end.
// pread takes its own offset, so no file position has to be kept.
bool Checker::read_medium(uint64_t block, uint8_t* buf) const {
    if (block >= medium_blocks_) return false;
    return pread(fd_, buf, kBlock, static_cast<off_t>(base_ + block * kBlock)) ==
           static_cast<ssize_t>(kBlock);
}

bool Checker::read_volume(uint64_t block, uint8_t* buf) const {
    return block < vlen_ && read_medium(vstart_ + block, buf);
}

// Places the volume: the whole medium, or the requested Apple_HFS partition.
bool Checker::find_partition() {
    uint8_t b[kBlock];
    if (!read_medium(0, b)) return false;
    if (partition_ <= 0) {
        if (be16(b) == 0x4552) {
            error("medium has a partition map: give a partition number");
            return false;
        }
        // A volume counts its blocks in 32 bits; a larger medium holds one
        // of 2^32 - 1 blocks.
        vstart_ = 0;
        vlen_ = std::min<uint64_t>(medium_blocks_, UINT32_MAX);
        return true;
    }
    // The block size is tested only when the descriptor is there. A map without one is still
    // accepted if its entries carry the map signature.
    if (be16(b) == 0x4552 && be16(b + 2) != kBlock) {
        error("driver descriptor: unsupported block size " + std::to_string(be16(b + 2)));
        return false;
    }
    int k = partition_;
    // Starts at 1 so that the first entry gets read; from then on the entry just read gives the
    // number. The medium's size bounds the loop when that number is damaged.
    uint32_t count = 1;
    for (uint32_t n = 1; n <= count && n < medium_blocks_; ++n) {
        if (!read_medium(n, b) || be16(b) != 0x504D) {
            error("partition map: entry " + std::to_string(n) + " has no map signature");
            return false;
        }
        count = be32(b + 4);
        // One byte more than the field, so that a type of 32 characters is still terminated for
        // strcmp.
        char type[33] = {};
        memcpy(type, b + 48, 32);
        bool hfs = strcmp(type, "Apple_HFS") == 0;
        // Counts Apple_HFS entries, not map entries. If the map lists itself, a driver and two
        // Apple_HFS partitions, partition 2 is map entry 4.
        if (hfs && --k == 0) {
            // Kept in 64 bits so that start + len cannot wrap and slip past the bound below.
            uint64_t start = be32(b + 8), len = be32(b + 12);
            if (be32(b + 80) != 0) error("partition map: pmLgDataStart is not 0");
            if (start + len > medium_blocks_) {
                error("partition map: partition " + std::to_string(partition_) + " (blocks " +
                      std::to_string(start) + "+" + std::to_string(len) +
                      ") lies beyond the medium of " + std::to_string(medium_blocks_) + " blocks");
                return false;
            }
            vstart_ = start;
            vlen_ = len;
            return true;
        }
    }
    error("partition map: no Apple_HFS partition " + std::to_string(partition_));
    return false;
}

bool Checker::check_mdb() {
    uint8_t b[kBlock];
    if (vlen_ < 4 || !read_volume(2, b)) {
        error("MDB: block 2 cannot be read");
        return false;
    }
    mdb_ = decode_mdb(b);
    const Mdb& m = mdb_;
    if (m.drSigWord != 0x4244) {
        error("MDB: drSigWord is not 0x4244: not an HFS volume");
        return false;
    }
    if (m.drAlBlkSiz == 0 || m.drAlBlkSiz % kBlock != 0) {
        error("MDB: drAlBlkSiz " + std::to_string(m.drAlBlkSiz) + " is not a multiple of 512");
        return false;
    }
    lpa_ = m.drAlBlkSiz / kBlock;
    // One bitmap block covers 4096 allocation blocks, rounded up: 4096 need one block and 4097
    // need two. The bitmap must fit between the MDB in block 2 and the first allocation block.
    uint32_t bitmap_blocks = (uint32_t{m.drNmAlBlks} + 4095) / 4096;
    if (m.drVBMSt < 3 || uint32_t{m.drVBMSt} + bitmap_blocks > m.drAlBlSt) {
        error("MDB: bitmap at drVBMSt " + std::to_string(m.drVBMSt) + " (" +
              std::to_string(bitmap_blocks) + " blocks) collides with the MDB or with drAlBlSt " +
              std::to_string(m.drAlBlSt));
        return false;
    }
    // The last two blocks of the volume, the first of them the alternate MDB, must stay free of
    // allocation blocks. With drAlBlSt 16 and 1400 allocation blocks of 512 bytes, end is 1416 and
    // the volume needs at least 1418 blocks. The product can exceed 32 bits, hence the wide type.
    // Once this holds, every extent that claim accepts lies inside the volume.
    uint64_t end = uint64_t{m.drAlBlSt} + uint64_t{m.drNmAlBlks} * lpa_;
    if (end + 2 > vlen_) {
        error("MDB: allocation blocks end at block " + std::to_string(end) +
              ", past the alternate MDB of a volume of " + std::to_string(vlen_) + " blocks");
        return false;
    }
    // From here on a fault is reported without ending the check, since the geometry is already
    // known to be usable.
    if (!(m.drAtrb & 0x0100))
        error("MDB: volume was not cleanly unmounted (drAtrb bit 0x0100 clear)");
    if (m.drVN.empty() || m.drVN.find(':') != std::string::npos)
        error("MDB: bad volume name in drVN");
    return true;
}

// The alternate copy must describe the same layout and tree files.
void Checker::check_alternate_mdb() {
    uint8_t b[kBlock];
    if (!read_volume(vlen_ - 2, b)) {
        error("alternate MDB: block " + std::to_string(vlen_ - 2) + " cannot be read");
        return;
    }
    Mdb a = decode_mdb(b);
    const Mdb& m = mdb_;
    auto same = [](const ExtRec& x, const ExtRec& y) {
        for (int i = 0; i < 3; ++i)
            if (x[i].start != y[i].start || x[i].count != y[i].count) return false;
        return true;
    };
    // Only fields that fix the layout and the tree files are compared. Counters such as drFreeBks
    // or drFilCnt may differ between the copies without a report.
    std::vector<std::string> diff;
    if (a.drSigWord != m.drSigWord) diff.push_back("drSigWord");
    if (a.drCrDate != m.drCrDate) diff.push_back("drCrDate");
    if (a.drVBMSt != m.drVBMSt) diff.push_back("drVBMSt");
    if (a.drNmAlBlks != m.drNmAlBlks) diff.push_back("drNmAlBlks");
    if (a.drAlBlkSiz != m.drAlBlkSiz) diff.push_back("drAlBlkSiz");
    if (a.drAlBlSt != m.drAlBlSt) diff.push_back("drAlBlSt");
    if (a.drXTFlSize != m.drXTFlSize || !same(a.drXTExtRec, m.drXTExtRec))
        diff.push_back("extents file");
    if (a.drCTFlSize != m.drCTFlSize || !same(a.drCTExtRec, m.drCTExtRec))
        diff.push_back("catalog file");
    for (const auto& d : diff)
        error("alternate MDB at block " + std::to_string(vlen_ - 2) + ": " + d +
              " differs from the MDB");
}

bool Checker::load_bitmap() {
    uint32_t blocks = (uint32_t{mdb_.drNmAlBlks} + 4095) / 4096;
    // Sized in whole blocks, so it can hold bits past drNmAlBlks; the loops stop at drNmAlBlks and
    // leave those bits unread.
    bitmap_.assign(size_t{blocks} * kBlock, 0);
    for (uint32_t i = 0; i < blocks; ++i)
        if (!read_volume(mdb_.drVBMSt + i, bitmap_.data() + size_t{i} * kBlock)) {
            error("bitmap: block " + std::to_string(mdb_.drVBMSt + i) + " cannot be read");
            return false;
        }
    uint32_t clear = 0;
    // A clear bit is a free block, so each one adds 1 to the count.
    for (uint32_t n = 0; n < mdb_.drNmAlBlks; ++n) clear += !bit(n);
    if (clear != mdb_.drFreeBks)
        error("MDB: drFreeBks is " + std::to_string(mdb_.drFreeBks) + " but the bitmap has " +
              std::to_string(clear) + " free blocks");
    // No block has an owner yet. The size equals drNmAlBlks, which is the bound claim tests before
    // it indexes this table.
    owner_.assign(mdb_.drNmAlBlks, -1);
    return true;
}

// Records that owner uses the blocks of e; each fault is one line per extent.
// False when the extent lies outside the allocation blocks.
bool Checker::claim(const Ext& e, const std::string& owner) {
    // The extent must not be empty, or the end of the range would come out one below its start;
    // check_fork filters empty ones out before it calls.
    std::string range = "allocation blocks " + std::to_string(e.start) + "-" +
                        std::to_string(e.start + e.count - 1);
    if (e.start + e.count > mdb_.drNmAlBlks) {
        error(owner + ": extent " + range + " lies beyond drNmAlBlks " +
              std::to_string(mdb_.drNmAlBlks));
        return false;
    }
    // Every extent gets its own index, even within one fork, so two overlapping extents of the
    // same fork clash as well.
    int32_t me = static_cast<int32_t>(owners_.size());
    owners_.push_back(owner);
    uint32_t unmarked = 0;
    // A set, so that sharing fifty blocks with one other extent gives one line instead of fifty.
    std::set<int32_t> others;
    uint32_t first_clash = 0;
    for (uint32_t n = e.start; n < e.start + e.count; ++n) {
        if (!bit(n)) ++unmarked;
        // The first owner keeps the block, so a third claimant is reported against the first one
        // and not the second.
        if (owner_[n] >= 0) {
            if (others.empty()) first_clash = n;
            others.insert(owner_[n]);
        } else {
            owner_[n] = me;
        }
    }
    if (unmarked)
        error(owner + ": " + std::to_string(unmarked) + " of " + range +
              " not marked in the bitmap");
    for (int32_t o : others)
        error("allocation block " + std::to_string(first_clash) + " claimed twice: by " +
              owners_[o] + " and by " + owner);
    return true;
}

// Follows a fork's extents through its first record and the overflow
// records; returns the extents found, in fork order.
std::vector<Ext> Checker::check_fork(const std::string& label, uint32_t id, uint8_t fork,
                                     const ExtRec& first, uint32_t logical, uint32_t physical) {
    std::vector<Ext> out;
    if (logical > physical)
        error(label + ": logical length " + std::to_string(logical) + " exceeds physical length " +
              std::to_string(physical));
    if (physical % mdb_.drAlBlkSiz != 0)
        error(label + ": physical length " + std::to_string(physical) +
              " is not a whole number of allocation blocks");
    uint32_t blocks = physical / mdb_.drAlBlkSiz, sum = 0;
    ExtRec rec = first;
    // Each further round uses up one overflow record, which bounds the loop by their number plus
    // the first record. Take a fork of 10 blocks whose first record holds extents of 4, 3 and 2
    // blocks: sum reaches 9, so the next record is looked up under fork block 9. If its first
    // extent has 1 block, sum is 10 and the fork is complete.
    for (size_t guard = 0; guard <= overflow_.size() + 1; ++guard) {
        for (const Ext& e : rec) {
            // Once the length is covered, the descriptors left in the record must be empty. For an
            // empty fork that goes for the whole first record, and no block is claimed.
            if (sum >= blocks) {
                if (e.count != 0)
                    error(label + ": extent at fork block " + std::to_string(sum) +
                          " lies past the physical length " + std::to_string(physical));
                continue;
            }
            // An empty descriptor before the end stops the fork, because overflow records only
            // continue a record whose three extents are filled.
            if (e.count == 0) {
                error(label + ": empty extent descriptor at fork block " + std::to_string(sum) +
                      " of " + std::to_string(blocks));
                return out;
            }
            // An extent out of range is left out of the result but still counts in sum, so that
            // the overflow lookup keeps the right fork block.
            if (claim(e, label)) out.push_back(e);
            sum += e.count;
            if (sum > blocks)
                error(label + ": extents add up to " + std::to_string(sum) +
                      " blocks, more than the physical length of " + std::to_string(blocks) +
                      " blocks");
        }
        if (sum >= blocks) return out;
        // The key is the fork block at which the record's extents begin. A record can serve one
        // fork only, so one that is already taken counts as missing.
        auto it = overflow_.find({id, fork, sum});
        if (it == overflow_.end() || it->second.used) {
            error(label + ": missing overflow extent record for fork block " + std::to_string(sum) +
                  " (extents cover " + std::to_string(sum) + " of " + std::to_string(blocks) +
                  " blocks)");
            return out;
        }
        it->second.used = true;
        rec = it->second.ext;
    }
    return out;
}

const uint8_t* Tree::node(uint32_t n) const {
    auto it = loaded.find(n);
    if (it != loaded.end()) return it->second.get();
    // Starts as zeros, so that a node that cannot be read at all fails the type or height tests
    // instead of showing stray memory. The buffer is kept even then, so the failure is noted once
    // per node.
    auto buf = std::make_unique<uint8_t[]>(kBlock);
    std::memset(buf.get(), 0, kBlock);
    // Counts the node number down through the runs. With two runs of 8 nodes, node 10 skips the
    // first and becomes block 2 of the second.
    uint64_t k = n;
    for (const auto& [first, count] : runs) {
        if (k >= count) {
            k -= count;
            continue;
        }
        if (!read(first + k, buf.get()))
            unreadable.push_back(name + ": node " + std::to_string(n) + " (volume block " +
                                 std::to_string(first + k) + ") cannot be read");
        break;
    }
    return loaded.emplace(n, std::move(buf)).first->second.get();
}

// Maps the tree file through its extents; nodes are read as they are reached.
void Checker::load_tree(Tree& t, const std::vector<Ext>& extents, uint32_t physical) {
    uint64_t mapped = 0;
    for (const Ext& e : extents) mapped += uint64_t{e.count} * lpa_;
    // Takes the smallest of the stated length, the blocks mapped and the volume's size. A damaged
    // length of 4 GB on a volume of 2880 blocks then gives at most 2880 nodes, and used stays
    // small.
    t.nnodes = static_cast<uint32_t>(std::min({uint64_t{physical} / kBlock, mapped, vlen_}));
    t.used.assign(t.nnodes, 0);
    for (const Ext& e : extents)
        t.runs.emplace_back(mdb_.drAlBlSt + uint64_t{e.start} * lpa_, uint64_t{e.count} * lpa_);
    // The trees are members of this Checker, so the captured pointer lives as long as they do.
    t.read = [this](uint64_t vb, uint8_t* buf) { return read_volume(vb, buf); };
}

bool Checker::check_header(Tree& t, uint16_t keylen) {
    if (t.nnodes == 0) {
        error(t.name + ": the tree file is empty");
        return false;
    }
    const uint8_t* h = t.node(0);
    // The header node has three records at fixed places: offsets 14, 120 and 248, with free space
    // from 504. The offsets are stored from the node's end backward, hence 510, 508, 506 and 504.
    if (h[8] != 1 || be16(h + 10) != 3 || be16(h + 510) != 14 || be16(h + 508) != 120 ||
        be16(h + 506) != 248 || be16(h + 504) != 504) {
        error(t.name + ": malformed header node");
        return false;
    }
    const uint8_t* r = h + 14;
    // Another node size would put every later offset in the wrong place, so the check of this tree
    // ends here. A wrong key length or node count below is only reported.
    if (be16(r + 18) != kBlock) {
        error(t.name + ": bthNodeSize is " + std::to_string(be16(r + 18)));
        return false;
    }
    if (be16(r + 20) != keylen)
        error(t.name + ": bthKeyLen is " + std::to_string(be16(r + 20)) + ", expected " +
              std::to_string(keylen));
    if (be32(r + 22) != t.nnodes)
        error(t.name + ": bthNNodes is " + std::to_string(be32(r + 22)) +
              " but the tree file holds " + std::to_string(t.nnodes) + " nodes");
    // Marking the header lets walk and map_chain catch a pointer back to node 0 as a fault, and
    // makes check_map expect its bit to be set.
    t.used[0] = 1;
    return true;
}

// Follows the map-node chain, marking its nodes; returns the whole node map.
std::vector<uint8_t> Checker::map_chain(Tree& t) {
    const uint8_t* h = t.node(0);
    // The 256 bytes here cover 2048 nodes, and each map node adds 492 bytes for another 3936.
    std::vector<uint8_t> map(h + 248, h + 248 + 256);
    uint32_t prev = 0;
    for (uint32_t n = be32(h); n != 0; n = be32(t.node(n))) {
        std::string where = t.name + ": map node " + std::to_string(n);
        // The range test comes first because it guards the index into used. Each accepted node is
        // marked, so a chain that loops stops at the first node it meets again.
        if (n >= t.nnodes || t.used[n]) {
            error(where + ": map chain leaves the tree or loops");
            break;
        }
        const uint8_t* m = t.node(n);
        if (m[8] != 2 || be16(m + 10) != 1 || be16(m + 510) != 14 || be16(m + 508) != 506) {
            error(where + ": malformed map node");
            break;
        }
        // Other writers leave the back link of map nodes 0.
        if (be32(m + 4) != prev && be32(m + 4) != 0)
            error(where + ": ndBLink is " + std::to_string(be32(m + 4)) + ", expected " +
                  std::to_string(prev));
        t.used[n] = 1;
        map.insert(map.end(), m + 14, m + 14 + 492);
        prev = n;
    }
    return map;
}

// The map must mark exactly the nodes in use, and bthFree count the others.
void Checker::check_map(const Tree& t, const std::vector<uint8_t>& map) {
    if (map.size() * 8 < t.nnodes)
        error(t.name + ": node map covers " + std::to_string(map.size() * 8) + " of " +
              std::to_string(t.nnodes) + " nodes");
    uint32_t in_use = 0, wrong = 0;
    std::string examples;
    // Runs over all the bits the map has, past nnodes too; a bit set for a node beyond the file
    // counts as wrong, since no such node is used.
    for (uint32_t n = 0; n < map.size() * 8; ++n) {
        bool marked = map[n / 8] & (0x80 >> (n % 8));
        bool used = n < t.nnodes && t.used[n];
        in_use += used;
        // Every disagreement is counted, but only the first 8 are spelled out in the message.
        if (marked != used && wrong++ < 8)
            examples +=
                " " + std::to_string(n) + (marked ? " (marked, unused)" : " (used, unmarked)");
    }
    if (wrong)
        error(t.name + ": node map disagrees with the nodes in use at " + std::to_string(wrong) +
              " nodes:" + examples);
    uint32_t bthFree = be32(t.node(0) + 14 + 26);
    if (bthFree != t.nnodes - in_use)
        error(t.name + ": bthFree is " + std::to_string(bthFree) + " but " +
              std::to_string(t.nnodes - in_use) + " nodes are free");
}

// Splits node n into its records; false (with an error) when the offsets are unusable.
bool Checker::node_records(const Tree& t, uint32_t n, std::vector<Record>& out) {
    const uint8_t* d = t.node(n);
    uint16_t nrecs = be16(d + 10);
    std::string where = t.name + ": node " + std::to_string(n);
    if (nrecs == 0) {
        error(where + ": empty node");
        return false;
    }
    // The smallest record takes 12 bytes, an 8-byte extents key with a 4-byte pointer. 36 of them
    // need 432 bytes, the node's head 14 and the 37 offsets 74, which makes 520, more than a node
    // holds. The limit also keeps the offset table inside the block.
    if (nrecs >= 36) {
        error(where + ": ndNRecs " + std::to_string(nrecs) + " is too many records");
        return false;
    }
    std::vector<uint16_t> off(nrecs + 1);
    // There is one offset more than there are records, the last being the start of free space, so
    // that each record's length is the next offset less its own.
    for (int i = 0; i <= nrecs; ++i) off[i] = be16(d + 510 - 2 * i);
    if (off[0] != 14) {
        error(where + ": record offset 0 is " + std::to_string(off[0]) + ", not 14");
        return false;
    }
    for (int i = 0; i < nrecs; ++i)
        if (off[i + 1] <= off[i]) {
            error(where + ": record offsets do not increase at record " + std::to_string(i));
            return false;
        }
    // The offset table fills the end of the node: with 2 records it has 3 entries, and records
    // must end at or before byte 506. With the rising offsets checked above, this keeps every
    // record inside the node.
    if (off[nrecs] > kBlock - 2 * (nrecs + 1)) {
        error(where + ": free-space offset " + std::to_string(off[nrecs]) +
              " overlaps the offset table");
        return false;
    }
    out.clear();
    for (int i = 0; i < nrecs; ++i) out.push_back({d + off[i], size_t(off[i + 1] - off[i]), 0});
    return true;
}

// Validates record i's key and size; returns the key part's size or 0.
size_t Checker::key_part(const Tree& t, uint32_t n, int i, const uint8_t* r, size_t len,
                         bool index) {
    std::string where = t.name + ": node " + std::to_string(n) + " record " + std::to_string(i);
    uint8_t k = r[0];
    // Adds the length byte itself and rounds up to an even size: a length of 7 gives 8, a length
    // of 8 gives 10 with one pad byte, and 37 gives 38.
    size_t kp = (size_t{k} + 2) & ~size_t{1};
    if (t.catalog) {
        // Catalog keys in index nodes have the full length of 37. In leaves the length runs from
        // 6, for an empty name, to 37, for a name of 31 characters.
        if (index ? k != 37 : (k < 6 || k > 37)) {
            error(where + ": catalog key length " + std::to_string(k));
            return 0;
        }
        // kp > len is tested first, so the name length is read only when the key fits its record.
        if (kp > len || r[6] > 31 || size_t{r[6]} + 6 > k) {
            error(where + ": catalog key name length " + std::to_string(r[6]) +
                  " does not fit the key");
            return 0;
        }
    } else {
        if (k != 7 || kp > len) {
            error(where + ": extents key length " + std::to_string(k));
            return 0;
        }
        // An unknown fork type is reported but does not reject the record; it then stays unused in
        // overflow_, as no fork looks it up.
        if (r[1] != 0 && r[1] != 0xFF) error(where + ": fork type " + std::to_string(r[1]));
    }
    size_t data = 0;
    // An index record carries the 4-byte number of its child node after the key.
    if (index)
        data = 4;
    else if (!t.catalog)
        data = 12;
    else if (kp >= len) {
        error(where + ": leaf record without data");
        return 0;
    } else {
        switch (r[kp]) {
            case 1:
                data = 70;
                break;
            case 2:
                data = 102;
                break;
            // A full thread takes 15 + 31 = 46 bytes, while a name of 5 characters needs only 20.
            // When the record is too short to hold the name length at byte 14, the full 46 are
            // required and the size test below fails.
            case 3:
            case 4:
                // Other writers end a thread after the used part of its name.
                data = len - kp > 14 ? std::min<size_t>(46, 15 + r[kp + 14]) : 46;
                break;
            default:
                error(where + ": unknown catalog record type " + std::to_string(r[kp]));
                return 0;
        }
    }
    // Slack after the used part is allowed; what is missing is not.
    if (kp + data > len) {
        error(where + ": record is " + std::to_string(len) + " bytes, its key and data need " +
              std::to_string(kp + data));
        return 0;
    }
    return kp;
}

int Checker::compare_keys(const Tree& t, const uint8_t* a, const uint8_t* b) const {
    // Catalog keys sort by parent id first, so the entries of a directory lie together, with its
    // thread in front because the thread's name is empty.
    if (t.catalog) {
        uint32_t pa = be32(a + 2), pb = be32(b + 2);
        if (pa != pb) return pa < pb ? -1 : 1;
        return compare_names(std::string(reinterpret_cast<const char*>(a + 7), a[6]),
                             std::string(reinterpret_cast<const char*>(b + 7), b[6]));
    }
    // Extents keys sort by file id, then fork type, then start block, though the fork type comes
    // first in the key's bytes. A file's data fork (0x00) therefore precedes its resource fork
    // (0xFF).
    auto key = [](const uint8_t* p) { return std::tuple(be32(p + 2), p[1], be16(p + 6)); };
    return key(a) < key(b) ? -1 : key(b) < key(a) ? 1 : 0;
}

// An index key is a copy of its child's first key (the pad bytes aside).
bool Checker::same_key(const Tree& t, const uint8_t* a, const uint8_t* b) const {
    // Compares the parent id and name length in bytes 2 to 6, then the name. The key length is
    // skipped, as it is 37 in the index but may be shorter in a leaf.
    if (t.catalog) return memcmp(a + 2, b + 2, 5) == 0 && memcmp(a + 7, b + 7, a[6]) == 0;
    return memcmp(a + 1, b + 1, 7) == 0;
}

// Descends from node n, expected at this height; heights fall by one per
// level, so the recursion is bounded by bthDepth.
void Checker::walk(Tree& t, uint32_t n, unsigned height, const Record* parent) {
    std::string where = t.name + ": node " + std::to_string(n);
    if (n == 0 || n >= t.nnodes) {
        error(t.name + ": pointer to node " + std::to_string(n) + " outside the tree");
        return;
    }
    // Catches loops, a child shared by two parents, and pointers into the map chain, whose nodes
    // check_tree marks before the descent.
    if (t.used[n]) {
        error(where + " is reached twice");
        return;
    }
    t.used[n] = 1;
    const uint8_t* d = t.node(n);
    uint8_t type = d[8], h = d[9];
    bool leaf = height == 1;
    // This and the returns below leave out everything under a faulty node. Its subtree then looks
    // unused, so the record count and the node map can bring further lines for the same damage.
    if (type != (leaf ? 0xFF : 0x00)) {
        error(where + ": ndType " + std::to_string(type) + ", expected " +
              (leaf ? "a leaf" : "an index node"));
        return;
    }
    if (h != height) {
        error(where + ": ndNHeight " + std::to_string(h) + ", expected " + std::to_string(height));
        return;
    }
    std::vector<Record> recs;
    if (!node_records(t, n, recs)) return;
    for (size_t i = 0; i < recs.size(); ++i) {
        recs[i].kp = key_part(t, n, static_cast<int>(i), recs[i].p, recs[i].len, !leaf);
        if (recs[i].kp == 0) return;
        // Equal keys count as out of order too, which is how a duplicate name in a directory
        // shows.
        if (i > 0 && compare_keys(t, recs[i - 1].p, recs[i].p) >= 0)
            error(where + ": keys out of order at record " + std::to_string(i));
    }
    // The root has no parent record, so there is no index key to compare with it.
    if (parent && !same_key(t, parent->p, recs[0].p))
        error(where + ": index key in its parent differs from the node's first key");
    t.levels[height].push_back(n);
    if (leaf) {
        // Children are visited from left to right, so the last record gathered belongs to the leaf
        // just before this one.
        if (!t.records.empty() && compare_keys(t, t.records.back().p, recs[0].p) >= 0)
            error(where + ": first key is not above the last key of the previous leaf");
        t.leaves.push_back(n);
        t.records.insert(t.records.end(), recs.begin(), recs.end());
        return;
    }
    // Depth first, in key order: the gathered records are the whole leaf level in sequence. r
    // stays valid in the call because recs belongs to this frame.
    for (const Record& r : recs) walk(t, be32(r.p + r.kp), height - 1, &r);
}

// Nodes of each level are linked in key order, first and last ends at 0.
void Checker::check_links(const Tree& t) {
    // Index 0 of levels is unused, as leaves have height 1. For an empty or refused tree, levels
    // is empty and nothing is compared.
    for (size_t h = 1; h < t.levels.size(); ++h) {
        const auto& level = t.levels[h];
        for (size_t i = 0; i < level.size(); ++i) {
            // For a level of nodes 5, 9 and 12, node 9 must point back to 5 and on to 12, while
            // node 5 has back link 0 and node 12 forward link 0.
            uint32_t want_b = i ? level[i - 1] : 0,
                     want_f = i + 1 < level.size() ? level[i + 1] : 0;
            const uint8_t* d = t.node(level[i]);
            std::string where = t.name + ": node " + std::to_string(level[i]);
            if (be32(d) != want_f)
                error(where + ": ndFLink is " + std::to_string(be32(d)) + ", expected " +
                      std::to_string(want_f));
            if (be32(d + 4) != want_b)
                error(where + ": ndBLink is " + std::to_string(be32(d + 4)) + ", expected " +
                      std::to_string(want_b));
        }
    }
}

void Checker::check_leaf_chain(const Tree& t) {
    const uint8_t* r = t.node(0) + 14;
    uint32_t fnode = be32(r + 10), lnode = be32(r + 14);
    uint32_t want_f = t.leaves.empty() ? 0 : t.leaves.front(),
             want_l = t.leaves.empty() ? 0 : t.leaves.back();
    if (fnode != want_f)
        error(t.name + ": bthFNode is " + std::to_string(fnode) + ", expected " +
              std::to_string(want_f));
    if (lnode != want_l)
        error(t.name + ": bthLNode is " + std::to_string(lnode) + ", expected " +
              std::to_string(want_l));
    size_t i = 0;
    // Follows the forward links from bthFNode and matches them with the leaves found by walk. A
    // chain longer than the leaf list is reported at its first extra node, so a loop cannot run
    // on; a node number past nnodes ends it before a read.
    for (uint32_t n = fnode; n != 0 && n < t.nnodes && i <= t.leaves.size();
         n = be32(t.node(n)), ++i)
        if (i >= t.leaves.size() || t.leaves[i] != n) {
            error(t.name + ": leaf chain from bthFNode reaches node " + std::to_string(n) +
                  " at position " + std::to_string(i) +
                  ", which is not the next leaf in key order");
            return;
        }
    // Reached with a smaller i when the chain ends early or leaves the tree.
    if (i != t.leaves.size())
        error(t.name + ": leaf chain from bthFNode holds " + std::to_string(i) + " of " +
              std::to_string(t.leaves.size()) + " leaves");
}

void Checker::check_tree(Tree& t, uint16_t keylen) {
    // Without a usable header, neither the root nor the node map can be found, so the rest of the
    // tree is skipped.
    if (!check_header(t, keylen)) return;
    const uint8_t* r = t.node(0) + 14;
    uint16_t depth = be16(r);
    uint32_t root = be32(r + 2), nrecs = be32(r + 6);
    // Map nodes are marked first, so that a tree pointer into the map chain shows.
    std::vector<uint8_t> map = map_chain(t);
    if (root == 0) {
        if (depth != 0)
            error(t.name + ": bthDepth is " + std::to_string(depth) + " in an empty tree");
    } else if (depth == 0 || depth > kMaxDepth) {
        error(t.name + ": bthDepth " + std::to_string(depth) + " with bthRoot " +
              std::to_string(root));
    } else {
        // One slot more than the depth, so that a node's height is its index.
        t.levels.assign(depth + 1, {});
        walk(t, root, depth, nullptr);
    }
    if (t.records.size() != nrecs)
        error(t.name + ": bthNRecs is " + std::to_string(nrecs) + " but the leaves hold " +
              std::to_string(t.records.size()) + " records");
    check_links(t);
    check_leaf_chain(t);
    // Comes last because it needs the used marks of the header, the map chain and the descent
    // together.
    check_map(t, map);
}

void Checker::collect_overflow(const Tree& t) {
    for (const Record& r : t.records) {
        OverflowKey key{be32(r.p + 2), r.p[1], be16(r.p + 6)};
        overflow_[key].ext = read_extrec(r.p + r.kp);
        // Ids in overflow records count as well, so drNxtCNID is measured against them even when
        // no catalog entry has that id.
        max_id_ = std::max(max_id_, std::get<0>(key));
    }
}

// data points into a node of the catalog tree and holds only while that tree lives. For a thread,
// parent is the id of the directory or file it belongs to, and id stays 0.
struct CatEntry {
    uint32_t parent;
    std::string name;
    int type;
    uint32_t id;
    const uint8_t* data;
};

void Checker::check_catalog(const Tree& t) {
    std::map<uint32_t, CatEntry> dirs, files, threads;
    std::map<uint32_t, uint32_t> children;
    uint32_t root_entries = 0, root_files = 0, root_dirs = 0;
    for (const Record& r : t.records) {
        CatEntry e{be32(r.p + 2), std::string(reinterpret_cast<const char*>(r.p + 7), r.p[6]),
                   r.p[r.kp], 0, r.p + r.kp};
        std::string label =
            "catalog: " +
            (e.type <= 2 ? "entry " + in_quotes(e.name) + " in directory " : "thread of ") +
            std::to_string(e.parent);
        if (e.type == 3 || e.type == 4) {
            if (!e.name.empty()) error(label + ": thread key has a name");
            // The parent id in a thread's key is the id of its own object, so the map finds the
            // thread of a directory or file directly by that id.
            threads[e.parent] = e;
            continue;
        }
        if (e.name.empty()) error(label + ": empty name");
        if (e.name.find(':') != std::string::npos) error(label + ": name contains a colon");
        e.id = be32(e.data + (e.type == 1 ? 6 : 20));
        // The root directory's parent, id 1, is no directory on the volume. Counting it apart
        // keeps children from naming a parent that would be reported as not existing.
        if (e.parent == 1)
            ++root_entries;
        else
            ++children[e.parent];
        if (e.parent == 2) ++(e.type == 1 ? root_dirs : root_files);
        // Directories and files draw on the same ids, so both maps are searched. Ids below 16 are
        // refused, except 2 for the root directory in parent 1.
        if (dirs.count(e.id) || files.count(e.id))
            error(label + ": catalog node id " + std::to_string(e.id) + " used twice");
        else if (e.id < 16 && !(e.type == 1 && e.id == 2 && e.parent == 1))
            error(label + ": reserved catalog node id " + std::to_string(e.id));
        (e.type == 1 ? dirs : files)[e.id] = e;
        max_id_ = std::max(max_id_, e.id);
    }
    auto root = dirs.find(2);
    if (root_entries != 1 || root == dirs.end() || root->second.parent != 1) {
        error("catalog: no single root directory (id 2 in parent 1)");
    } else if (root->second.name != mdb_.drVN) {
        error("catalog: root directory name " + in_quotes(root->second.name) +
              " differs from drVN " + in_quotes(mdb_.drVN));
    }
    for (const auto& [id, d] : dirs) {
        std::string label =
            "catalog: directory " + in_quotes(d.name) + " (id " + std::to_string(id) + ")";
        uint16_t valence = be16(d.data + 4);
        // The lookup adds a 0 for an empty directory. That does no harm to the loop over children
        // below, since the id is one of dirs.
        if (valence != children[id])
            error(label + ": valence " + std::to_string(valence) + ", but it holds " +
                  std::to_string(children[id]) + " entries");
        auto th = threads.find(id);
        if (th == threads.end()) {
            error(label + ": no thread record");
        } else {
            const uint8_t* td = th->second.data;
            // The name length is cut to 31, which matches the most that key_part requires the
            // record to hold.
            std::string tname(reinterpret_cast<const char*>(td + 15),
                              std::min<uint8_t>(td[14], 31));
            if (th->second.type != 3 || be32(td + 10) != d.parent || tname != d.name)
                error(label + ": thread record does not point back to parent " +
                      std::to_string(d.parent) + " and name " + in_quotes(d.name));
        }
        // Climbs from parent to parent until id 1. A cycle would not get there, so the steps are
        // limited by the number of directories, and p then still differs from 1.
        uint32_t p = d.parent;
        for (size_t steps = 0; p != 1 && steps <= dirs.size(); ++steps) {
            auto up = dirs.find(p);
            if (up == dirs.end()) break;
            p = up->second.parent;
        }
        if (p != 1) error(label + ": not reachable from the root directory");
    }
    for (const auto& [parent, n] : children)
        if (!dirs.count(parent))
            error("catalog: " + std::to_string(n) + " entries in directory " +
                  std::to_string(parent) + ", which does not exist");
    for (const auto& [id, th] : threads) {
        // A file without a thread is not reported, unlike a directory; but a file thread that
        // exists must have its file and match it.
        bool file_thread = th.type == 4;
        if (file_thread ? !files.count(id) : !dirs.count(id)) {
            error("catalog: thread record for id " + std::to_string(id) + " without its " +
                  (file_thread ? "file" : "directory"));
            continue;
        }
        if (file_thread) {
            // The test above has shown that the id is there, so this lookup does not add an entry.
            const CatEntry& f = files[id];
            std::string tname(reinterpret_cast<const char*>(th.data + 15),
                              std::min<uint8_t>(th.data[14], 31));
            if (be32(th.data + 10) != f.parent || tname != f.name)
                error("catalog: file thread of id " + std::to_string(id) +
                      " does not point back to its file");
        }
    }
    for (const auto& [id, f] : files) {
        std::string label = "file " + in_quotes(f.name) + " (id " + std::to_string(id) + ")";
        const uint8_t* d = f.data;
        // The fork codes 0x00 and 0xFF are those of the extents keys, so that check_fork finds the
        // overflow records of the right fork. Both calls are made for their claims and errors; the
        // extents returned are not needed.
        check_fork(label + " data fork", id, 0x00, read_extrec(d + 74), be32(d + 26), be32(d + 30));
        check_fork(label + " resource fork", id, 0xFF, read_extrec(d + 86), be32(d + 36),
                   be32(d + 40));
    }
    const Mdb& m = mdb_;
    auto count = [&](const char* field, uint64_t have, uint64_t want) {
        if (have != want)
            error(std::string("MDB: ") + field + " is " + std::to_string(have) +
                  ", the catalog has " + std::to_string(want));
    };
    count("drFilCnt", m.drFilCnt, files.size());
    // dirs includes the root directory, which drDirCnt leaves out. The test for an empty map keeps
    // the subtraction from wrapping.
    count("drDirCnt", m.drDirCnt, dirs.empty() ? 0 : dirs.size() - 1);
    count("drNmFls", m.drNmFls, root_files);
    count("drNmRtDirs", m.drNmRtDirs, root_dirs);
    // With 20 as the highest id in use, 21 is the lowest value that passes; on a volume without
    // files or overflow records it must still be at least 16.
    if (m.drNxtCNID <= max_id_ || m.drNxtCNID < 16)
        error("MDB: drNxtCNID " + std::to_string(m.drNxtCNID) +
              " is not above every id in use (highest " + std::to_string(max_id_) + ")");
}

// Joins neighbouring blocks that are marked in the bitmap but claimed by no fork: blocks 5, 6 and
// 7 give the one line "5-7". All forks must have been followed before, or their blocks would show
// up here. The lines go to leaks and not to errors.
void Checker::report_leaks() {
    uint32_t n = 0, total = mdb_.drNmAlBlks;
    while (n < total) {
        if (!bit(n) || owner_[n] >= 0) {
            ++n;
            continue;
        }
        uint32_t s = n;
        while (n < total && bit(n) && owner_[n] < 0) ++n;
        rep_.leaks.push_back("allocation blocks " + std::to_string(s) + "-" +
                             std::to_string(n - 1) + " marked in use but owned by nothing");
    }
}

void Checker::run() {
    // Each of these needs what the one before it set: the medium, then the volume's place in it,
    // then its geometry.
    if (!open_medium() || !find_partition() || !check_mdb()) return;
    check_alternate_mdb();
    if (!load_bitmap()) return;
    extents_.name = "extents tree";
    catalog_.name = "catalog tree";
    catalog_.catalog = true;
    // The extents file has no overflow records of its own: its first record holds it all.
    auto xt =
        check_fork("extents file", 3, 0x00, mdb_.drXTExtRec, mdb_.drXTFlSize, mdb_.drXTFlSize);
    load_tree(extents_, xt, mdb_.drXTFlSize);
    check_tree(extents_, 7);
    // Must come before the catalog file is followed, since that file and all the forks in the
    // catalog may continue in these records.
    collect_overflow(extents_);
    auto ct =
        check_fork("catalog file", 4, 0x00, mdb_.drCTExtRec, mdb_.drCTFlSize, mdb_.drCTFlSize);
    load_tree(catalog_, ct, mdb_.drCTFlSize);
    check_tree(catalog_, 37);
    check_catalog(catalog_);
    // Tree::node cannot report by itself and only keeps messages, so they are passed on once both
    // trees have been used.
    for (const Tree* t : {&extents_, &catalog_})
        for (const std::string& m : t->unreadable) error(m);
    // Only now has every fork had its chance to take its records.
    for (const auto& [key, o] : overflow_)
        if (!o.used)
            error("extents tree: overflow record (file " + std::to_string(std::get<0>(key)) +
                  ", fork " + std::to_string(std::get<1>(key)) + ", block " +
                  std::to_string(std::get<2>(key)) + ") belongs to no fork");
    report_leaks();
    // Added directly, because error() would only count this line when the list is full.
    if (dropped_) rep_.errors.push_back("... and " + std::to_string(dropped_) + " more errors");
}

}  // namespace

CheckReport check_volume(const std::string& image, int partition) {
    CheckReport report;
    Checker(image, partition, report).run();
    return report;
}

std::string format_report(const CheckReport& report) {
    std::ostringstream out;
    for (const auto& e : report.errors) out << "error: " << e << "\n";
    for (const auto& l : report.leaks) out << "leak: " << l << "\n";
    return out.str();
}

::testing::AssertionResult volume_consistent(const std::string& image, int partition) {
    CheckReport report = check_volume(image, partition);
    if (!report.consistent())
        return ::testing::AssertionFailure()
               << "volume " << image << " (partition " << partition << ") is inconsistent:\n"
               << format_report(report);
    // The second checker runs only when this one finds the volume consistent, and its answer is
    // then the result.
    return apple_fsck_clean(image, partition);
}

}  // namespace qtest

}  // namespace quivane
