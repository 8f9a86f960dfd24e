// Fixed numbers of the HFS format that more than one part of the library,
// and the conversions, rely on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quivane {

// Bytes of a logical block: the unit in which the medium, the partition
// map, the volume (its MDB, bitmap and allocation blocks) and the image
// formats are addressed.
constexpr int BLOCK_SIZE = 512;

constexpr uint32_t MDB_BLOCK = 2;  // volume block of the Master Directory Block

// Signatures: the first word of the structure each names.
constexpr uint16_t MDB_SIGNATURE = 0x4244;       // "BD", drSigWord of an HFS volume
constexpr uint16_t HFS_PLUS_SIGNATURE = 0x482B;  // "H+", an HFS Plus volume header
constexpr uint16_t HFSX_SIGNATURE = 0x4858;      // "HX", an HFSX volume header
constexpr uint16_t MFS_SIGNATURE = 0xD2D7;       // drSigWord of an MFS volume
constexpr uint16_t DDR_SIGNATURE = 0x4552;       // "ER", sbSig of a driver descriptor
constexpr uint16_t BOOT_SIGNATURE = 0x4C4B;      // "LK", bbID of boot blocks
constexpr uint16_t PM_SIGNATURE = 0x504D;        // "PM", pmSig of a partition map entry
constexpr uint16_t OLD_PM_SIGNATURE = 0x5453;    // "TS", pdSig of the older partition map

// Mdb::drAtrb
enum : uint16_t {
    ATRB_LOCKED = 0x0080,     // set in memory while mounted read-only
    ATRB_UNMOUNTED = 0x0100,  // the volume was unmounted cleanly
};

// Catalog node ids.
constexpr uint32_t ROOT_PARENT_ID = 1;  // the parent of the root directory
constexpr uint32_t ROOT_ID = 2;         // the root directory
constexpr uint32_t FIRST_USER_ID = 16;  // ids below are the volume's own

constexpr size_t HFS_NAME_MAX = 31;     // bytes of a file or directory name
constexpr size_t MAX_VOLUME_NAME = 27;  // bytes of a volume name

// Entries a directory holds at most: its valence (dirVal), and the root's
// drNmFls and drNmRtDirs, are 16-bit counts. Apple's checker takes a
// directory of 65535 entries and finds the count of one more wrapped.
constexpr uint32_t DIRECTORY_ENTRIES_MAX = 65535;

// Fork types, as extent keys carry them.
constexpr int FORK_DATA = 0x00;
constexpr int FORK_RESOURCE = 0xFF;

// Fork lengths are signed 32-bit numbers on HFS: a fork holds at most this
// many bytes, for the writer, the checkers and the formats that carry it.
constexpr uint32_t FORK_MAX_LENGTH = 0x7FFFFFFF;
constexpr const char* FORK_TOO_LARGE = "file too large for HFS (a fork holds less than 2 GiB)";

// fdFlags: the Finder does not show the entry.
constexpr uint16_t FINDER_INVISIBLE = 0x4000;

}  // namespace quivane
