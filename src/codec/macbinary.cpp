// MacBinary II header. All numbers big-endian. The data fork follows at
// offset 128, padded with zero bytes to a multiple of 128; the resource fork
// follows the same way.
//
//   Offset  Size  Field
//        0     1  old version number, 0
//        1     1  file name length
//        2    63  file name
//       65     4  file type
//       69     4  file creator
//       73     1  Finder flags, high byte
//       74     1  zero
//       75     2  vertical position in the window
//       77     2  horizontal position in the window
//       79     2  window or folder id
//       81     1  protected flag
//       82     1  zero
//       83     4  data fork length
//       87     4  resource fork length
//       91     4  creation date, seconds since 1 January 1904
//       95     4  modification date, seconds since 1 January 1904
//       99     2  Get Info comment length
//      101     1  Finder flags, low byte
//      102    14  unused, zero
//      116     4  total unpacked length
//      120     2  secondary header length
//      122     1  MacBinary version of the writer (129)
//      123     1  minimum MacBinary version needed to read (129)
//      124     2  CRC-16/XMODEM of bytes 0-123
//      126     2  reserved, zero
//
// Bytes 75-82, 99-100, 102-121 and 126-127 are neither checked nor used: a
// secondary header and a Get Info comment are not read.
#include "codec/macbinary.h"

#include <cstring>

#include "codec/crc.h"
#include "util/codec.h"

namespace quivane {

namespace {

enum : int {
    OLD_VERSION = 0,
    NAME_LENGTH = 1,
    NAME = 2,
    NAME_MAX = 63,
    TYPE = 65,
    CREATOR = 69,
    FLAGS_HIGH = 73,
    ZERO_1 = 74,
    DATA_LENGTH = 83,
    RSRC_LENGTH = 87,
    CREATE_DATE = 91,
    MODIFY_DATE = 95,
    FLAGS_LOW = 101,
    WRITER_VERSION = 122,
    READER_VERSION = 123,
    HEADER_CRC = 124,
    CRC_COVERS = 124,
};

uint32_t field_long(const unsigned char* block, int offset) {
    return static_cast<uint32_t>(get_long(block + offset));
}

}  // namespace

Result<MacBinaryHeader> macbinary_decode(const unsigned char* block) {
    auto bad = [](const char* message) { return Status::failure(message, 0); };
    if (block[OLD_VERSION] != 0 || block[ZERO_1] != 0) return bad("invalid MacBinary file header");
    uint16_t stored = static_cast<uint16_t>(get_word(block + HEADER_CRC));
    if (crc_macbinary(block, CRC_COVERS, 0) != stored)
        return bad("unknown, unsupported, or corrupt MacBinary file");
    if (block[READER_VERSION] > MACBINARY_VERSION) return bad("unsupported MacBinary file version");
    int n = block[NAME_LENGTH];
    // A name of 63 fills its field: the byte after it is the file type. A
    // zero inside the name would cut it short, to nothing at worst.
    if (n < 1 || n > NAME_MAX || (n < NAME_MAX && block[NAME + n] != 0) ||
        memchr(block + NAME, 0, n))
        return bad("invalid MacBinary file header (bad file name)");
    uint32_t dsize = field_long(block, DATA_LENGTH);
    uint32_t rsize = field_long(block, RSRC_LENGTH);
    if (dsize > 0x7FFFFFFF || rsize > 0x7FFFFFFF)
        return bad("invalid MacBinary file header (bad file length)");

    MacBinaryHeader header{};
    memcpy(header.name, block + NAME, static_cast<size_t>(n));
    header.name[n] = 0;
    memcpy(header.type, block + TYPE, 4);
    memcpy(header.creator, block + CREATOR, 4);
    header.fdflags = static_cast<uint16_t>((block[FLAGS_HIGH] << 8) | block[FLAGS_LOW]);
    header.dsize = dsize;
    header.rsize = rsize;
    header.crdate = field_long(block, CREATE_DATE);
    header.mddate = field_long(block, MODIFY_DATE);
    return header;
}

void macbinary_encode(const MacBinaryHeader* header, unsigned char* block) {
    memset(block, 0, MACBINARY_HEADER_SIZE);
    size_t n = strnlen(header->name, NAME_MAX);
    block[NAME_LENGTH] = static_cast<unsigned char>(n);
    memcpy(block + NAME, header->name, n);
    memcpy(block + TYPE, header->type, 4);
    memcpy(block + CREATOR, header->creator, 4);
    block[FLAGS_HIGH] = static_cast<unsigned char>(header->fdflags >> 8);
    put_long(block + DATA_LENGTH, header->dsize);
    put_long(block + RSRC_LENGTH, header->rsize);
    put_long(block + CREATE_DATE, header->crdate);
    put_long(block + MODIFY_DATE, header->mddate);
    block[FLAGS_LOW] = static_cast<unsigned char>(header->fdflags & 0xFF);
    block[WRITER_VERSION] = MACBINARY_VERSION;
    block[READER_VERSION] = MACBINARY_VERSION;
    put_word(block + HEADER_CRC, crc_macbinary(block, CRC_COVERS, 0));
}

}  // namespace quivane
