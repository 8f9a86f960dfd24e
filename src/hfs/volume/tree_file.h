// The volume's two B*-trees: each kept in the data fork of its tree file,
// reached through the fork mapping and grown by the volume's clumps.
#pragma once

#include "hfs/btree/btree.h"
#include "hfs/volume/fork.h"

namespace quivane {

struct TreeFile : BTree {
    File file;  // the tree file's data fork
};

// Record shapes of the extents and catalog trees.
extern const BTreeKeys EXTENTS_TREE_KEYS;
extern const BTreeKeys CATALOG_TREE_KEYS;

// Sets up tree as a tree of the volume whose records are shaped as keys
// describes (compare being their order), before it is opened.
void init_tree_file(TreeFile* tree, const BTreeKeys* keys, KeyCompare compare);

}  // namespace quivane
