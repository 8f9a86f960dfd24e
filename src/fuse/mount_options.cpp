/*
 * Builds a MountOptions from the command line. The defaults go in first, then the environment
 * variable, then the words from left to right, so that a later option overrides an earlier one.
 * Words that are no options are gathered on the way and shared out as medium, partition and
 * mountpoint once the loop is over. The first word found wrong ends the parse, and the half-filled
 * options are dropped with it.
 */
#include "fuse/mount_options.h"

#include <strings.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace quivane {

namespace {

Status wrong(const std::string& what) {
    return Status::made_failure(what, EINVAL);
}

// A number of the base, the whole word: it, or nothing.
template <typename T>
bool number_of(std::string_view text, int base, T& out) {
    // from_chars skips no blanks and takes no plus sign, and a number too large for T comes back
    // in ec. The test at == end refuses trailing characters: "12x" stops at the x. By then out
    // already holds 12, so a caller must not use it after false.
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    auto [at, ec] = std::from_chars(text.data(), end, out, base);
    return ec == std::errc() && at == end;
}

Status take_code(std::string_view value, const char* key, FourCC& code) {
    // The length is counted in bytes, so a letter that UTF-8 writes in two bytes counts twice.
    if (value.size() != 4) return wrong(std::string(key) + " must be four characters");
    code = FourCC::of(value);
    return {};
}

// One option of a -o list: taken here, or passed on to libfuse.
Status take_option(std::string_view word, MountOptions& o) {
    // Without a '=', eq is npos and key is the whole word. Only the first '=' splits, so a value
    // may hold others. has_value tells "type=" (an empty value) from a bare "type".
    size_t eq = word.find('=');
    std::string_view key = word.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : word.substr(eq + 1);
    bool has_value = eq != std::string_view::npos;
    auto bad = [&] { return wrong("bad option " + std::string(word)); };
    if (key == "uid" && has_value) return number_of(value, 10, o.uid) ? Status{} : bad();
    if (key == "gid" && has_value) return number_of(value, 10, o.gid) ? Status{} : bad();
    // A plain umask sets both masks, so order matters: umask=022,dir_umask=077 leaves 022 for
    // files and 077 for folders, while the reverse order leaves 022 for both.
    if (key == "umask" || key == "file_umask" || key == "dir_umask") {
        mode_t mask = 0;
        // The number is read as octal into a local, so a refused value leaves both masks as they
        // were. 0777 is the highest allowed: 1000 is refused.
        if (!has_value || !number_of(value, 8, mask) || mask > 0777) return bad();
        if (key != "dir_umask") o.file_umask = mask;
        if (key != "file_umask") o.dir_umask = mask;
        return {};
    }
    if (key == "type" && has_value) return take_code(value, "type", o.type);
    if (key == "creator" && has_value) return take_code(value, "creator", o.creator);
    if (key == "part" && has_value) {
        return number_of(value, 10, o.partition) && o.partition >= 1 ? Status{} : bad();
    }
    if (word == "nosync") {
        o.synced = false;
        return {};
    }
    if (word == "ro") o.read_only = true;
    if (word == "rw") o.read_only = false;
    if (word == "rw" || word == "ro") return {};  // the kernel's flag follows the volume
    // Each option goes on as one argument of its own: allow_other becomes -oallow_other. A bare
    // uid, gid, type, creator or part, without a '=', also ends up here.
    o.fuse_args.push_back("-o" + std::string(word));
    return {};
}

Status take_option_list(std::string_view list, MountOptions& o) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view word = list.substr(0, comma);
        // Empty words are skipped, so "ro,,nosync," reads the same as "ro,nosync".
        if (!word.empty()) {
            if (Status s = take_option(word, o); !s.ok()) return s;
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return {};
}

// QUIVANE_SYNC, in the commands' words: whether write-outs wait.
Status take_sync_variable(MountOptions& o) {
    // Unset, empty and "yes" all leave the default, which is to wait. No option sets synced back
    // to true, so a "no" here holds for the whole command line.
    const char* chosen = getenv("QUIVANE_SYNC");
    if (!chosen || !*chosen || strcasecmp(chosen, "yes") == 0) return {};
    if (strcasecmp(chosen, "no") == 0) {
        o.synced = false;
        return {};
    }
    return wrong(std::string("QUIVANE_SYNC: `") + chosen + "' is neither yes nor no");
}

Status take_operands(const std::vector<std::string>& operands, MountOptions& o) {
    // With two operands they are medium and mountpoint; a third one in the middle is the
    // partition, which is why the ends are taken with front and back.
    if (operands.size() < 2 || operands.size() > 3)
        return wrong("usage: qfuse [-f] [-d] [-o options] medium [partition] mountpoint");
    o.medium = operands.front();
    o.mountpoint = operands.back();
    if (operands.size() == 3) {
        int part = 0;
        if (!number_of(std::string_view(operands[1]), 10, part) || part < 1)
            return wrong("bad partition " + operands[1]);
        // This runs after the options were read, so a partition operand wins over part=.
        o.partition = part;
    }
    return {};
}

}  // namespace

Result<MountOptions> parse_mount_options(const std::vector<std::string>& args, mode_t umask,
                                         uid_t uid, gid_t gid) {
    MountOptions o;
    o.uid = uid;
    o.gid = gid;
    o.file_umask = o.dir_umask = umask & 0777;
    // Takes the place of argv[0], so it must be pushed before any option is.
    o.fuse_args.push_back("qfuse");
    if (Status s = take_sync_variable(o); !s.ok()) return s;
    std::vector<std::string> operands;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            o.help = true;
        } else if (a == "-V" || a == "--version") {
            o.version = true;
        } else if (a == "-f") {
            o.foreground = true;
        } else if (a == "-d" || a == "-odebug") {
            // Tested ahead of the general -o branches, which would pass -odebug on as an option
            // for libfuse without setting these flags.
            o.debug = o.foreground = true;
        } else if (a == "-s") {
            // Requests are served one at a time in any case.
        } else if (a == "-o") {
            // The next word is taken as the list whatever it looks like, even when it starts with
            // '-'.
            if (++i == args.size()) return wrong("-o needs a list of options");
            if (Status s = take_option_list(args[i], o); !s.ok()) return s;
        } else if (a.size() > 2 && a.compare(0, 2, "-o") == 0) {
            if (Status s = take_option_list(std::string_view(a).substr(2), o); !s.ok()) return s;
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" is too short for this branch and counts as an operand.
            return wrong("unknown option " + a);
        } else {
            operands.push_back(a);
        }
    }
    // Help and version need no operands, so they return before these are counted. The loop has
    // still read all words by then: an unknown option fails even beside -h.
    if (o.help || o.version) return o;
    if (Status s = take_operands(operands, o); !s.ok()) return s;
    return o;
}

const char* mount_usage() {
    // A string literal: the caller must not free it. Nothing ties the text to the parser, so a
    // change to the options there has to be repeated here.
    return "usage: qfuse [-f] [-d] [-o options] medium [partition] mountpoint\n"
           "\n"
           "Mounts the HFS volume on medium (an image, a partition of a device image\n"
           "or a device) at mountpoint; unmount with fusermount3 -u mountpoint.\n"
           "\n"
           "  -f               stay in the foreground\n"
           "  -d               debug: log every request (implies -f)\n"
           "  -o uid=N,gid=N   the owner entries show (the mounting user)\n"
           "  -o umask=OCT     bits files and folders do not show (the umask)\n"
           "  -o file_umask=OCT, dir_umask=OCT   the same for files or folders alone\n"
           "  -o type=TYPE,creator=CREA          of files created (\"????\")\n"
           "  -o part=N        the Nth Apple_HFS partition of a partitioned medium\n"
           "  -o ro            mount for reading only\n"
           "  -o nosync        write-outs do not wait for the medium (QUIVANE_SYNC=no)\n"
           "Other -o options (allow_other, auto_unmount, ...) go to the kernel's mount.\n";
}

}  // namespace quivane
