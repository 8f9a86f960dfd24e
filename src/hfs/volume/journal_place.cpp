// The name of a journal kept away from its medium is made of the medium's
// identity: the device for a device node (its directory says nothing of
// it), the file system and inode for a file. Which place a run writes is
// decided when it opens the medium; a later run looks in both, so a
// directory that became writable in between loses no journal.
#include "hfs/volume/journal_place.h"

#include <cerrno>

#include "platform/host.h"
#include "platform/host_medium.h"

namespace quivane {

namespace {

std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The name of the medium's journal in a journal directory, or "" when the
// medium cannot be told (it is not there).
std::string identity_name(const char* medium) {
    HostFileId id;
    if (host_file_id(medium, &id) != 0) return "";
    HostEntry entry;
    bool device = host_stat_entry(medium, &entry) == 0 && entry.kind == HostEntryKind::device;
    if (device) return "device-" + std::to_string(id.rdev) + "-journal";
    return "file-" + std::to_string(id.device) + "-" + std::to_string(id.inode) + "-journal";
}

// Makes dir and the directories above it that are missing, each private
// to its owner; dir itself must be this user's directory: success, or the
// failure with the host's error number.
Status make_journal_dir(const std::string& dir) {
    for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
        std::string above = dir.substr(0, at);
        HostStat st;
        if (host_stat(above.c_str(), &st) == 0 && st.is_directory) continue;
        if (host_make_private_dir(above.c_str()) != 0)
            return Status::failure(NO_JOURNAL_PLACE, errno);
    }
    if (host_make_private_dir(dir.c_str()) != 0) return Status::failure(NO_JOURNAL_PLACE, errno);
    return {};
}

// 0 when the journal may lie beside the medium, else why not: the host's
// error number, or ENOTSUP for a device node.
int beside_refusal(const char* medium) {
    HostEntry entry;
    if (host_stat_entry(medium, &entry) != 0) return errno;
    if (entry.kind == HostEntryKind::device) return ENOTSUP;
    return host_can_create_in(directory_of(medium).c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::string journal_path(const std::string& medium) {
    return medium + "-journal";
}

std::vector<std::string> journal_places(const char* medium, const std::string& dir) {
    std::vector<std::string> places{journal_path(medium)};
    std::string name = dir.empty() ? "" : identity_name(medium);
    if (!name.empty()) places.push_back(dir + "/" + name);
    return places;
}

Result<std::string> journal_place(const char* medium, const std::string& dir) {
    int error = beside_refusal(medium);
    if (error == 0) return journal_path(medium);
    if (dir.empty() || dir[0] != '/')
        return Status::failure("cannot keep a journal beside the medium", error);
    std::string name = identity_name(medium);
    if (name.empty()) return Status::failure(NO_JOURNAL_PLACE, errno);
    if (Status s = make_journal_dir(dir); !s.ok()) return s;
    return dir + "/" + name;
}

Result<std::string> set_journal_aside(const std::string& path) {
    for (int n = 1; n <= 100; n++) {
        std::string aside = path + ".unused" + (n > 1 ? "-" + std::to_string(n) : "");
        if (host_rename_new(path.c_str(), aside.c_str()) == 0) return aside;
        if (errno != EEXIST) return Status::failure(nullptr, errno);
    }
    return Status::failure(nullptr, EEXIST);
}

}  // namespace quivane
