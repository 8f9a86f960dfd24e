// HFS Plus and HFSX on-disk records as decoded values, and their fixed
// numbers. Each layout is written down in the file that decodes it: the
// volume header and fork data in volume_header.cpp, the catalog's keys and
// records in catalog_records.cpp, the extents and attributes keys in
// plus_fork.cpp and plus_attributes.cpp, the journal in plus_journal.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace quivane {

constexpr uint16_t HFS_PLUS_SIGWORD = 0x482B;  // "H+"
constexpr uint16_t HFSX_SIGWORD = 0x4858;      // "HX"
// The volume header is 512 bytes at byte 1024 of the volume; its alternate
// at 1024 bytes before the volume's end.
constexpr uint64_t VOLUME_HEADER_OFFSET = 1024;
constexpr unsigned VOLUME_HEADER_SIZE = 512;

// Volume header attributes.
enum : uint32_t {
    kHFSVolumeHardwareLockMask = 1u << 7,
    kHFSVolumeUnmountedMask = 1u << 8,
    kHFSVolumeJournaledMask = 1u << 13,
    kHFSVolumeSoftwareLockMask = 1u << 15,
};

// Reserved catalog node ids.
enum : uint32_t {
    kHFSRootParentID = 1,
    kHFSRootFolderID = 2,
    kHFSExtentsFileID = 3,
    kHFSCatalogFileID = 4,
    kHFSBadBlockFileID = 5,
    kHFSAllocationFileID = 6,
    kHFSStartupFileID = 7,
    kHFSAttributesFileID = 8,
    kHFSFirstUserCatalogNodeID = 16,
};

// Catalog record types.
enum : int16_t {
    kHFSPlusFolderRecord = 0x0001,
    kHFSPlusFileRecord = 0x0002,
    kHFSPlusFolderThreadRecord = 0x0003,
    kHFSPlusFileThreadRecord = 0x0004,
};

// Catalog record flags.
enum : uint16_t {
    kHFSFileLockedMask = 0x0001,
    kHFSHasAttributesMask = 0x0004,
};

// The catalog header's keyCompareType: case-folding or binary name order.
constexpr uint8_t kHFSCaseFolding = 0xCF;
constexpr uint8_t kHFSBinaryCompare = 0xBC;

// Fork types of the extents and attributes keys.
constexpr uint8_t PLUS_DATA_FORK = 0x00;
constexpr uint8_t PLUS_RESOURCE_FORK = 0xFF;

// Longest name: 255 UTF-16 code units.
constexpr unsigned PLUS_NAME_MAX = 255;

struct HFSPlusExtentDescriptor {
    uint32_t startBlock = 0;
    uint32_t blockCount = 0;
};
using HFSPlusExtentRecord = std::array<HFSPlusExtentDescriptor, 8>;

struct HFSPlusForkData {
    uint64_t logicalSize = 0;
    uint32_t clumpSize = 0;
    uint32_t totalBlocks = 0;
    HFSPlusExtentRecord extents{};
};

struct HFSPlusVolumeHeader {
    uint16_t signature = 0;
    uint16_t version = 0;
    uint32_t attributes = 0;
    uint32_t lastMountedVersion = 0;
    uint32_t journalInfoBlock = 0;
    uint32_t createDate = 0;  // local time, unlike every other date
    uint32_t modifyDate = 0;
    uint32_t backupDate = 0;
    uint32_t checkedDate = 0;
    uint32_t fileCount = 0;
    uint32_t folderCount = 0;
    uint32_t blockSize = 0;
    uint32_t totalBlocks = 0;
    uint32_t freeBlocks = 0;
    uint32_t nextAllocation = 0;
    uint32_t rsrcClumpSize = 0;
    uint32_t dataClumpSize = 0;
    uint32_t nextCatalogID = 0;
    uint32_t writeCount = 0;
    uint64_t encodingsBitmap = 0;
    std::array<uint32_t, 8> finderInfo{};
    HFSPlusForkData allocationFile;
    HFSPlusForkData extentsFile;
    HFSPlusForkData catalogFile;
    HFSPlusForkData attributesFile;
    HFSPlusForkData startupFile;
};

// The BSD owner, group and mode of a catalog record; `special` is an
// indirect node's link count, a hard link's iNodeNum, a device's number.
struct HFSPlusBSDInfo {
    uint32_t ownerID = 0;
    uint32_t groupID = 0;
    uint8_t adminFlags = 0;
    uint8_t ownerFlags = 0;
    uint16_t fileMode = 0;
    uint32_t special = 0;
};

// A folder or file record of the catalog, whichever recordType says; the
// folder has no forks.
struct PlusCatalogRecord {
    int16_t recordType = 0;
    uint16_t flags = 0;
    uint32_t valence = 0;  // folders
    uint32_t id = 0;       // folderID or fileID
    uint32_t createDate = 0;
    uint32_t contentModDate = 0;
    uint32_t attributeModDate = 0;
    uint32_t accessDate = 0;
    uint32_t backupDate = 0;
    HFSPlusBSDInfo permissions;
    // userInfo then finderInfo: FInfo and FXInfo (files), DInfo and DXInfo
    // (folders), as HFS keeps them.
    std::array<uint8_t, 32> finder{};
    uint32_t textEncoding = 0;
    HFSPlusForkData dataFork;  // files
    HFSPlusForkData resourceFork;

    bool is_folder() const { return recordType == kHFSPlusFolderRecord; }
};

// A name as the catalog keeps it: UTF-16 code units, host order here.
using PlusName = std::u16string;

}  // namespace quivane
