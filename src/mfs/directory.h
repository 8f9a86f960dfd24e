// The file directory of an MFS volume: one flat list of files.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "mfs/mdb.h"
#include "util/result.h"

namespace quivane {

constexpr uint8_t MFS_ENTRY_USED = 0x80;    // flFlags
constexpr uint8_t MFS_ENTRY_LOCKED = 0x01;  // flFlags: the file is locked
constexpr size_t MFS_FINFO_SIZE = 16;       // flUsrWds: the file's FInfo

struct MfsFile {
    uint8_t flFlags = 0;
    uint8_t flTyp = 0;
    std::array<unsigned char, MFS_FINFO_SIZE> flUsrWds{};
    uint32_t flFlNum = 0;
    uint16_t flStBlk = 0;
    uint32_t flLgLen = 0;
    uint32_t flPyLen = 0;
    uint16_t flRStBlk = 0;
    uint32_t flRLgLen = 0;
    uint32_t flRPyLen = 0;
    uint32_t flCrDat = 0;
    uint32_t flMdDat = 0;
    std::string flNam;  // 1 to 255 characters

    // The Finder's folder number of the file (fdFldr, in flUsrWds): 0 the
    // volume's window, -2 the desktop, -3 the trash, above 0 a folder.
    int16_t folder() const;
};

// The files of the directory, whose drBlLen blocks are bytes, in the order
// it keeps them: them, or damage (an entry that runs out of its block, a
// file number used twice).
Result<std::vector<MfsFile>> mfs_decode_directory(const MfsMdb& mdb,
                                                  const std::vector<unsigned char>& bytes);

}  // namespace quivane
