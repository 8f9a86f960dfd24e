// The Python module's calls that are more than one call of the C++
// interface (calls.h).
#include "calls.h"

#include <cerrno>
#include <memory>
#include <utility>

namespace quivane::python {

namespace {

// The kIsInvisible bit of the Finder flags.
constexpr uint16_t FINDER_INVISIBLE = 0x4000;

}  // namespace

Entry stat_entry(VolumeHandle& v, const std::string& path) {
    if (!v.mounted()) fail("the volume is not mounted", EBADF, path);
    return take(v.vol().stat(volume_path(path)), path);
}

void set_info(VolumeHandle& v, const std::string& path, const InfoChange& c) {
    v.change(
        [&] {
            // The entry is read first so that what the change does not give goes back through
            // set_attributes with the value it had.
            Result<Entry> found = v.vol().stat(volume_path(path));
            if (!found.ok()) return found.status();
            Entry& e = *found;
            // Flags, the invisible bit and dates are accepted for a folder too; these three are
            // refused before any attribute is written.
            if (c.type || c.creator || c.locked) {
                if (e.is_folder())
                    return Status::failure("a folder has no type, creator or locked bit", EISDIR);
            }
            if (c.type) e.type = *c.type;
            if (c.creator) e.creator = *c.creator;
            if (c.locked) e.locked = *c.locked;
            if (c.flags) e.finder_flags = *c.flags;
            // Applied after the flags, so this bit wins where both are given: flags 0x4000 with
            // invisible false end as 0, flags 0x0001 with invisible true as 0x4001.
            if (c.invisible)
                e.finder_flags = *c.invisible ? e.finder_flags | FINDER_INVISIBLE
                                              : e.finder_flags & ~FINDER_INVISIBLE;
            if (c.created) e.created = *c.created;
            if (c.modified) e.modified = *c.modified;
            if (c.backed_up) e.backed_up = *c.backed_up;
            return v.vol().set_attributes(volume_path(path), e);
        },
        path);
}

std::unique_ptr<ForkHandle> open_fork(VolumeHandle& v, const std::string& path, char mode,
                                      Fork fork, FourCC type, FourCC creator) {
    std::string at = volume_path(path);
    if (!v.mounted()) fail("the volume is not mounted", EBADF, path);
    VolumeOperation op;
    if (mode != 'r') {
        // Begun before the file is looked up or created, so that the creation and the fork's
        // writes are committed or undone together in ForkHandle::close.
        op = take(v.begin(path), path);
        Result<Entry> ent = v.vol().stat(at);
        if (ent.ok() && ent->is_folder()) fail(nullptr, EISDIR, path);
        // ENOENT alone is let through, since the next line answers it by creating the file.
        if (!ent.ok() && ent.status().error() != ENOENT) check(ent.status(), path);
        if (!ent.ok()) check(v.vol().create(at, type, creator), path);
    }
    OpenFork file = take(v.vol().open(at), path);
    if (fork == Fork::resource) check(file.select(Fork::resource), path);
    // Truncating and seeking come after the select, so that they fall on the fork asked for.
    if (mode == 'w') check(file.truncate(0), path);
    if (mode == 'a') take(file.seek(0, SeekFrom::end), path);
    return std::make_unique<ForkHandle>(v.shared_from_this(), std::move(file), std::move(op),
                                        mode != 'r', path);
}

void format_medium(Library& lib, const FormatRequest& r) {
    lib.check_not_mounted(r.path);
    SessionRef session = lib.session();
    const char* path = r.path.c_str();
    if (r.kind == 'd') {
        check(make_diskcopy(path, r.blocks ? r.blocks : 2880, r.label), r.path);
    } else if (r.blocks) {
        check(size_image(path, r.blocks), r.path);
    }
    // Partition 0 stands for the medium as a whole; in a partitioned image the numbers start at 1.
    if (r.kind != 'p') {
        check(session.format(path, 0, r.label), r.path);
        return;
    }
    check(session.make_partition_map(path, r.partitions), r.path);
    // Needs the map made above. Three partitions are formatted as 1, 2 and 3, all with the same
    // label; a failure leaves the later ones unformatted.
    for (int p = 1; p <= r.partitions; p++) check(session.format(path, p, r.label), r.path);
}

}  // namespace quivane::python
