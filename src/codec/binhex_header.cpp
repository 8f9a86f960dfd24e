// BinHex 4.0 byte stream, before run-length and 6-bit coding. All numbers
// big-endian; each CRC is CRC-16/XMODEM of its own section (0 when empty).
//
//   Section        Bytes   Content
//   header             1   n, length of the file name (1-31)
//                      n   file name
//                      1   version, 0
//                      4   file type
//                      4   file creator
//                      2   Finder flags
//                      4   data fork length
//                      4   resource fork length
//                      2   CRC of the header bytes above
//   data fork      dsize   the data fork
//                      2   CRC of the data fork
//   resource fork  rsize   the resource fork
//                      2   CRC of the resource fork
#include "codec/binhex_header.h"

#include <cstring>

#include "codec/binhex_decode.h"
#include "codec/binhex_encode.h"
#include "util/codec.h"

namespace quivane {

namespace {

enum : int {
    LONGEST_NAME = 31,
    // Offsets in the fixed part that follows the version byte.
    TYPE = 0,
    CREATOR = 4,
    FLAGS = 8,
    DATA_LENGTH = 10,
    RSRC_LENGTH = 14,
    FIXED_SIZE = 18,
};

}  // namespace

Result<BinHexHeader> binhex_read_header(BinHexDecoder* decoder) {
    const Status bad_name = Status::failure("invalid BinHex file header (bad file name)", 0);
    unsigned char n;
    if (Status s = binhex_decode(decoder, &n, 1); !s.ok()) return s;
    if (n < 1 || n > LONGEST_NAME) return bad_name;
    unsigned char name[LONGEST_NAME + 1];
    if (Status s = binhex_decode(decoder, name, n + 1u); !s.ok()) return s;
    if (name[n] != 0 || memchr(name, 0, n)) return bad_name;
    unsigned char fixed[FIXED_SIZE];
    if (Status s = binhex_decode(decoder, fixed, FIXED_SIZE); !s.ok()) return s;
    uint32_t dsize = static_cast<uint32_t>(get_long(fixed + DATA_LENGTH));
    uint32_t rsize = static_cast<uint32_t>(get_long(fixed + RSRC_LENGTH));
    if (dsize > 0x7FFFFFFF || rsize > 0x7FFFFFFF)
        return Status::failure("invalid BinHex file header (bad file length)", 0);
    if (Status s = binhex_decode_crc(decoder); !s.ok()) return s;

    BinHexHeader header{};
    memcpy(header.name, name, n + 1u);
    memcpy(header.type, fixed + TYPE, 4);
    memcpy(header.creator, fixed + CREATOR, 4);
    header.fdflags = static_cast<uint16_t>(get_word(fixed + FLAGS));
    header.dsize = dsize;
    header.rsize = rsize;
    return header;
}

Status binhex_write_header(BinHexEncoder* encoder, const BinHexHeader* header) {
    unsigned char bytes[1 + LONGEST_NAME + 1 + FIXED_SIZE];
    size_t n = strnlen(header->name, LONGEST_NAME);
    bytes[0] = static_cast<unsigned char>(n);
    memcpy(bytes + 1, header->name, n);
    bytes[1 + n] = 0;  // the version
    unsigned char* fixed = bytes + 2 + n;
    memcpy(fixed + TYPE, header->type, 4);
    memcpy(fixed + CREATOR, header->creator, 4);
    put_word(fixed + FLAGS, header->fdflags);
    put_long(fixed + DATA_LENGTH, header->dsize);
    put_long(fixed + RSRC_LENGTH, header->rsize);
    if (Status s = binhex_encode(encoder, bytes, 2 + n + FIXED_SIZE); !s.ok()) return s;
    return binhex_encode_crc(encoder);
}

}  // namespace quivane
