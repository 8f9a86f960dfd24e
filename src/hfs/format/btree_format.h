// Fixed numbers of the B*-trees of HFS and HFS Plus: node sizes, key length
// fields and the header record's attributes. The node and header layouts
// are written down in hfs/btree/btree_node.cpp.
#pragma once

#include <cstdint>

namespace quivane {

// Every node of an HFS tree is one 512-byte block.
constexpr unsigned HFS_NODE_SIZE = 512;
// An HFS Plus tree's nodeSize is a power of two in these bounds.
constexpr unsigned BTREE_NODE_SIZE_MIN = 512;
constexpr unsigned BTREE_NODE_SIZE_MAX = 32768;

// Bytes of a key's length field: one on HFS (keyLength a byte), two on HFS
// Plus (kBTBigKeysMask).
constexpr unsigned HFS_KEY_LENGTH_SIZE = 1;
constexpr unsigned HFS_PLUS_KEY_LENGTH_SIZE = 2;

// The header record's attributes (HFS Plus; on HFS these bytes are part of
// bthResv).
enum : uint32_t {
    BT_BAD_CLOSE = 0x00000001,           // kBTBadCloseMask
    BT_BIG_KEYS = 0x00000002,            // kBTBigKeysMask: 16-bit key lengths
    BT_VARIABLE_INDEX_KEYS = 0x00000004  // kBTVariableIndexKeysMask
};

}  // namespace quivane
