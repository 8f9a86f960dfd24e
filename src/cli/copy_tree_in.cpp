// qcopy -R from the host onto the volume. A directory is read in full and
// sorted before anything is copied, so that "._name" headers and
// ".DS_Store" files are known to be consumed rather than copied; folders
// take their Finder information and dates after their contents, since
// every file created in a folder changes its modification date.
//
// AppleDouble headers are found where the usual tools leave them, each
// only where it cannot be taken for something else: "._name" beside the
// file or folder; "name.rsrc" beside the file name when it is an
// AppleDouble header and no "._name" is there (an unarchiver's layout); and
// in a "__MACOSX" directory beside the tree's entries that holds nothing
// but directories and AppleDouble "._" headers (a zip's layout), at the
// same relative path, "__MACOSX/dir/._name" for "dir/name".
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <unordered_set>
#include <vector>

#include "cli/copy_tree.h"
#include "cli/copy_tree_common.h"
#include "convert/apple_files.h"
#include "convert/automatic.h"
#include "convert/convert.h"
#include "convert/tree_names.h"
#include "platform/host_tree.h"
#include "platform/interrupt.h"
#include "util/codec.h"

namespace quivane {

namespace {

using tree::join;

bool starts_with(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() > suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The extension a host file of this mode carries, cut from its HFS name.
const char* extension_of(char mode) {
    switch (mode) {
        case 'm':
            return ".bin";
        case 'b':
            return ".hqx";
        case 't':
            return ".txt";
        case 's':
            return ".as";
        default:
            return "";
    }
}

// A tree copies in as AppleSingle unless an option names another conversion.
CopyInConversion conversion_of(char mode) {
    CopyInConversion explicit_one = explicit_copyin(mode);
    return explicit_one ? explicit_one : copyin_applesingle;
}

// What this run has put in one folder: the names of its files and of its
// subfolders, each by its key in the order names compare in (without case),
// so that a name is checked in constant time however many the folder holds;
// and whether this run made the folder, so that nothing else is in it.
struct FolderMade {
    bool fresh = false;
    std::unordered_set<std::string> files;
    std::unordered_set<std::string> folders;
};

struct InWalk {
    const Invocation& inv;
    VolumeRef vol;
    TreeOptions opt;
    CopyProgress& progress;
    int result = 0;
    // The files this run made, handed to each conversion: one that knows
    // them looks at its place first and, finding it empty, tries no
    // deletion there. None of them is replaced: no name goes twice into
    // one folder's FolderMade.
    CopyInNames run_files{};

    // Subjects are host paths, but for the HFS target of the copy.
    void fail(const std::string& subject, const char* message) {
        tree::report(inv, progress, true, subject, message);
        result = 1;
    }
    void fail_target(const char* target, const char* message) {
        tree::report(inv, progress, false, target, message);
        result = 1;
    }
    void fail_target(const char* target, const Status& failure) {
        tree::report(inv, progress, false, target, failure);
        result = 1;
    }
    void fail(const std::string& subject, const Status& failure) {
        tree::report(inv, progress, true, subject, failure);
        result = 1;
    }
    // With the system's text for err, taken by the caller straight after the
    // host call that failed.
    void fail_errno(const std::string& subject, int err) {
        tree::report_errno(inv, progress, subject, err);
        result = 1;
    }

    // Creates the folder (at a path, or as name in folder dir) and reads its
    // entry, as one operation: the entry, or the failure.
    Result<Entry> make_folder(const char* path) {
        Result<Entry> ent = Status::failure(nullptr, ENOENT);
        Status s = run_operation(vol, [&] {
            Status made = vol.make_dir(path);
            if (made.ok()) ent = vol.stat(path);
            return made.ok() ? ent.status() : made;
        });
        if (!s.ok()) return s;
        return ent;
    }
    Result<Entry> make_folder(uint32_t dir, const std::string& name) {
        Result<Entry> ent = Status::failure(nullptr, ENOENT);
        Status s = run_operation(vol, [&] {
            Status made = vol.make_dir(dir, name);
            if (made.ok()) ent = vol.stat(dir, name);
            return made.ok() ? ent.status() : made;
        });
        if (!s.ok()) return s;
        return ent;
    }

    void copy_folder(const std::string& path, uint32_t id, int depth, bool fresh,
                     std::string shadow);
    void copy_entry(const std::string& dir, const std::string& name,
                    const std::set<std::string>& names, uint32_t id, FolderMade& made, int depth,
                    const std::string& shadow);
    void copy_file(const std::string& subject, const std::string& data,
                   const std::string& host_name, const std::string& header, uint32_t id,
                   FolderMade& made, uint64_t size);
    void copy_subfolder(const std::string& path, const std::string& name, uint32_t id, int depth,
                        FolderMade* parent, const std::string& shadow);
    bool folder_in_the_way(uint32_t id, const std::string& name, const std::string& key,
                           const FolderMade& made);
    bool finish_folder(const std::string& path, const HfsPlace& folder, bool created, time_t mtime,
                       const std::string& shadow_header = {});
};

// Whether the host directory at path holds nothing but directories and
// AppleDouble "._" headers, as a zip's "__MACOSX" does, depth levels deep
// at most.
bool only_headers(const std::string& path, int depth) {
    std::vector<std::string> listing;
    if (depth > tree::MAX_DEPTH || host_list_directory(path, &listing) != 0) return false;
    for (const std::string& name : listing) {
        const std::string p = join(path, name);
        HostNode node;
        if (host_inspect(p, false, &node) != 0) return false;
        if (node.kind == HostKind::directory) {
            if (!only_headers(p, depth + 1)) return false;
        } else if (node.kind != HostKind::regular || !starts_with(name, "._") ||
                   !host_file_has_magic(p, APPLEDOUBLE_MAGIC)) {
            return false;
        }
    }
    return true;
}

// The AppleDouble header at path, if it is one: path, else "".
std::string header_at(const std::string& path) {
    return host_file_has_magic(path, APPLEDOUBLE_MAGIC) ? path : std::string();
}

// The header of the entry name in the host directory dir (whose entries are
// names, and whose "__MACOSX" counterpart is shadow, or ""): "._name"
// beside it, else in the shadow; with rsrc (a file), "name.rsrc" beside it
// when no "._name" is there; "" when it has none.
std::string header_of(const std::string& dir, const std::string& name,
                      const std::set<std::string>& names, const std::string& shadow, bool rsrc) {
    if (names.count("._" + name)) return header_at(join(dir, "._" + name));
    if (rsrc && names.count(name + ".rsrc")) {
        std::string h = header_at(join(dir, name + ".rsrc"));
        if (!h.empty()) return h;
    }
    return shadow.empty() ? std::string() : header_at(join(shadow, "._" + name));
}

// Whether a folder named name (whose key is key) is in folder id, where a
// file of that name is to go. In a folder this run made, only a subfolder it
// made can be: the catalog need not be asked.
bool InWalk::folder_in_the_way(uint32_t id, const std::string& name, const std::string& key,
                               const FolderMade& made) {
    if (made.fresh) return made.folders.count(key) != 0;
    Result<Entry> ent = vol.stat(id, name);
    return ent.ok() && ent->is_folder();
}

// The folder's Finder information and dates: from its "._" header beside it
// when there is one, its modification date from the host directory. A
// folder that existed before and has no header keeps its own. true, or
// false after reporting.
bool InWalk::finish_folder(const std::string& path, const HfsPlace& folder, bool created,
                           time_t mtime, const std::string& shadow_header) {
    std::string header = appledouble_header_path(path);
    bool has_header = host_file_has_magic(header, APPLEDOUBLE_MAGIC);
    if (!has_header && !shadow_header.empty()) {
        header = shadow_header;
        has_header = true;
    }
    if (!has_header && !created) return true;
    Result<Entry> found = folder.dir ? vol.stat(folder.dir, folder.name) : vol.stat(folder.name);
    if (!found.ok()) {
        fail(path, found.status());
        return false;
    }
    Entry& ent = *found;
    bool dated = false;
    if (has_header) {
        if (Status s = appledouble_read_folder(header, &ent, false, &dated); !s.ok()) {
            fail(header, s);
            return false;
        }
    }
    if (!dated) ent.created = mtime;
    ent.modified = mtime;
    Status set = run_operation(vol, [&] {
        return folder.dir ? vol.set_attributes(folder.dir, folder.name, ent)
                          : vol.set_attributes(folder.name, ent);
    });
    if (!set.ok()) {
        fail(path, set);
        return false;
    }
    return true;
}

// Copies one file: its data from data (empty for a "._" header alone), its
// header from header (empty: none); subject names it in messages.
void InWalk::copy_file(const std::string& subject, const std::string& data,
                       const std::string& host_name, const std::string& header, uint32_t id,
                       FolderMade& made, uint64_t size) {
    char mode = opt.mode;
    if (data.empty())
        mode = 'd';
    else if (mode == 'a' && host_file_has_magic(data, APPLESINGLE_MAGIC))
        mode = 's';
    std::string base = host_name;
    std::string extension = extension_of(mode);
    if (!extension.empty() && ends_with(base, extension))
        base.resize(base.size() - extension.size());
    std::string name;
    std::string problem;
    if (!tree_hfs_name(base, &name, &problem)) return fail(subject, problem.c_str());
    std::string key = mac_name_key(name);
    if (!made.files.insert(key).second)
        return fail(subject, "name already used by another file of this copy");
    if (folder_in_the_way(id, name, key, made))
        return fail(subject, "a folder of that name is in the way");
    HfsPlace dest(id, name.c_str());
    // Each file is one operation: a failed copy is undone whole.
    Status r = run_operation(vol, [&] {
        std::string source = data;
        return mode == 'a' || mode == 'd'
                   ? appledouble_copyin(vol, data, header, dest, name.c_str(), &run_files)
                   : conversion_of(mode)(source.data(), vol, dest, &run_files);
    });
    if (!r.ok()) {
        if (!interrupted()) fail(subject, r);
        result = 1;
        return;
    }
    progress.file_done(size);
}

// Copies the host directory at path as the folder host_name in folder id,
// noting it in parent (what this run put there) when given.
void InWalk::copy_subfolder(const std::string& path, const std::string& host_name, uint32_t id,
                            int depth, FolderMade* parent, const std::string& shadow) {
    std::string name;
    std::string problem;
    if (!tree_hfs_name(host_name, &name, &problem)) return fail(path, problem.c_str());
    if (depth >= tree::MAX_DEPTH) return fail(path, "folders nested too deep");
    bool created = false;
    Result<Entry> ent = vol.stat(id, name);
    if (!ent.ok()) {
        ent = make_folder(id, name);
        if (!ent.ok()) return fail(path, ent.status());
        created = true;
    } else if (!ent->is_folder()) {
        return fail(path, "a file of that name is in the way");
    }
    if (parent) parent->folders.insert(mac_name_key(name));
    HostNode node;
    host_inspect(path, true, &node);
    const std::string inner = shadow.empty() ? shadow : join(shadow, host_name);
    copy_folder(path, ent->id, depth + 1, created, inner);
    const std::string header = shadow.empty() ? shadow : header_at(join(shadow, "._" + host_name));
    finish_folder(path, HfsPlace(id, name.c_str()), created, node.mtime, header);
}

void InWalk::copy_entry(const std::string& dir, const std::string& name,
                        const std::set<std::string>& names, uint32_t id, FolderMade& made,
                        int depth, const std::string& shadow) {
    std::string path = join(dir, name);
    if (name == ".DS_Store") return;  // the Finder's window state: consumed, not copied
    const bool headers = opt.mode == 'a' || opt.mode == 'd';
    bool header_only = false;
    if (starts_with(name, "._") && name.size() > 2) {
        // A header belongs to its file or folder beside it; alone, it is a
        // file whose data fork is empty.
        if (names.count(name.substr(2))) return;
        if (host_file_has_magic(path, APPLEDOUBLE_MAGIC)) header_only = true;
    }
    // "name.rsrc" that is the header of the file name beside it.
    if (headers && ends_with(name, ".rsrc")) {
        const std::string file = name.substr(0, name.size() - 5);
        HostNode beside;
        if (names.count(file) && !names.count("._" + file) &&
            host_inspect(join(dir, file), opt.follow_links, &beside) == 0 &&
            beside.kind == HostKind::regular && !header_at(path).empty())
            return;
    }
    HostNode node;
    if (host_inspect(path, opt.follow_links, &node) != 0) return fail_errno(path, errno);
    switch (node.kind) {
        case HostKind::directory:
            if (name == "__MACOSX" && headers && only_headers(path, 1))
                return;  // a zip's headers, read beside the entries they belong to
            return copy_subfolder(path, name, id, depth, &made, shadow);
        case HostKind::regular:
            break;
        case HostKind::missing:
            return fail(path, "vanished while copying");
        case HostKind::symlink:
            tree::report(inv, progress, true, path, "symbolic link skipped");
            return;
        default:
            tree::report(inv, progress, true, path, "not a regular file, skipped");
            return;
    }
    if (header_only) {
        std::string file = name.substr(2);
        return copy_file(path, "", file, path, id, made, static_cast<uint64_t>(node.size));
    }
    std::string header = headers ? header_of(dir, name, names, shadow, true) : std::string();
    copy_file(path, path, name, header, id, made, static_cast<uint64_t>(node.size));
}

// Copies what the host directory at path holds into folder id, which this
// run has just made when fresh.
// shadow is the directory's counterpart in a "__MACOSX" directory above,
// or "".
void InWalk::copy_folder(const std::string& path, uint32_t id, int depth, bool fresh,
                         std::string shadow) {
    std::vector<std::string> listing;
    if (host_list_directory(path, &listing) != 0) return fail_errno(path, errno);
    std::set<std::string> names(listing.begin(), listing.end());
    if (names.count("__MACOSX") && (opt.mode == 'a' || opt.mode == 'd') &&
        only_headers(join(path, "__MACOSX"), 1))
        shadow = join(path, "__MACOSX");
    FolderMade made;
    made.fresh = fresh;
    made.files.reserve(listing.size());
    for (const std::string& name : listing) {
        if (interrupted()) {
            result = 1;
            return;
        }
        copy_entry(path, name, names, id, made, depth, shadow);
    }
}

// The last component of a host path, trailing slashes ignored.
std::string base_name(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int copy_tree_in(const Invocation& inv, VolumeRef vol, const std::string& source,
                 const char* target, const TreeOptions& opt, CopyProgress& progress) {
    InWalk walk{inv, vol, opt, progress};
    if (Result<Entry> ent = vol.stat(target); ent.ok()) {
        if (!ent->is_folder()) {
            walk.fail_target(target, "a file of that name is in the way");
            return 1;
        }
        // Into an existing folder, under the source's own name; "." and
        // ".." have none, so their contents go into the folder itself.
        std::string base = base_name(source);
        if (base == "." || base == "..")
            walk.copy_folder(source, ent->id, 1, false, {});
        else
            walk.copy_subfolder(source, base, ent->id, 0, nullptr, {});
        return walk.result;
    }
    HostNode node;
    host_inspect(source, true, &node);
    Result<Entry> made = walk.make_folder(target);
    if (!made.ok()) {
        walk.fail_target(target, made.status());
        return 1;
    }
    walk.copy_folder(source, made->id, 1, true, {});
    walk.finish_folder(source, target, true, node.mtime);
    return walk.result;
}

}  // namespace quivane
