// MFS file directory entries. The directory fills drBlLen blocks from
// drDirSt; entries do not cross a block. An entry whose flFlags lacks bit 7
// is a deleted file's, passed over, or, without a name, the unused rest of
// its block. Each entry is 51 bytes and its name, padded to an even length:
//   offset size field
//   0      1    flFlags   bit 7: the entry is used, bit 0: the file is locked
//   1      1    flTyp     version number, 0
//   2      16   flUsrWds  the Finder's information (FInfo):
//                           0 fdType 4, 4 fdCreator 4, 8 fdFlags 2,
//                           10 fdLocation 4 (v, h), 14 fdFldr 2
//   18     4    flFlNum   file number
//   22     2    flStBlk   first allocation block of the data fork, 0: none
//   24     4    flLgLen   data fork's logical length
//   28     4    flPyLen   data fork's physical length
//   32     2    flRStBlk  first allocation block of the resource fork
//   34     4    flRLgLen  resource fork's logical length
//   38     4    flRPyLen  resource fork's physical length
//   42     4    flCrDat   creation date
//   46     4    flMdDat   modification date
//   50     1+n  flNam     the name, a length byte and n characters
#include "mfs/directory.h"

#include <algorithm>
#include <cstring>

#include "util/codec.h"

namespace quivane {

namespace {

constexpr size_t ENTRY_FIXED = 51;
constexpr size_t FOLDER_AT = 14;  // fdFldr within flUsrWds

MfsFile decode_entry(const unsigned char* e) {
    MfsFile f;
    const unsigned char* p = e;
    fetch_byte(&p, &f.flFlags);
    fetch_byte(&p, &f.flTyp);
    std::memcpy(f.flUsrWds.data(), p, MFS_FINFO_SIZE);
    p += MFS_FINFO_SIZE;
    fetch_long(&p, &f.flFlNum);
    fetch_word(&p, &f.flStBlk);
    fetch_long(&p, &f.flLgLen);
    fetch_long(&p, &f.flPyLen);
    fetch_word(&p, &f.flRStBlk);
    fetch_long(&p, &f.flRLgLen);
    fetch_long(&p, &f.flRPyLen);
    fetch_long(&p, &f.flCrDat);
    fetch_long(&p, &f.flMdDat);
    f.flNam.assign(reinterpret_cast<const char*>(e + ENTRY_FIXED), e[ENTRY_FIXED - 1]);
    return f;
}

}  // namespace

int16_t MfsFile::folder() const {
    return get_word(flUsrWds.data() + FOLDER_AT);
}

Result<std::vector<MfsFile>> mfs_decode_directory(const MfsMdb& mdb,
                                                  const std::vector<unsigned char>& bytes) {
    std::vector<MfsFile> files;
    for (size_t block = 0; block < mdb.drBlLen; ++block) {
        const unsigned char* b = bytes.data() + block * MFS_BLOCK;
        for (size_t at = 0; at + ENTRY_FIXED <= MFS_BLOCK;) {
            size_t name = b[at + ENTRY_FIXED - 1];
            size_t size = (ENTRY_FIXED + name + 1) & ~size_t{1};
            bool used = b[at] & MFS_ENTRY_USED;
            // A deleted entry keeps its place and its name; the unused
            // space that ends a block has neither.
            if (!used && (name == 0 || at + size > MFS_BLOCK)) break;
            if (at + size > MFS_BLOCK || name == 0)
                return Status::damage(
                    "damaged MFS volume: a directory entry runs out of its block");
            if (used) files.push_back(decode_entry(b + at));
            at += size;
        }
    }
    std::vector<uint32_t> numbers;
    for (const MfsFile& f : files) numbers.push_back(f.flFlNum);
    std::sort(numbers.begin(), numbers.end());
    if (std::adjacent_find(numbers.begin(), numbers.end()) != numbers.end())
        return Status::damage("damaged MFS volume: two files have one file number");
    return files;
}

}  // namespace quivane
