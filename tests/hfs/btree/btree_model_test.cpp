// Model-based test of the B*-tree: random insertions and deletions of file
// records in the catalog tree of a real image, checked against an ordered
// in-memory model after every batch and across unmount and mount.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "btree_test_support.h"
#include "hfs/catalog/catalog.h"
#include "support/outcome.h"
#include "support/volume_checker.h"
#include "util/codec.h"

namespace quivane {

namespace {

using namespace qtest;

// The map sorts with the same name comparison that verify relies on for leaf order, so walking the
// model and walking the leaf chain can be compared entry by entry. Two spellings that
// mac_name_compare calls equal are one key here, which keeps batch from inserting the second.
struct NameLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return mac_name_compare(a.c_str(), b.c_str()) < 0;
    }
};
using Model = std::map<std::string, uint32_t, NameLess>;  // name -> file id

std::string random_name(std::mt19937& rng) {
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 .-";
    // Both bounds are inclusive. The array holds 65 characters plus the terminating null, so
    // sizeof is 66 and the last index drawn is 64, which leaves the null out. Lengths stop at 31,
    // the longest file name HFS allows.
    std::uniform_int_distribution<int> len(16, 31), pick(0, sizeof chars - 2);
    std::string s(len(rng), ' ');
    for (char& c : s) c = chars[pick(rng)];
    return s;
}

struct Stats {
    unsigned max_depth = 0;
    bool root_shrank = false;
    uint32_t max_nodes = 0;
    uint32_t max_used = 0;
    bool used_dropped = false;
};

// Called after a batch, so it sees the tree only at those points. The depth is compared with the
// old maximum before that maximum is raised.
void note(const Volume* vol, Stats& st) {
    const BTHdrRec& h = vol->catalog_tree.hdr;
    if (h.bthDepth < st.max_depth) st.root_shrank = true;
    st.max_depth = std::max<unsigned>(st.max_depth, h.bthDepth);
    st.max_nodes = std::max(st.max_nodes, h.bthNNodes);
    uint32_t used = h.bthNNodes - h.bthFree;
    // The margin of 10 ignores small dips: after a peak of 300 used nodes, 290 does not count as a
    // drop but 289 does.
    if (used + 10 < st.max_used) st.used_dropped = true;
    st.max_used = std::max(st.max_used, used);
}

// Every model key found with its record, absent names not found, and the
// leaf chain holding exactly the model in order.
void verify(Volume* vol, const Model& model, std::mt19937& rng) {
    BTree* tree = &vol->catalog_tree;
    Node node;
    for (const auto& [name, id] : model) {
        auto key = catalog_key(2, name);
        ASSERT_EQ(outcome(btree_search(tree, key.data(), &node)), "true") << name;
        const unsigned char* rec = node_record(&node, node.rnum);
        CatalogRecord cr;
        unpack_catalog_record(rec + record_data_offset(rec), &cr);
        ASSERT_EQ(cr.cdrType, CATALOG_FILE) << name;
        ASSERT_EQ(cr.file.filFlNum, id) << name;
    }
    for (int i = 0; i < 20; i++) {
        std::string name = random_name(rng);
        // A random name may happen to be in the model, and searching for it would rightly succeed.
        if (model.count(name)) continue;
        auto key = catalog_key(2, name);
        ASSERT_EQ(outcome(btree_search(tree, key.data(), &node)), "false") << name;
    }
    std::vector<std::string> walked;
    uint32_t records = 0;
    // A first-leaf number of 0 means there is no leaf to read; the walk is skipped and the counts
    // below must then be zero.
    if (tree->hdr.bthFNode != 0) {
        node.tree = tree;
        node.nnum = tree->hdr.bthFNode;
        ASSERT_EQ(outcome(read_node(&node)), "ok");
        uint32_t steps = 0;
        std::string more = "true";
        while (more == "true") {
            ASSERT_EQ(node.ndType, ND_LEAF_NODE);
            for (int i = 0; i < node.ndNRecs; i++, records++) {
                CatalogKey key;
                unpack_catalog_key(node_record(&node, i), &key);
                // The root directory's own record has parent 1 and its thread record has an empty
                // name. Both add to the record count but have no entry in the model, so they stay
                // out of the list.
                if (key.ckrParID == 2 && key.ckrCName.length)
                    walked.emplace_back(key.ckrCName.view());
            }
            // An error yields a text that is neither "true" nor "false", so it ends the loop and
            // fails the assertion after it.
            more = outcome(next_node(&node, &steps));
        }
        ASSERT_EQ(more, "false");
        ASSERT_EQ(node.nnum, tree->hdr.bthLNode);
    }
    ASSERT_EQ(records, tree->hdr.bthNRecs);
    ASSERT_EQ(walked.size(), model.size());
    size_t i = 0;
    for (const auto& entry : model) ASSERT_EQ(walked[i++], entry.first);
}

// Counts of the root directory and the volume as the model says, so that
// the volume checker sees a consistent catalog.
void set_counts(Volume* vol, const Model& model) {
    Node node;
    CatalogRecord rec;
    // The root directory is filed under parent 1 with the volume's name. The lookup leaves its
    // position in node, which the store below uses to write the record back.
    Result<bool> found = catalog_lookup(vol, 1, vol->mdb.drVN, &rec, nullptr, &node);
    ASSERT_TRUE(found.ok() && *found) << found.status().located_message();
    rec.dir.dirVal = static_cast<uint16_t>(model.size());
    ASSERT_TRUE(store_catalog_record(&rec, &node).ok());
    vol->mdb.drFilCnt = static_cast<uint32_t>(model.size());
    vol->mdb.drNmFls = static_cast<uint16_t>(model.size());
    // Apple's checker allows the next id at most 4096 above the highest in
    // use; thousands of deleted records would leave it further.
    uint32_t highest = 15;
    // Starting from 15 makes the next id 16 when the model is empty. Ids of deleted files above
    // the highest live one are handed out again, which cannot clash with a file still in the
    // model.
    for (const auto& entry : model) highest = std::max(highest, entry.second);
    vol->mdb.drNxtCNID = highest + 1;
    vol->flags |= VOL_UPDATE_MDB;
}

void insert(Volume* vol, Model& model, const std::string& name) {
    uint32_t id = vol->mdb.drNxtCNID++;
    vol->flags |= VOL_UPDATE_MDB;
    unsigned len;
    auto rec = file_leaf(2, name, id, &len);
    ASSERT_EQ(outcome(reserve_btree_nodes(&vol->catalog_tree, 1)), "ok");
    ASSERT_EQ(outcome(btree_insert(&vol->catalog_tree, rec.data(), len)), "ok") << name;
    // Reached only if the tree accepted the record, so a failed insertion leaves the model without
    // the name.
    model[name] = id;
}

void erase(Volume* vol, Model& model, Model::iterator it) {
    auto key = catalog_key(2, it->first);
    // The iterator must still be valid here, since its name gives both the key and the failure
    // message; it is dropped from the model only afterwards.
    ASSERT_EQ(outcome(btree_delete(&vol->catalog_tree, key.data())), "ok") << it->first;
    model.erase(it);
}

// One batch of operations; insertion with probability p_insert.
void batch(Volume* vol, Model& model, std::mt19937& rng, int ops, double p_insert) {
    std::bernoulli_distribution ins(p_insert);
    for (int i = 0; i < ops; i++) {
        // An empty model forces an insertion, as there is nothing to delete. A batch with a low
        // p_insert can therefore reach zero midway and still end with a few records.
        if (ins(rng) || model.empty()) {
            std::string name = random_name(rng);
            if (model.count(name)) continue;
            // A failed ASSERT returns only from the helper it is in; this wrapper passes the stop
            // on to the caller.
            ASSERT_NO_FATAL_FAILURE(insert(vol, model, name));
        } else {
            auto it = model.begin();
            std::advance(it, std::uniform_int_distribution<size_t>(0, model.size() - 1)(rng));
            ASSERT_NO_FATAL_FAILURE(erase(vol, model, it));
        }
    }
}

// The counts must be set before unmounting, and the checker reads the image while it is unmounted.
// The old pointer is finished after this call, so callers replace it with the result. EXPECT is
// used because ASSERT cannot return from a function that has a value.
Volume* remount(Volume* vol, const Model& model, const std::string& image) {
    set_counts(vol, model);
    EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    EXPECT_VOLUME_CONSISTENT(image);
    return mount_rw(image);
}

TEST(BTreeModel, RandomInsertionsAndDeletionsMatchTheModel) {
    ScratchDir dir;
    std::string image = formatted_image(dir, 24576);
    Volume* vol = mount_rw(image);
    // A fixed seed repeats the same sequence of random draws on each run with the same library.
    std::mt19937 rng(20240611);
    Model model;
    Stats st;
    // Grow to about 5000 records, then shrink back to none.
    for (int b = 0; model.size() < 5000; b++) {
        // A batch adds about 500 * (0.85 - 0.15) = 350 records, so growth takes around 15 batches;
        // shrinking removes about 250 at a time.
        ASSERT_NO_FATAL_FAILURE(batch(vol, model, rng, 500, 0.85));
        note(vol, st);
        ASSERT_NO_FATAL_FAILURE(verify(vol, model, rng)) << "growth batch " << b;
        if (b % 4 == 3) vol = remount(vol, model, image);
        ASSERT_NO_FATAL_FAILURE(verify(vol, model, rng)) << "after remount, growth batch " << b;
    }
    // Checked at the peak size. The header node's own bitmap of 256 bytes covers 2048 nodes, so a
    // larger tree has to chain a map node from it.
    EXPECT_NE(vol->catalog_tree.header_node.ndFLink, 0u) << "no map node was created";
    for (int b = 0; !model.empty(); b++) {
        ASSERT_NO_FATAL_FAILURE(batch(vol, model, rng, 500, 0.25));
        note(vol, st);
        ASSERT_NO_FATAL_FAILURE(verify(vol, model, rng)) << "shrink batch " << b;
        if (b % 4 == 3) vol = remount(vol, model, image);
    }
    vol = remount(vol, model, image);
    ASSERT_NO_FATAL_FAILURE(verify(vol, model, rng));
    note(vol, st);
    EXPECT_GE(st.max_depth, 3u);
    EXPECT_TRUE(st.root_shrank);
    EXPECT_GT(st.max_nodes, 2048u);
    EXPECT_TRUE(st.used_dropped) << "nodes were never merged away";
    // Only the root's own records remain: one leaf, depth 1.
    EXPECT_EQ(vol->catalog_tree.hdr.bthDepth, 1u);
    EXPECT_EQ(vol->catalog_tree.hdr.bthNRecs, 2u);
    EXPECT_EQ(qtest::outcome(vl_umount(vol)), "ok");
    EXPECT_VOLUME_CONSISTENT(image);
}

}  // namespace

}  // namespace quivane
