// The whole library interface against an in-memory model: long random
// sequences of catalog and file operations, each batch followed by a
// remount, a full comparison with the model, a read-only pass that must not
// change a byte, and the volume checker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "hfs/btree/btree.h"
#include "hfs/library.h"
#include "hfs/volume/volume.h"
#include "library_fixture.h"
#include "support/library_session.h"
#include "support/outcome.h"
#include "util/codec.h"

namespace quivane {

namespace {

// Plays random sequences of catalog and file calls both on a formatted image and on an in-memory
// tree of names, attributes and fork bytes, which predicts the result of each call. One seeded
// generator supplies operations, targets, names and contents, so adding or dropping a draw changes
// the rest of a sequence. A successful call changes the tree too, and a write stopped by a full
// volume changes it by the part that was kept. At checkpoints the image is unmounted, checked and
// walked in the tree's name order, which the comparison here makes the same as the catalog's.
struct MacLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return mac_name_compare(a.c_str(), b.c_str()) < 0;
    }
};

// What the model knows of one file or directory. Files leave children empty; directories leave the
// forks, type, creator and lock unused.
struct Entry {
    bool dir = false;
    std::string name;
    int parent = 0;
    std::string type = "TEXT", creator = "ttxt";
    uint16_t fdflags = 0;
    bool locked = false;
    // Indexed like the argument of vl_setfork: 0 is the data fork, 1 the resource fork.
    std::string fork[2];
    // Maps a name to the id of its entry. The order is that of the catalog, and compare_dir relies
    // on it when it reads a directory entry by entry.
    std::map<std::string, int, MacLess> children;
};

// A tree of entries held by id. The ids are the model's own and are not compared with those on the
// volume; the root is 2, and its parent 1 has no entry, so climbing must stop at 2.
class Model {
   public:
    std::map<int, Entry> entries;
    int cwd = 2;
    int next_id = 3;
    std::string volume;

    explicit Model(const std::string& volname) : volume(volname) {
        Entry root;
        root.dir = true;
        root.name = volname;
        root.parent = 1;
        entries[2] = root;
    }
    Entry& at(int id) { return entries.at(id); }
    // Built from the root down. The root's path already ends in a colon, so its children add none:
    // "Vol:" gives "Vol:a", and then "Vol:a:b".
    std::string path(int id) const {
        if (id == 2) return volume + ":";
        const Entry& e = entries.at(id);
        std::string p = path(e.parent);
        return p + (p.back() == ':' ? "" : ":") + e.name;
    }
    // A path to id: relative to the current directory when it lies below it.
    std::string path_for(int id, std::mt19937& gen) const {
        if (gen() % 2 == 0 || id == 2) return path(id);
        std::string rel;
        // Climbs from id and puts names in front until the parent is the current directory. With
        // Vol:a current, c in Vol:a:b becomes ":c", then ":b:c", and is returned. If the climb
        // reaches the root without meeting the current directory, the full path is used.
        for (int at = id; at != 2; at = entries.at(at).parent) {
            rel = ":" + entries.at(at).name + rel;
            if (entries.at(at).parent == cwd) return rel;
        }
        return path(id);
    }
    std::string child_path(int dir, const std::string& name) const {
        std::string p = path(dir);
        return p + (p.back() == ':' ? "" : ":") + name;
    }
    // Returns 0 for a missing name, which no entry has as its id. Names that differ just in case
    // are the same key.
    int find(int dir, const std::string& name) const {
        const auto& c = entries.at(dir).children;
        auto it = c.find(name);
        return it == c.end() ? 0 : it->second;
    }
    // Callers make sure that the name is free. Adding a taken one would point the directory at the
    // new entry and leave the old one in entries without a parent listing it.
    int add(int dir, const std::string& name, bool is_dir) {
        Entry e;
        e.dir = is_dir;
        e.name = name;
        e.parent = dir;
        int id = next_id++;
        entries[id] = e;
        entries.at(dir).children[name] = id;
        return id;
    }
    // The name is taken out of the parent first, because erasing the entry ends the life of e.
    // Children are not removed along with it, so a directory must be empty by then.
    void remove(int id) {
        Entry& e = entries.at(id);
        entries.at(e.parent).children.erase(e.name);
        entries.erase(id);
    }
    void move(int id, int dir, const std::string& name) {
        Entry& e = entries.at(id);
        // Erased under the old name before the new one goes in. For a change of case alone both
        // are the same key, and a plain assignment would keep the old spelling in the map.
        entries.at(e.parent).children.erase(e.name);
        e.parent = dir;
        e.name = name;
        entries.at(dir).children[name] = id;
    }
    bool inside(int id, int dir) const {  // dir is id or lies below it
        // Climbs from dir to the root and looks for id on the way. The start counts as well, so a
        // directory is inside itself, which op_rename needs to refuse moving one into itself.
        for (int at = dir; at >= 2; at = entries.at(at).parent) {
            if (at == id) return true;
            if (at == 2) break;
        }
        return false;
    }
    // Ids come out in ascending order, so that the same seed picks the same entries again.
    std::vector<int> ids(bool dirs, bool files) const {
        std::vector<int> out;
        for (const auto& [id, e] : entries) {
            if (e.dir ? dirs : files) out.push_back(id);
        }
        return out;
    }
};

std::string random_name(std::mt19937& gen) {
    static const char* pool[] = {"alpha",
                                 "Beta",
                                 "gamma",
                                 "Read Me",
                                 "x",
                                 "\x8a"
                                 "caf",
                                 "Zeta"};
    std::string s;
    // A quarter of the names come from a short list with the case changed at random, so that
    // clashes with existing names, also in another case, happen often.
    if (gen() % 4 == 0) {
        s = pool[gen() % (sizeof pool / sizeof *pool)];
        for (char& c : s) {
            if (gen() % 2) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return s;
    }
    // No colon, which would split the name into a path. The dot is included, so "." and ".." can
    // come up, and reserved() makes the model expect their refusal.
    static const std::string chars =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .-_\x80\x81\x8a\x9a\xa5";
    // Mostly up to 12 characters, and in about one case of eight up to 31, the longest name a file
    // may have.
    size_t len = 1 + gen() % (gen() % 8 == 0 ? 31 : 12);
    for (size_t i = 0; i < len; ++i) s += chars[gen() % chars.size()];
    return s;
}

// Names no new entry may take.
bool reserved(const std::string& name) {
    return name == "." || name == "..";
}

std::string random_bytes(std::mt19937& gen, size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// Overflow records in the extents tree of files other than the tree files
// (ids from 16); -1 when the tree cannot be read.
int user_overflow_records(Volume* vol) {
    Node node;
    node.tree = &vol->extents_tree;
    // Starts at the first leaf and follows the links from leaf to leaf, so every record is seen
    // once without going through the index nodes. A first leaf of 0 means that the tree is empty.
    node.nnum = vol->extents_tree.hdr.bthFNode;
    if (node.nnum == 0) return 0;
    if (!read_node(&node).ok()) return -1;
    int count = 0;
    uint32_t steps = 0;
    do {
        for (int i = 0; i < node.ndNRecs; ++i) {
            ExtentKey key;
            unpack_extent_key(node_record(&node, i), &key);
            count += key.xkrFNum >= 16;
        }
        Result<bool> moved = next_node(&node, &steps);
        if (!moved.ok()) return -1;
        if (!*moved) break;
    } while (true);
    return count;
}

template <typename T>
T pick(const std::vector<T>& v, std::mt19937& gen) {
    // The list must not be empty, since the remainder would divide by zero. Lists with directories
    // always hold the root; for files the callers check first.
    return v[gen() % v.size()];
}

// Couples one mounted image with its model. The operations use ASSERT, which returns from the
// current method alone, so loops that call them have to ask HasFatalFailure and stop, or later
// steps would run against a model that no longer matches.
class ModelRun {
   public:
    ModelRun(uint64_t blocks, unsigned seed) : img(blocks, "Vol"), model("Vol"), gen(seed) {
        mount();
    }
    // Runs while img still exists. The guard is declared before img and so is destroyed after it,
    // too late to unmount first.
    ~ModelRun() { static_cast<void>(vl_umountall(qtest::library_session())); }

    qtest::UnmountAll guard;
    qtest::FormattedImage img;
    Model model;
    std::mt19937 gen;
    Volume* vol = nullptr;
    // Counts calls refused for lack of space that the model would have let through. The filling
    // tests use it to decide when to stop.
    int full_failures = 0;
    bool appending = false;      // writes append large pieces
    bool small_appends = false;  // ... or small ones
    size_t append_unit = 20000;  // a large append takes one to three of these

    void mount() {
        Result<Volume*> mounted =
            vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READWRITE_WANTED);
        ASSERT_EQ(qtest::outcome(mounted.status()), "ok");
        vol = *mounted;
        // A new mount starts in the root directory, so the model's current directory goes back
        // there too.
        model.cwd = 2;
    }

    // Expects a failure with error number err, or success when err is 0.
    static void expect(const Status& result, int err, const std::string& what) {
        if (err == 0) {
            ASSERT_EQ(qtest::outcome(result), "ok") << what;
        } else {
            ASSERT_FALSE(result.ok()) << what;
            ASSERT_EQ(result.error(), err) << what << ": " << qtest::outcome(result);
        }
    }

    void op_create(bool is_dir) {
        int dir = pick(model.ids(true, false), gen);
        std::string name = random_name(gen);
        std::string p = model.child_path(dir, name);
        // A reserved name is refused before anything is looked up, so EINVAL comes ahead of
        // EEXIST.
        int err = reserved(name) ? EINVAL : model.find(dir, name) ? EEXIST : 0;
        Status r = is_dir ? vl_mkdir(vol, p.c_str()) : vl_create(vol, p.c_str(), "TEXT", "ttxt");
        // The model does not track free space, so a full volume is accepted where it expected
        // success, and the entry is then not added. Where it expected another error, ENOSPC counts
        // as a mismatch.
        if (r.error() == ENOSPC && err == 0) {
            ++full_failures;
            return;
        }
        expect(r, err, (is_dir ? "mkdir " : "create ") + p);
        if (err == 0) model.add(dir, name, is_dir);
    }

    void op_write() {
        auto files = model.ids(false, true);
        if (files.empty()) return;
        // Half the writes go to a few busy files, whose forks then grow in
        // many separate pieces between the others.
        int id = gen() % 2 ? files[gen() % std::min<size_t>(6, files.size())] : pick(files, gen);
        Entry& e = model.at(id);
        int fork = gen() % 3 == 0 ? 1 : 0;
        // A reference into the model: the changes below are the new expected contents, and the
        // early return for a locked file must leave it untouched.
        std::string& data = e.fork[fork];
        size_t pos = data.empty() ? 0 : gen() % (data.size() + 1);
        // One write in eight has 5000 to 44999 bytes and spans many blocks; the others have 0 to
        // 2999, so empty writes occur too.
        size_t len = gen() % 8 == 0 ? 5000 + gen() % 40000 : gen() % 3000;
        if (appending) {
            pos = data.size();
            // With the usual unit of 20000 a large append has 20000 to 59999 bytes, a small one 1
            // to 700.
            len = small_appends ? 1 + gen() % 700 : append_unit + gen() % (2 * append_unit);
        }
        std::string bytes = random_bytes(gen, len);
        std::string p = model.path_for(id, gen);
        File* f = qtest::or_null(vl_open(vol, p.c_str()));
        ASSERT_NE(f, nullptr) << p;
        ASSERT_EQ(qtest::outcome(vl_setfork(f, fork)), "ok");
        ASSERT_EQ(qtest::count(vl_lseek(f, static_cast<long>(pos), 0)), static_cast<long>(pos));
        Result<long> written = vl_write(f, bytes.data(), len);
        // An empty write changes nothing and is expected to succeed even on a locked file, hence
        // the test of len.
        if (e.locked && len > 0) {
            expect(written.status(), EPERM, "write to locked " + p);
            ASSERT_EQ(qtest::outcome(vl_close(f)), "ok") << p;
            return;
        }
        if (!written.ok()) {
            // A full volume keeps what was written before the failure.
            ASSERT_EQ(qtest::outcome(written.status()), "volume full|" + std::to_string(ENOSPC))
                << p;
            ++full_failures;
            DirEntry ent;
            vl_fstat(f, &ent);
            size_t now = fork ? ent.rsize : ent.dsize;
            ASSERT_GE(now, data.size());
            // The new length tells how much was written. With 1000 bytes before, a write at 600
            // and a length of 1536 after the failure, 936 bytes went in. The first 400 replace old
            // bytes and need no new block, so they count as written.
            size_t k = now >= pos ? now - pos : 0;
            ASSERT_LE(k, len);
            bytes.resize(k);
        } else {
            ASSERT_EQ(*written, static_cast<long>(len));
        }
        if (data.size() < pos + bytes.size()) data.resize(pos + bytes.size());
        data.replace(pos, bytes.size(), bytes);
        ASSERT_EQ(qtest::outcome(vl_close(f)), "ok") << p;
    }

    void op_truncate() {
        auto files = model.ids(false, true);
        if (files.empty()) return;
        int id = pick(files, gen);
        int fork = gen() % 2;
        std::string& data = model.at(id).fork[fork];
        size_t len = data.empty() ? 0 : gen() % (data.size() + 1);
        File* f = qtest::or_null(vl_open(vol, model.path_for(id, gen).c_str()));
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(qtest::outcome(vl_setfork(f, fork)), "ok");
        // On a locked file a cut to the present length changes nothing and is expected to succeed;
        // a shorter length is refused.
        bool refused = model.at(id).locked && len < data.size();
        expect(vl_truncate(f, len), refused ? EPERM : 0, "truncate");
        if (!refused) data.resize(len);
        ASSERT_EQ(qtest::outcome(vl_close(f)), "ok");
    }

    void op_delete() {
        auto files = model.ids(false, true);
        if (files.empty()) return;
        int id = pick(files, gen);
        int err = model.at(id).locked ? EPERM : 0;
        expect(vl_delete(vol, model.path_for(id, gen).c_str()), err, "delete");
        if (err == 0) model.remove(id);
    }

    void op_rmdir() {
        auto dirs = model.ids(true, false);
        int id = pick(dirs, gen);
        // The root cannot go, and the current directory is left alone so that model.cwd keeps
        // naming an existing entry.
        if (id == 2 || id == model.cwd) return;
        int err = model.at(id).children.empty() ? 0 : ENOTEMPTY;
        expect(vl_rmdir(vol, model.path_for(id, gen).c_str()), err, "rmdir " + model.path(id));
        if (err == 0) model.remove(id);
    }

    // Renames or moves an entry; the model decides the outcome as the
    // catalog should.
    void op_rename() {
        auto all = model.ids(true, true);
        int id = pick(all, gen);
        if (id == 2) return;
        Entry& e = model.at(id);
        std::string src = model.path_for(id, gen);
        int dest_dir;
        std::string dst, typed;
        bool into = gen() % 4 == 0;
        // A destination that ends in a colon names a directory to move into, and typed then stays
        // empty. Otherwise the last part is a name that may or may not exist already.
        if (into) {
            dest_dir = pick(model.ids(true, false), gen);
            dst = model.path(dest_dir);
            if (dst.back() != ':') dst += ":";
        } else {
            dest_dir = gen() % 2 ? e.parent : pick(model.ids(true, false), gen);
            // A third of the time the old name is kept, which gives plain moves and renames of an
            // entry to itself.
            typed = gen() % 3 == 0 ? e.name : random_name(gen);
            if (gen() % 3 == 0) {  // a case-only change of the name
                for (char& c : typed) {
                    auto u = static_cast<unsigned char>(c);
                    c = static_cast<char>(gen() % 2 ? std::toupper(u) : std::tolower(u));
                }
            }
            dst = model.child_path(dest_dir, typed);
        }
        // From here parent and name say where the entry would end up, and taken says whether
        // something is there already, possibly the entry itself.
        int parent = dest_dir;
        std::string name = typed;
        bool taken = false;
        if (into) {
            taken = true;  // the directory itself was found
            name = model.at(dest_dir).name;
            // Moving into another directory keeps the entry's own name. If the directory named is
            // the entry itself, the place is the one it already has.
            if (dest_dir != id) {
                parent = dest_dir;
                name = e.name;
                taken = model.find(parent, name) != 0;
            } else {
                parent = e.parent;
            }
        } else if (int x = model.find(dest_dir, typed)) {
            // A typed name that belongs to another directory means moving into that directory. Any
            // other match, including the entry itself under its own name, is just a taken name.
            if (model.at(x).dir && x != id) {
                parent = x;
                name = e.name;
                taken = model.find(parent, name) != 0;
            } else {
                taken = true;
            }
        }
        // A name that is taken is replaced by the text typed after the
        // last colon, if any.
        if (taken && !typed.empty()) name = typed;
        bool moving = parent != e.parent;
        int err = 0;
        bool noop = false;
        // Being taken is no error when the entry meets itself: the same spelling is a no-op, a
        // different case a real rename. Moving Vol:Dir:x to "Vol:Dir" finds x itself but takes the
        // typed name Dir and so expects EEXIST, while "Vol:Dir:" expects a no-op.
        if (taken) {
            if (moving || mac_name_compare(name.c_str(), e.name.c_str()) != 0)
                err = EEXIST;
            else if (name == e.name)
                noop = true;
        }
        // A locked file keeps its name.
        if (!err && !noop && !e.dir && e.locked && name != e.name) err = EPERM;
        // A directory moved into itself or below would be cut off from the root. The checks run in
        // the order of precedence expected of the library, so err keeps the first reason found.
        if (!err && moving && e.dir && model.inside(id, parent)) err = EINVAL;
        if (!err && !noop && reserved(name)) err = EINVAL;
        expect(vl_rename(vol, src.c_str(), dst.c_str()), err, "rename " + src + " to " + dst);
        if (!err && !noop) model.move(id, parent, name);
    }

    void op_setattr() {
        int id = pick(model.ids(true, true), gen);
        Entry& e = model.at(id);
        std::string p = model.path_for(id, gen);
        DirEntry ent;
        // The entry is read first because vl_setattr takes all of it; what is not changed here
        // goes back as it was.
        ASSERT_EQ(qtest::outcome(vl_stat(vol, p.c_str(), &ent)), "ok") << p;
        e.fdflags = static_cast<uint16_t>(gen());
        ent.fdflags = e.fdflags;
        // ent was already given the unmasked value, so the library has to drop this bit for the
        // root by itself. The model just records the result expected.
        if (id == 2) e.fdflags &= ~FINDER_NAME_LOCKED;  // the root's name stays unlocked
        if (!e.dir) {
            e.locked = gen() % 2;
            ent.flags = e.locked ? ENTRY_LOCKED : 0;
            e.type = random_bytes(gen, 4);
            // Letters alone, so that no null byte ends the type early when compare_dir reads it
            // back as a C string.
            for (char& c : e.type) c = static_cast<char>('A' + static_cast<unsigned char>(c) % 26);
            std::memcpy(ent.type, e.type.data(), 4);
        }
        ASSERT_EQ(qtest::outcome(vl_setattr(vol, p.c_str(), &ent)), "ok") << p;
    }

    void op_changedir() {
        int id = pick(model.ids(true, false), gen);
        ASSERT_EQ(qtest::outcome(vl_changedir(vol, model.path(id).c_str())), "ok");
        model.cwd = id;
    }

    void step() {
        // The bounds are running sums out of 100: 22 for new files, 8 for directories, 25 for
        // writes, 6 for cuts, 7 and 4 for deletions, 14 for renames, 8 for attributes and 6 for
        // changes of directory. Creations outnumber deletions, so the tree grows.
        unsigned r = gen() % 100;
        if (r < 22)
            op_create(false);
        else if (r < 30)
            op_create(true);
        else if (r < 55)
            op_write();
        else if (r < 61)
            op_truncate();
        else if (r < 68)
            op_delete();
        else if (r < 72)
            op_rmdir();
        else if (r < 86)
            op_rename();
        else if (r < 94)
            op_setattr();
        else
            op_changedir();
    }

    std::string read_fork(const std::string& p, int fork) {
        File* f = qtest::or_null(vl_open(vol, p.c_str()));
        if (!f) return "<open failed>";
        static_cast<void>(vl_setfork(f, fork));
        std::string out;
        char buf[8192];
        long n;
        while ((n = qtest::count(vl_read(f, buf, sizeof buf))) > 0)
            out.append(buf, static_cast<size_t>(n));
        static_cast<void>(vl_close(f));
        return out;
    }

    void compare_dir(int id) {
        const Entry& d = model.at(id);
        std::string p = model.path(id);
        DirEntry ent;
        ASSERT_EQ(qtest::outcome(vl_stat(vol, p.c_str(), &ent)), "ok") << p;
        ASSERT_EQ(ent.valence, d.children.size()) << p;
        ASSERT_EQ(ent.fdflags, d.fdflags) << p;
        Dir* dir = qtest::or_null(vl_opendir(vol, p.c_str()));
        ASSERT_NE(dir, nullptr) << p;
        // Walks the model's children and the directory in step. An entry that is missing, extra or
        // out of order shows up at the first name that differs, or at the final read that must
        // report the end.
        for (const auto& [name, child] : d.children) {
            const Entry& c = model.at(child);
            ASSERT_EQ(qtest::outcome(vl_readdir(dir, &ent)), "true") << p << " lacks " << name;
            ASSERT_EQ(std::string(ent.name), c.name) << "in " << p;
            ASSERT_EQ((ent.flags & ENTRY_DIRECTORY) != 0, c.dir) << c.name;
            ASSERT_EQ(ent.fdflags, c.fdflags) << c.name;
            if (!c.dir) {
                ASSERT_EQ((ent.flags & ENTRY_LOCKED) != 0, c.locked) << c.name;
                ASSERT_EQ(std::string(ent.type), c.type) << c.name;
                ASSERT_EQ(std::string(ent.creator), c.creator) << c.name;
                ASSERT_EQ(ent.dsize, c.fork[0].size()) << c.name;
                ASSERT_EQ(ent.rsize, c.fork[1].size()) << c.name;
            }
        }
        ASSERT_EQ(qtest::outcome(vl_readdir(dir, &ent)), "false") << p << " has more: " << ent.name;
        // Closed before the subdirectories are visited, so that the recursion holds no directory
        // handles open on the way down.
        vl_closedir(dir);
        for (const auto& [name, child] : d.children) {
            const Entry& c = model.at(child);
            if (c.dir) {
                compare_dir(child);
            } else {
                std::string cp = model.path(child);
                ASSERT_EQ(read_fork(cp, 0), c.fork[0]) << cp;
                ASSERT_EQ(read_fork(cp, 1), c.fork[1]) << cp;
            }
            // A failure in the nested call ends that call alone; without this test the comparison
            // would run on through the rest of the tree.
            if (::testing::Test::HasFatalFailure()) return;
        }
    }

    // Unmount, check, compare read-write and read-only, mount again.
    void checkpoint() {
        // The checker and the snapshot below read the image file itself, so everything has to be
        // written out first.
        ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
        ASSERT_VOLUME_CONSISTENT(img.path);
        std::string image = qtest::read_file(img.path);
        vol =
            qtest::or_null(vl_mount(qtest::library_session(), img.path.c_str(), 0, MOUNT_READONLY));
        ASSERT_NE(vol, nullptr);
        compare_dir(2);
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_EQ(qtest::outcome(vl_umount(vol)), "ok");
        // Compared inside ASSERT_TRUE, because ASSERT_EQ would print both whole images on a
        // mismatch.
        ASSERT_TRUE(qtest::read_file(img.path) == image) << "a read-only mount wrote to the image";
        // Back to a read-write mount for the steps that follow. vol is a new pointer from here on,
        // so references taken from the old one must not be kept across a checkpoint.
        mount();
        VolumeEntry ve;
        static_cast<void>(vl_vstat(vol, &ve));
        ASSERT_EQ(ve.numfiles, model.ids(false, true).size());
        // The volume's count of directories leaves out the root, which the model lists.
        ASSERT_EQ(ve.numdirs, model.ids(true, false).size() - 1);
    }

    // Deletes every file (unlocking it first) and every directory, deepest
    // first; then only the empty root is left and every block outside the
    // tree files is free again.
    void delete_everything() {
        ASSERT_EQ(qtest::outcome(vl_changedir(vol, model.path(2).c_str())), "ok");
        model.cwd = 2;
        delete_below(2);
        if (::testing::Test::HasFatalFailure()) return;
        checkpoint();
        if (::testing::Test::HasFatalFailure()) return;
        // Taken after the checkpoint, which replaced vol and wrote out the deletions.
        const Mdb& m = vol->mdb;
        EXPECT_EQ(user_overflow_records(vol), 0) << "only the tree files may keep overflow records";
        EXPECT_EQ(vol->catalog_tree.hdr.bthNRecs, 2u) << "the root and its thread";
        // The sizes of the two tree files are in bytes. Divided by the allocation block size they
        // give the only blocks that may still be in use.
        EXPECT_EQ(m.drFreeBks, m.drNmAlBlks - (m.drXTFlSize + m.drCTFlSize) / m.drAlBlkSiz);
    }

    void delete_below(int dir) {
        // A copy, because model.remove() below erases from the original map while this loop is
        // running.
        auto children = model.at(dir).children;
        for (const auto& [name, id] : children) {
            std::string p = model.path(id);
            if (model.at(id).dir) {
                // Contents go first, since a directory that still has entries cannot be removed.
                delete_below(id);
                if (::testing::Test::HasFatalFailure()) return;
                ASSERT_EQ(qtest::outcome(vl_rmdir(vol, p.c_str())), "ok") << p;
            } else {
                if (model.at(id).locked) {
                    DirEntry ent;
                    ASSERT_EQ(qtest::outcome(vl_stat(vol, p.c_str(), &ent)), "ok") << p;
                    ent.flags &= ~ENTRY_LOCKED;
                    ASSERT_EQ(qtest::outcome(vl_setattr(vol, p.c_str(), &ent)), "ok") << p;
                }
                ASSERT_EQ(qtest::outcome(vl_delete(vol, p.c_str())), "ok") << p;
            }
            model.remove(id);
        }
    }

    void run(int batches, int steps) {
        for (int b = 0; b < batches; ++b) {
            for (int i = 0; i < steps; ++i) {
                // A sequence stops at its first mismatch, as everything after it would just repeat
                // the same difference.
                step();
                if (::testing::Test::HasFatalFailure()) return;
            }
            checkpoint();
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
};

TEST(Model, LargeCatalogDeepTreesAndFragmentedForks) {
    ModelRun run(40960, 20240501);
    // A directory of well over a thousand entries and a few thousand more
    // spread out, so that the catalog gets three levels and more.
    ASSERT_EQ(qtest::outcome(vl_mkdir(run.vol, "Vol:big")), "ok");
    int big = run.model.add(2, "big", true);
    for (int i = 0; i < 1200; ++i) {
        // 7919 shares no factor with 1200, so each number from 0 to 1199 comes up once, in
        // scattered order: 0, 719, 238 and so on. Records thus go in all over the leaves and not
        // just at the end.
        std::string name = "entry " + std::to_string(i * 7919 % 1200);
        ASSERT_EQ(qtest::outcome(vl_create(run.vol, ("Vol:big:" + name).c_str(), "TEXT", "ttxt")),
                  "ok")
            << name;
        run.model.add(big, name, false);
    }
    for (int i = 0; i < 1800; ++i) run.op_create(i % 6 == 0);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_GE(run.vol->catalog_tree.hdr.bthDepth, 3u);
    run.checkpoint();
    run.run(4, 600);
    EXPECT_GT(run.vol->extents_tree.hdr.bthNRecs, 0u) << "forks needed overflow extent records";
    // The volume is large enough for the whole run. A refusal for lack of space would mean that
    // blocks were lost on the way.
    EXPECT_EQ(run.full_failures, 0);
}

TEST(Model, SmallSeeds) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ModelRun run(4000, seed);
        run.run(3, 250);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(Model, FillingTheVolume) {
    ModelRun run(1600, 77);
    for (int i = 0; i < 6; ++i) run.op_create(false);
    run.appending = true;
    // The volume has 819200 bytes and an append at least 20000, so about 40 appends fill it. The
    // bound of 400 ends the loop if failures stay away.
    for (int i = 0; i < 400 && run.full_failures < 20; ++i) {
        run.op_write();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    EXPECT_GE(run.full_failures, 1) << "the volume never filled";
    run.checkpoint();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // Freeing space makes writing possible again.
    for (int i = 0; i < 3; ++i) run.op_delete();
    // Counting starts afresh for the mixed steps, where the volume may fill up again without that
    // being a fault.
    run.full_failures = 0;
    run.appending = false;
    run.run(2, 100);
}

// Random mixes on volumes of every allocation block size up to 2048
// bytes, each ending with the deletion of everything.
TEST(Model, EveryMixEndsWithNothingLeft) {
    const struct {
        uint64_t blocks;
        unsigned seed;
    } rows[] = {{1600, 11}, {2880, 12}, {8000, 13}, {40960, 14}, {70000, 15}, {140000, 16}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.blocks) + " blocks, seed " + std::to_string(row.seed));
        // A new image and model for each row, so that a failing row can be repeated from its block
        // count and seed alone.
        ModelRun run(row.blocks, row.seed);
        run.run(3, 300);
        if (::testing::Test::HasFatalFailure()) return;
        run.delete_everything();
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// Large appends, then ever smaller ones, until not one block is left, on
// each of the formatting layouts; the files that ran out of room keep what
// they took.
class FilledToTheLastBlock : public ::testing::TestWithParam<uint32_t> {};

TEST_P(FilledToTheLastBlock, KeepsEveryVolumeWhole) {
    ModelRun run(GetParam(), 78);
    // Scales the appends with the volume so that 400 are enough. At 1048576 blocks the unit is
    // 2684354 bytes and an append averages about twice that, so some 100 fill the 512 MiB. Smaller
    // volumes keep the 20000.
    run.append_unit = std::max<size_t>(20000, size_t{GetParam()} * 512 / 200);
    for (int i = 0; i < 4; ++i) run.op_create(false);
    run.appending = true;
    for (int i = 0; i < 400 && run.full_failures < 10; ++i) {
        run.op_write();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    // Small appends use up what the large ones left over. The failure count carries on from the
    // first loop, so this one stops after about 20 more.
    run.small_appends = true;
    for (int i = 0; i < 400 && run.full_failures < 30; ++i) {
        run.op_write();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    VolumeEntry ve;
    static_cast<void>(vl_vstat(run.vol, &ve));
    // An append keeps what fits before it fails, so in the end not even a single block may be left
    // over.
    EXPECT_EQ(ve.freebytes, 0u);
    run.checkpoint();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    run.delete_everything();
}

// 65535 and 65536 lie on both sides of the largest count of allocation blocks a 16-bit number
// holds, where the blocks have to become larger. The block count becomes the last part of the
// test's name.
INSTANTIATE_TEST_SUITE_P(Layouts, FilledToTheLastBlock,
                         ::testing::Values(1600u, 2880u, 40960u, 65535u, 65536u, 204800u, 1048576u),
                         [](const auto& p) { return std::to_string(p.param); });

// Two files grown in turn by one clump each: every clump is a new extent,
// the overflow records fill several leaves of the extents tree, and
// deleting the files takes all of them away again.
TEST(Model, ForksOfManyOverflowExtentRecords) {
    ModelRun run(2880, 79);
    const char* names[] = {"one", "two"};
    File* files[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(qtest::outcome(
                      vl_create(run.vol, (std::string("Vol:") + names[i]).c_str(), "TEXT", "ttxt")),
                  "ok");
        run.model.add(2, names[i], false);
        // Both files stay open through all rounds, because a close gives back unused space and
        // would change how the clumps fall.
        files[i] = qtest::or_null(vl_open(run.vol, (std::string("Vol:") + names[i]).c_str()));
        ASSERT_NE(files[i], nullptr);
    }
    for (int round = 0; round < 150; ++round) {
        for (int i = 0; i < 2; ++i) {
            // 2048 bytes are 4 blocks of 512, one clump, so each write takes exactly one and the
            // next clump goes to the other file.
            std::string bytes = random_bytes(run.gen, 2048);
            ASSERT_EQ(qtest::count(vl_write(files[i], bytes.data(), bytes.size())), 2048);
            run.model.at(run.model.find(2, names[i])).fork[0] += bytes;
        }
    }
    for (File* f : files) ASSERT_EQ(qtest::outcome(vl_close(f)), "ok");
    EXPECT_GE(run.vol->extents_tree.hdr.bthDepth, 2u);
    // Each file gets 150 extents. Three fit in its catalog record and three in each overflow
    // record, which leaves 147 / 3 = 49 records per file, or 98 for both.
    EXPECT_GT(run.vol->extents_tree.hdr.bthNRecs, 60u);
    run.checkpoint();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    run.delete_everything();
}

}  // namespace

}  // namespace quivane
