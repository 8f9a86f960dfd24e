// qfuse: mounts an HFS volume as a folder of the host through FUSE. The
// medium is mounted first, so that what is wrong with it is told on the
// terminal; then the kernel's mount is made and the daemon serves it until
// it is unmounted or told to end, writing everything out before it goes.
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/quivane.h"
#include "fuse/commit_timer.h"
#include "fuse/daemon_log.h"
#include "fuse/fuse_requests.h"
#include "fuse/mount_options.h"
#include "fuse/mounted_tree.h"
#include "platform/charset.h"
#include "version.h"

namespace quivane {

namespace {

mode_t process_umask() {
    mode_t mask = umask(022);
    umask(mask);
    return mask;
}

// Where the journal of a medium that cannot keep one beside it goes, as
// for the commands: $XDG_STATE_HOME/quivane/journals, else under $HOME.
std::string journal_dir() {
    const char* state = getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') return std::string(state) + "/quivane/journals";
    const char* home = getenv("HOME");
    if (!home || home[0] != '/') return "";
    return std::string(home) + "/.local/state/quivane/journals";
}

void hook_session(MountSession& session, const DaemonLog& log) {
    session.on_lock_wait(
        [&log](const char*) { log.line("waiting for another run to release the medium"); });
    session.on_bitmap_repair([&log](const char*, uint32_t blocks) {
        log.line("volume bitmap repaired: " + std::to_string(blocks) +
                 " blocks in use were marked free");
    });
    session.on_journal_set_aside([&log](const char*, const char* aside, const char* why) {
        log.line(std::string(why) + " was found and set aside as \"" + aside +
                 "\", unused; the volume is as the medium holds it");
    });
}

// The arguments libfuse's session takes: the name the mount shows, the
// kernel's checks of the mode bits, and the options not taken here.
std::vector<std::string> session_args(const MountOptions& o, bool read_only) {
    // libfuse splits option lists at commas: the medium's own are escaped.
    std::string fsname;
    for (char c : o.medium) {
        if (c == ',' || c == '\\') fsname += '\\';
        fsname += c;
    }
    std::vector<std::string> args{"qfuse", "-ofsname=" + fsname, "-osubtype=qfuse",
                                  "-odefault_permissions"};
    if (read_only) args.push_back("-oro");
    if (o.debug) args.push_back("-d");
    args.insert(args.end(), o.fuse_args.begin() + 1, o.fuse_args.end());
    return args;
}

// Serves the mounted volume at the mountpoint: the exit status.
int serve_mount(const MountOptions& o, MountedTree& tree, DaemonLog& log) {
    std::vector<std::string> words = session_args(o, tree.read_only());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    Daemon daemon{tree, log};
    const fuse_lowlevel_ops& ops = request_handlers();
    fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, &daemon);
    fuse_opt_free_args(&args);
    if (!se) return 1;
    int status = 1;
    if (fuse_set_signal_handlers(se) == 0) {
        if (fuse_session_mount(se, o.mountpoint.c_str()) == 0) {
            if (fuse_daemonize(o.foreground ? 1 : 0) == 0) {
                if (!o.foreground) log.to_syslog();
                Status last = serve(se, daemon);
                status = 0;
                if (!last.ok()) {
                    log.line("write-out failed: " + last.located_message());
                    status = 1;
                }
            }
            fuse_session_unmount(se);
        }
        fuse_remove_signal_handlers(se);
    }
    fuse_session_destroy(se);
    return status;
}

int run(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    Result<MountOptions> parsed = parse_mount_options(words, process_umask(), getuid(), getgid());
    if (!parsed.ok()) {
        fprintf(stderr, "qfuse: %s\n", parsed.status().message());
        return 1;
    }
    MountOptions& o = *parsed;
    if (o.help) {
        fputs(mount_usage(), stdout);
        return 0;
    }
    if (o.version) {
        printf("qfuse %s (libfuse %s)\n", QUIVANE_VERSION, fuse_pkgversion());
        return 0;
    }
    TreeSettings settings{o.uid,  o.gid,     o.file_umask,      o.dir_umask,
                          o.type, o.creator, charset_in_force()};
    if (std::string problem = charset_problem(settings.charset); !problem.empty()) {
        fprintf(stderr, "qfuse: %s\n", problem.c_str());
        return 1;
    }
    // Leaving the terminal changes to /: the medium, and the journal named
    // after it, must be found by an absolute path.
    if (char* absolute = realpath(o.medium.c_str(), nullptr)) {
        o.medium = absolute;
        free(absolute);
    }
    DaemonLog log(o.medium);
    Result<MountSession> begun = MountSession::begin();
    if (!begun.ok()) {
        fprintf(stderr, "qfuse: not enough memory\n");
        return 1;
    }
    MountSession& session = *begun;
    hook_session(session, log);
    session.set_journal_dir(journal_dir().c_str());
    session.set_synced_write_out(o.synced);
    Result<MountedVolume> mounted =
        session.mount(o.medium.c_str(), o.partition,
                      o.read_only ? MountAccess::read_only : MountAccess::read_write_wanted);
    if (!mounted.ok()) {
        std::string text = mounted.status().located_message();
        if (text.empty()) text = strerror(mounted.status().error());
        log.line(text);
        return 1;
    }
    MountedVolume& vol = *mounted;
    Result<VolumeInfo> info = vol.info();
    bool read_only = o.read_only || !info.ok() || info->locked;
    if (read_only && !o.read_only) {
        const char* why = vol.readonly_reason();
        log.line(std::string("mounted for reading only: ") +
                 (why ? why : "the medium may not be written"));
    }
    // HFS+ keeps its names as Unicode: they cross as UTF-8 whatever the
    // host's Macintosh script.
    if (info.ok() && info->names_utf8) {
        set_unicode_names(true);
        if (settings.charset.converts()) settings.charset = charset_in_force();
    }
    MountedTree tree(vol, settings, read_only);
    int status = serve_mount(o, tree, log);
    if (Status s = std::move(vol).unmount(); !s.ok()) {
        log.line("unmount failed: " + s.located_message());
        status = 1;
    }
    return status;
}

}  // namespace

}  // namespace quivane

int main(int argc, char** argv) {
    // The host's character set, as the commands take it (platform/charset.h).
    setlocale(LC_CTYPE, "");
    return quivane::run(argc, argv);
}
