// A file system of the test's own behind the C++ interface: a tiny volume
// for reading only, held in memory, added to a session and mounted, listed,
// stated and read through the calls the commands make; every change
// refused with its read-only failure; media it does not know still offered
// to HFS, whose words for them stand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/quivane.h"
#include "api_fixture.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

using Names = std::vector<std::string>;

// The root's own parent is recorded as 1, an id that no node has; find() uses that to tell that it
// cannot go further up.
constexpr uint32_t ROOT = 2;
constexpr uint32_t FOLDER = 17;

// Nodes link upwards by parent id alone. The children of a folder are found by scanning the table
// for nodes whose parent is its id, so ids must be unique and a folder must not list what it
// holds.
struct Node {
    uint32_t id;
    uint32_t parent;
    const char* name;
    EntryKind kind;
    std::string data;
    std::string resource;
};

// "Tiny": a root holding ReadMe and Folder, Folder holding Inner. Its media
// are host files beginning with TINYFS and a newline ("TINYFS!" and a
// newline: a damaged one); the volume itself lies in memory. It counts what
// it has open, so that a test sees every handle given back.
class TinyFileSystem final : public FileSystem {
   public:
    // The counters are mutable because the overrides that change them are const. This one rises on
    // every mount() call, declined ones included, and never falls; the other three rise when a
    // handle is made and fall when it is given back, so zero means nothing is left open.
    mutable int offers = 0;  // media it was offered
    mutable int volumes = 0;
    mutable int forks = 0;
    mutable int listings = 0;

    const char* name() const override { return "Tiny"; }
    // The class overrides no call that changes a volume, so the read-only failures the tests
    // expect are made outside it, with the "Tiny" of name() in their words.
    bool can_write() const override { return false; }

    // Three answers are possible: declined leaves the medium to the next file system, failed
    // claims it and ends the search, and mounted hands over a volume. The medium is recognised
    // before the access is looked at, so a foreign one is declined whatever access was asked for.
    MountAttempt mount(const MountRequest& request) const override {
        offers++;
        std::ifstream medium(request.path, std::ios::binary);
        // Zeroed first, so that a medium that is too short or cannot be opened compares unequal to
        // both signatures and is declined, with no need to check the stream.
        char head[7] = {};
        medium.read(head, sizeof head);
        // The two signatures differ in their seventh byte alone, '!' against a newline, which is
        // why seven bytes are read and compared.
        if (std::memcmp(head, "TINYFS!", 7) == 0)
            return MountAttempt::failed(Status::damage("the tiny volume is damaged"));
        if (std::memcmp(head, "TINYFS\n", 7) != 0) return MountAttempt::declined();
        // A file system that cannot write is never asked to.
        if (request.access != MountAccess::read_only)
            return MountAttempt::failed(Status::failure("asked to write", EINVAL));
        // Counted after the last refusal, so a failed or declined mount leaves nothing to give
        // back. The new volume starts with the root as its current folder.
        volumes++;
        return MountAttempt::mounted(handle(new Volume{request.path, ROOT}));
    }

    // Open forks and listings hold no pointer to the Volume, so deleting it does not leave them
    // dangling.
    Status unmount(DriverVolume* vol) const override {
        delete own(vol);
        volumes--;
        return {};
    }

    // The counts agree with tree(): the files are ReadMe and Inner, the one folder is Folder, and
    // the root is not counted.
    Result<VolumeInfo> info(DriverVolume*) const override {
        VolumeInfo info;
        info.name = "Tiny";
        info.locked = true;
        info.total_bytes = 400 * 1024;
        info.block_size = 1024;
        info.files = 2;
        info.folders = 1;
        info.created = 1000000000;
        return info;
    }

    // Compares the text of the path with the one given at mount; another spelling of the same host
    // file does not match.
    bool is_medium(DriverVolume* vol, const char* host_path) const override {
        return own(vol)->medium == host_path;
    }

    // The path is resolved from the present current folder, and that folder stays as it was unless
    // the path leads to a folder.
    Status change_dir(DriverVolume* vol, const char* path) const override {
        Result<const Node*> node = find(vol, path);
        if (!node.ok()) return node.status();
        if ((*node)->kind != EntryKind::folder) return Status::failure(nullptr, ENOTDIR);
        own(vol)->cwd = (*node)->id;
        return {};
    }

    uint32_t cwd(DriverVolume* vol) const override { return own(vol)->cwd; }

    // Unlike change_dir(), which answers ENOTDIR for a file, this treats a file's id like an
    // unknown one and answers ENOENT. The check keeps cwd the id of an existing folder, which
    // find() relies on.
    Status set_cwd(DriverVolume* vol, uint32_t folder) const override {
        const Node* node = by_id(folder);
        if (!node || node->kind != EntryKind::folder) return Status::failure(nullptr, ENOENT);
        own(vol)->cwd = folder;
        return {};
    }

    // For the root this gives 1 as the parent, as the table has it.
    Result<FolderThread> folder_thread(DriverVolume*, uint32_t folder) const override {
        const Node* node = by_id(folder);
        if (!node || node->kind != EntryKind::folder) return Status::failure(nullptr, ENOENT);
        return FolderThread{node->parent, node->name};
    }

    Result<Entry> stat(DriverVolume* vol, const char* path) const override {
        Result<const Node*> node = find(vol, path);
        if (!node.ok()) return node.status();
        return entry_of(**node);
    }

    // The name goes to child() as it stands, without the path rules of find(): a colon in it is
    // not a separator, and the current folder plays no part.
    Result<Entry> stat_in(DriverVolume*, uint32_t folder, const char* name) const override {
        Result<const Node*> node = child(folder, name);
        if (!node.ok()) return node.status();
        return entry_of(**node);
    }

    Result<DriverListing*> list(DriverVolume* vol, const char* path) const override {
        Result<const Node*> node = find(vol, path);
        if (!node.ok()) return node.status();
        return list_folder(vol, (*node)->id);
    }

    // Separates an id that does not exist (ENOENT) from one that is a file (ENOTDIR). list()
    // leaves that second check to this method, so listing ":ReadMe" fails here, before anything is
    // allocated or counted.
    Result<DriverListing*> list_folder(DriverVolume*, uint32_t folder) const override {
        const Node* node = by_id(folder);
        if (!node) return Status::failure(nullptr, ENOENT);
        if (node->kind != EntryKind::folder) return Status::failure(nullptr, ENOTDIR);
        listings++;
        return reinterpret_cast<DriverListing*>(new Listing{folder, 0});
    }

    // Scans the table from where the last call stopped. For the root: index 0 is the root itself,
    // with parent 1, and is skipped; ReadMe at 1 is returned, then Folder at 2; Inner at 3 belongs
    // to 17 and is skipped; at 4 the listing ends.
    Result<bool> next_entry(DriverListing* dir, Entry& entry) const override {
        Listing* listing = reinterpret_cast<Listing*>(dir);
        for (; listing->at < tree().size(); listing->at++) {
            const Node& node = tree()[listing->at];
            if (node.parent != listing->folder) continue;
            // Returning skips the loop's own increment, so the position is moved here; otherwise
            // each call would give the same entry again.
            listing->at++;
            entry = entry_of(node);
            return true;
        }
        // The position stays at the end of the table, so further calls answer false too, and the
        // caller's entry is left untouched.
        return false;
    }

    void close_listing(DriverListing* dir) const override {
        delete reinterpret_cast<Listing*>(dir);
        listings--;
    }

    Result<DriverFork*> open(DriverVolume* vol, const char* path) const override {
        Result<const Node*> node = find(vol, path);
        if (!node.ok()) return node.status();
        return open_node(**node);
    }

    Result<DriverFork*> open_in(DriverVolume*, uint32_t folder, const char* name) const override {
        Result<const Node*> node = child(folder, name);
        if (!node.ok()) return node.status();
        return open_node(**node);
    }

    // The position must go back to 0 because the forks differ in length: after ReadMe's 26 data
    // bytes are read, a kept position of 26 in the 10-byte resource fork would make the
    // subtraction in read() wrap round.
    Status select_fork(DriverFork* file, Fork fork) const override {
        own(file)->fork = fork;
        own(file)->at = 0;
        return {};
    }

    Fork fork_of(DriverFork* file) const override { return own(file)->fork; }

    // Relies on the position never passing the fork's end, which select_fork(), seek() and this
    // method keep true. At the end it gives 0 bytes and no failure, the sign by which read_rest()
    // stops.
    Result<size_t> read(DriverFork* file, std::span<std::byte> buffer) const override {
        OpenFile& f = *own(file);
        const std::string& bytes = f.bytes();
        size_t n = std::min(buffer.size(), bytes.size() - f.at);
        std::memcpy(buffer.data(), bytes.data() + f.at, n);
        f.at += n;
        return n;
    }

    // The target is held between 0 and the fork's size, so seeking too far either way succeeds and
    // the position reached is returned. With ReadMe's 26 bytes, -8 from the end gives 18. The sums
    // are signed so that a negative target can be seen before it is clamped.
    Result<uint64_t> seek(DriverFork* file, int64_t offset, SeekFrom from) const override {
        OpenFile& f = *own(file);
        int64_t size = static_cast<int64_t>(f.bytes().size());
        int64_t base = from == SeekFrom::start      ? 0
                       : from == SeekFrom::position ? static_cast<int64_t>(f.at)
                                                    : size;
        f.at = static_cast<size_t>(std::clamp<int64_t>(base + offset, 0, size));
        return uint64_t{f.at};
    }

    // Describes the whole file, with both fork sizes, whichever fork is selected.
    Result<Entry> fork_entry(DriverFork* file) const override { return entry_of(*own(file)->node); }

    Status close_fork(DriverFork* file) const override {
        delete own(file);
        forks--;
        return {};
    }

   private:
    // One per mount, owned by the handle from mount() until unmount() deletes it.
    struct Volume {
        std::string medium;
        uint32_t cwd;
    };
    // The node pointer leads into the static table of tree(), so it stays valid for as long as the
    // file is open.
    struct OpenFile {
        const Node* node;
        Fork fork;
        size_t at;
        // Returns a reference into the table, so reading and seeking don't copy the fork.
        const std::string& bytes() const {
            return fork == Fork::data ? node->data : node->resource;
        }
    };
    struct Listing {
        uint32_t folder;
        size_t at;  // the next node of tree() to look at
    };

    // The interface passes volumes, forks and listings around as opaque pointers. Each must be
    // cast back to the very type it was made from: Volume for a DriverVolume, OpenFile for a
    // DriverFork and Listing for a DriverListing.
    static DriverVolume* handle(Volume* vol) { return reinterpret_cast<DriverVolume*>(vol); }
    static Volume* own(DriverVolume* vol) { return reinterpret_cast<Volume*>(vol); }
    static OpenFile* own(DriverFork* file) { return reinterpret_cast<OpenFile*>(file); }

    // Built on first use and constant from then on, so pointers to its nodes stay valid and
    // positions in listings keep their meaning. Its order is the order in which listings give
    // entries.
    static const std::vector<Node>& tree() {
        static const std::vector<Node> nodes = {
            {ROOT, 1, "Tiny", EntryKind::folder, "", ""},
            {16, ROOT, "ReadMe", EntryKind::file, "Hello from a tiny volume.\n", "rsrc bytes"},
            {FOLDER, ROOT, "Folder", EntryKind::folder, "", ""},
            {18, FOLDER, "Inner", EntryKind::file, "inner\n", ""},
        };
        return nodes;
    }

    static const Node* by_id(uint32_t id) {
        for (const Node& node : tree())
            if (node.id == id) return &node;
        return nullptr;
    }

    // Names are compared exactly, case included. A file's id passes as the folder, but no node has
    // it as parent, so the search ends in ENOENT as well.
    static Result<const Node*> child(uint32_t folder, std::string_view name) {
        // Needed for id 1: without this check, "Tiny" looked up in folder 1 would match the root,
        // whose recorded parent is 1.
        if (!by_id(folder)) return Status::failure(nullptr, ENOENT);
        for (const Node& node : tree())
            if (node.parent == folder && name == node.name) return &node;
        return Status::failure(nullptr, ENOENT);
    }

    // The node a path names: "Tiny:A:B" from the root, ":A:B" or "A" from
    // the current folder, an empty component going up one.
    static Result<const Node*> find(DriverVolume* vol, std::string_view path) {
        // Holds the id of an existing node throughout, so the results of by_id() below can be used
        // without a null check.
        uint32_t at = own(vol)->cwd;
        size_t colon = path.find(':');
        // Without a colon the path is a single name in the current folder, so "Tiny" alone does
        // not mean the volume.
        if (colon == std::string_view::npos) return child(at, path);
        if (colon > 0) {
            if (path.substr(0, colon) != "Tiny") return Status::failure(nullptr, ENOENT);
            at = ROOT;
        }
        // Drops everything through the first colon. For ":" or "Tiny:" nothing is left, the loop
        // does not run, and the starting folder is the answer.
        path.remove_prefix(colon + 1);
        // With Folder current, "::" has become ":" here: the empty name before the colon goes up
        // to the root, and the path is then used up. A trailing colon adds no component, so
        // ":Folder:" and ":Folder" name the same node.
        while (!path.empty()) {
            // For the last component find() gives npos, which the minimum turns into the length of
            // what is left.
            size_t end = std::min(path.find(':'), path.size());
            std::string_view name = path.substr(0, end);
            if (name.empty()) {
                // At the root, going up stays at the root. Moving to 1 instead would leave an id
                // without a node, and the next by_id() would give null.
                at = by_id(at)->parent == 1 ? at : by_id(at)->parent;
            } else {
                Result<const Node*> next = child(at, name);
                if (!next.ok()) return next.status();
                at = (*next)->id;
            }
            // The last component has no colon after it, so the step is held to what is left;
            // removing more than the view holds is undefined.
            path.remove_prefix(std::min(end + 1, path.size()));
        }
        return by_id(at);
    }

    // Stats, listings and open files all build their entries here, so they agree about a node.
    static Entry entry_of(const Node& node) {
        Entry entry;
        entry.name = node.name;
        entry.kind = node.kind;
        entry.id = node.id;
        entry.parent = node.parent;
        entry.created = entry.modified = 1000000000;
        if (node.kind == EntryKind::folder) {
            // Each comparison adds 0 or 1, so this counts direct children: 2 for the root, 1 for
            // Folder. What lies deeper is not included.
            for (const Node& n : tree()) entry.valence += n.parent == node.id;
        } else {
            entry.data_size = static_cast<uint32_t>(node.data.size());
            entry.resource_size = static_cast<uint32_t>(node.resource.size());
            entry.type = FourCC("TEXT");
            entry.creator = FourCC("ttxt");
        }
        return entry;
    }

    // Shared by both ways of opening. A file opens at the start of its data fork, and a folder is
    // refused before it is counted.
    Result<DriverFork*> open_node(const Node& node) const {
        if (node.kind == EntryKind::folder) return Status::failure(nullptr, EISDIR);
        forks++;
        return reinterpret_cast<DriverFork*>(new OpenFile{&node, Fork::data, 0});
    }
};

class AddedFileSystem : public ::testing::Test {
   protected:
    // The medium is just the seven bytes of the signature. The file system is not added here, so
    // that mount_tiny() can copy the session before adding it.
    void SetUp() override {
        Result<MountSession> begun = MountSession::begin();
        ASSERT_TRUE(begun.ok());
        session = std::move(*begun);
        medium = dir.file("tiny.img");
        qtest::write_file(medium, "TINYFS\n");
    }

    // Mounted for reading, through a copy of the session made before the
    // file system was added to it: the copy offers the medium to it too.
    MountedVolume mount_tiny() {
        // The copy ends with this function while the mounted volume goes on being used by the
        // tests.
        SessionRef copy = session;
        session.add_file_system(tiny);
        Result<MountedVolume> mounted = copy.mount(medium.c_str(), 0, MountAccess::read_only);
        EXPECT_EQ(qtest::outcome(mounted.status()), "ok");
        return mounted.ok() ? std::move(*mounted) : MountedVolume();
    }

    qtest::ScratchDir dir;
    std::string medium;
    // Declared before the session so that it is destroyed after it: the session works with this
    // very object, as the comparison of file_system() with its address shows.
    TinyFileSystem tiny;
    MountSession session;
};

// The inner block matters: its handles are destroyed at its closing brace, before the counters are
// checked.
TEST_F(AddedFileSystem, ListsStatsAndReadsThroughTheInterface) {
    {
        MountedVolume vol = mount_tiny();
        ASSERT_TRUE(vol);
        EXPECT_EQ(vol.file_system(), &tiny);
        EXPECT_FALSE(vol.file_system()->can_write());
        // There is no volume of the lower interface behind this one, so there is nothing that
        // vl_stat and its like could be given.
        EXPECT_EQ(vol.raw(), nullptr);
        Result<VolumeInfo> info = vol.info();
        ASSERT_TRUE(info.ok());
        EXPECT_EQ(info->name, "Tiny");
        EXPECT_TRUE(info->locked);
        EXPECT_TRUE(vol.is_medium(medium.c_str()));

        EXPECT_EQ(qtest::names_of(vol.list(":")), (Names{"ReadMe", "Folder"}));
        EXPECT_EQ(qtest::names_of(vol.list("Tiny:Folder")), Names{"Inner"});
        EXPECT_EQ(qtest::names_of(vol.list(FOLDER)), Names{"Inner"});
        EXPECT_EQ(vol.list(":ReadMe").status().error(), ENOTDIR);

        Result<Entry> readme = vol.stat(":ReadMe");
        ASSERT_TRUE(readme.ok());
        EXPECT_FALSE(readme->is_folder());
        EXPECT_EQ(readme->data_size, 26u);
        EXPECT_EQ(readme->resource_size, 10u);
        EXPECT_EQ(readme->type, FourCC("TEXT"));
        Result<Entry> folder = vol.stat("Folder");
        ASSERT_TRUE(folder.ok());
        EXPECT_TRUE(folder->is_folder());
        EXPECT_EQ(folder->valence, 1);
        EXPECT_EQ(vol.stat(FOLDER, "Inner")->id, 18u);
        EXPECT_EQ(vol.stat(":Nothing").status().error(), ENOENT);
        // The interface's own check comes first: no file system sees a NUL.
        EXPECT_EQ(vol.stat(std::string_view(":Read\0Me", 8)).status().error(), EINVAL);

        Result<OpenFork> file = vol.open(":ReadMe");
        ASSERT_TRUE(file.ok());
        EXPECT_EQ(file->raw(), nullptr);
        EXPECT_EQ(qtest::read_rest(*file), "Hello from a tiny volume.\n");
        // The position is at the end after the first full read, so the bytes read next show that
        // the seek moved it: 26 - 8 = 18, leaving the eight bytes of "volume." and its newline.
        Result<uint64_t> at = file->seek(-8, SeekFrom::end);
        ASSERT_TRUE(at.ok());
        EXPECT_EQ(*at, 18u);
        EXPECT_EQ(qtest::read_rest(*file), "volume.\n");
        ASSERT_EQ(qtest::outcome(file->select(Fork::resource)), "ok");
        EXPECT_EQ(file->fork(), Fork::resource);
        EXPECT_EQ(qtest::read_rest(*file), "rsrc bytes");
        EXPECT_EQ(file->stat()->name, "ReadMe");
        EXPECT_EQ(file->release(), nullptr);  // nothing to hand over: still open here
        EXPECT_EQ(tiny.forks, 1);
        ASSERT_EQ(qtest::outcome(std::move(*file).close()), "ok");

        // From here on the current folder is Folder, which the plain "Inner" and the "::" below
        // depend on.
        ASSERT_EQ(qtest::outcome(vol.change_dir(":Folder")), "ok");
        EXPECT_EQ(vol.cwd(), FOLDER);
        EXPECT_EQ(vol.stat("Inner")->parent, FOLDER);
        Result<FolderThread> thread = vol.folder_thread(FOLDER);
        ASSERT_TRUE(thread.ok());
        EXPECT_EQ(thread->parent, ROOT);
        EXPECT_EQ(thread->name, "Folder");
        // Left open on purpose, like the listing below, so that the final counts test the handles'
        // destructors and not just explicit closing.
        Result<OpenFork> inner = vol.open(FOLDER, "Inner");
        ASSERT_TRUE(inner.ok());
        EXPECT_EQ(qtest::read_rest(*inner), "inner\n");
        Result<DirListing> listing = vol.list("::");
        ASSERT_TRUE(listing.ok());
        EXPECT_EQ(listing->raw(), nullptr);
        EXPECT_EQ(tiny.listings, 1);
        EXPECT_EQ(vol.release(), nullptr);  // nothing to hand over: still held here
        EXPECT_TRUE(vol);
    }
    // The listing, the file and the volume were all given back as their
    // handles went.
    EXPECT_EQ(tiny.listings, 0);
    EXPECT_EQ(tiny.forks, 0);
    EXPECT_EQ(tiny.volumes, 0);
}

TEST_F(AddedFileSystem, EveryChangeFailsAsReadOnly) {
    MountedVolume vol = mount_tiny();
    ASSERT_TRUE(vol);
    Result<Entry> readme = vol.stat(":ReadMe");
    ASSERT_TRUE(readme.ok());
    Result<OpenFork> file = vol.open(":ReadMe");
    ASSERT_TRUE(file.ok());
    const std::vector<std::byte> bytes = qtest::bytes_of("x");
    // Wraps calls of differing result types as a Status, so one loop can hold them all to the same
    // failure.
    struct Change {
        const char* what;
        std::function<Status()> make;
    };
    const Change changes[] = {
        {"set_attributes", [&] { return vol.set_attributes(":ReadMe", *readme); }},
        {"set_attributes in", [&] { return vol.set_attributes(ROOT, "ReadMe", *readme); }},
        {"make_dir", [&] { return vol.make_dir(":New"); }},
        {"make_dir in", [&] { return vol.make_dir(ROOT, "New"); }},
        {"remove_dir", [&] { return vol.remove_dir(":Folder"); }},
        {"remove", [&] { return vol.remove(":ReadMe"); }},
        {"remove in", [&] { return vol.remove(ROOT, "ReadMe"); }},
        {"rename", [&] { return vol.rename(":ReadMe", ":Other"); }},
        {"create", [&] { return vol.create(":New", "TEXT", "ttxt"); }},
        {"create in", [&] { return vol.create(ROOT, "New", "TEXT", "ttxt"); }},
        {"replacement_fits", [&] { return vol.replacement_fits(":ReadMe", 1, 0).status(); }},
        {"replacement_fits in",
         [&] { return vol.replacement_fits(ROOT, "ReadMe", 1, 0).status(); }},
        {"write", [&] { return file->write(bytes).status(); }},
        {"truncate", [&] { return file->truncate(0); }},
        {"set_attributes of the file", [&] { return file->set_attributes(*readme); }},
    };
    // Each change is tried inside an operation of its own: beginning and undoing one must succeed
    // even on a volume that cannot be written.
    for (const Change& change : changes) {
        Result<VolumeOperation> op = vol.begin_operation();
        ASSERT_TRUE(op.ok()) << change.what;
        EXPECT_EQ(qtest::outcome(change.make()),
                  "Tiny volumes are read-only|" + std::to_string(EROFS))
            << change.what;
        EXPECT_EQ(qtest::outcome(std::move(*op).undo()), "ok") << change.what;
    }
    // Flushing changes nothing, so it succeeds where the changes above fail. The full text read
    // from the file then shows that the refused write and truncate did not move its position
    // either.
    EXPECT_EQ(qtest::outcome(vol.flush()), "ok");
    EXPECT_EQ(qtest::names_of(vol.list(":")), (Names{"ReadMe", "Folder"}));
    EXPECT_EQ(qtest::read_rest(*file), "Hello from a tiny volume.\n");
}

// A file system that cannot write is asked for reading only: a mount that
// must write is refused once it took the medium, one that would like to
// write gets the volume for reading.
TEST_F(AddedFileSystem, MountsForReadingOnly) {
    session.add_file_system(tiny);
    // Had the file system been asked for read_write, the failure would read "asked to write" with
    // EINVAL. The words expected show that it was asked for reading and the refusal came
    // afterwards.
    Result<MountedVolume> writing = session.mount(medium.c_str(), 0, MountAccess::read_write);
    EXPECT_EQ(qtest::outcome(writing.status()),
              "Tiny volumes are read-only|" + std::to_string(EROFS));
    // The volume taken before the refusal must have been given back.
    EXPECT_EQ(tiny.volumes, 0);
    Result<MountedVolume> wanted = session.mount(medium.c_str(), 0, MountAccess::read_write_wanted);
    ASSERT_EQ(qtest::outcome(wanted.status()), "ok");
    EXPECT_TRUE(wanted->info()->locked);
    ASSERT_EQ(qtest::outcome(std::move(*wanted).unmount()), "ok");
    EXPECT_EQ(tiny.volumes, 0);
}

// Media go to the added file system first, and those it does not know on
// to HFS: a volume of it is mounted by it, and a medium neither knows is
// refused in HFS's words. One the added file system knows but refuses is
// not offered further.
TEST_F(AddedFileSystem, OffersOtherMediaToHfs) {
    session.add_file_system(tiny);
    const std::string image = dir.file("hfs.img");
    qtest::make_blank_image(image, 1600);
    ASSERT_EQ(qtest::outcome(session.format(image.c_str(), 0, "Hfs")), "ok");
    {
        Result<MountedVolume> vol = session.mount(image.c_str(), 0, MountAccess::read_write);
        ASSERT_EQ(qtest::outcome(vol.status()), "ok");
        // Formatting did not offer the medium to the added file system; the one offer is the
        // mount's.
        EXPECT_EQ(tiny.offers, 1);
        EXPECT_STREQ(vol->file_system()->name(), "HFS");
        EXPECT_TRUE(vol->file_system()->can_write());
        EXPECT_NE(vol->raw(), nullptr);
        EXPECT_EQ(vol->info()->name, "Hfs");
        ASSERT_EQ(qtest::outcome(vol->make_dir(":Made")), "ok");
        // Unmounted before the checker reads the image, so that it sees the finished volume.
        ASSERT_EQ(qtest::outcome(std::move(*vol).unmount()), "ok");
    }
    EXPECT_VOLUME_CONSISTENT(image);

    // As large as the other cases, 800 blocks of 512 bytes, and zero but for two bytes at offset
    // 1024, the start of the third block.
    std::string mfs(800 * 512, '\0');
    mfs[1024] = static_cast<char>(0xD2);
    mfs[1025] = static_cast<char>(0xD7);
    struct Case {
        const char* what;
        std::string bytes;
        const char* expect;
    };
    // The first two cases are declined by the added file system and get their words from the
    // drivers after it. The third is claimed and failed, so its own words must come back
    // unchanged.
    const Case cases[] = {
        {"zeros", std::string(800 * 512, '\0'),
         "holds only zeros: no volume has been written on it|22"},
        // The MFS driver after HFS's finds the signature and reads the MDB.
        {"MFS", mfs, "damaged MFS volume: bad volume name length|5"},
        {"damaged tiny", "TINYFS!\n" + std::string(800 * 512, '\0'),
         "the tiny volume is damaged|5"},
    };
    for (const Case& c : cases) {
        // One path serves all the cases; each mount must fail, so no volume is holding the file
        // when the next case overwrites it.
        const std::string path = dir.file("other.img");
        qtest::write_file(path, c.bytes);
        Result<MountedVolume> vol = session.mount(path.c_str(), 0, MountAccess::read_only);
        EXPECT_EQ(qtest::outcome(vol.status()), c.expect) << c.what;
    }
    EXPECT_EQ(tiny.volumes, 0);
}

}  // namespace

}  // namespace quivane
