// Overflow extent records in the extents tree: lookup and in-place
// rewrite, and the check that a leaf record holds its data.
#pragma once

#include <cstdint>

#include "hfs/format/records.h"
#include "util/result.h"

namespace quivane {

struct File;
struct Node;

// Checks that the current leaf record holds its key and `size` bytes of
// data: the offset of the data, or the damage in the node ("bad catalog
// record").
Result<unsigned> leaf_data_at(const Node* node, unsigned size);

// Finds the overflow extent record of file's fork that starts at fork block
// start; leaves the file's cached extent untouched: true found, false not
// found, or the failure.
Result<bool> find_extent_record(File* file, uint32_t start, ExtDataRec* ext, Node* node);

// Rewrites the data of node's current record (same size) and writes the
// node: success, or the failure.
Status store_extent_record(const ExtDataRec* ext, Node* node);

}  // namespace quivane
