// Helpers every command shares: error reports in the program's forms,
// bringing the current volume back, the volume information block and the
// absolute path of the current HFS directory.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "api/quivane.h"
#include "cli/invocation.h"
#include "cli/mount_state.h"

namespace quivane {

// One line on stderr about text (a host path or a description), beginning
// with the run's program name, from the failure's message (where the damage
// is included) and error number:
//   "<program>: <text>: <strerror, first letter lowered>"   no message
//   "<program>: <text>: <message> (<strerror>)"              message and error
//   "<program>: <text>: <message>"                           message, error 0
void report_failure(const Invocation& inv, const char* text, const Status& failure);
// The same three forms with the HFS path in double quotes, shown in the
// host's character set.
void report_path_failure(const Invocation& inv, const char* path, const Status& failure);
// The same for a host path, shown as typed.
void report_host_path_failure(const Invocation& inv, const char* path, const Status& failure);

// failure, or, when path begins with a name that no mounted volume has but
// a folder of the current directory has ("Docs:" typed for ":Docs:"), the
// failure that says so:
//   no volume named "Docs"; ":Docs:" is the folder in the current directory
Status explained_path_failure(VolumeRef vol, const char* path, const Status& failure);
// Success, or the failure above for a path that takes such a folder for a
// volume, whether or not what it names exists.
Status folder_taken_for_volume(VolumeRef vol, const char* path);

// Reports patterns that failed to expand: each that takes a folder for a
// volume (folder_taken_for_volume) on a line of its own, or else
// "globbing error".
void report_glob_failure(const Invocation& inv, VolumeRef vol, int count, char* const* patterns);

// "<what>: <strerror>" on stderr, without the program name, for a failure
// its error number alone describes (the state file's).
void report_system_failure(const char* what, const Status& failure);

// Turns HFS operands as typed on the host into the volume's bytes, in place:
// 0, or -1 after a message naming the operand that cannot be converted.
int hfs_operands_from_host(const Invocation& inv, int count, char** operands);

// text with its control characters in the backslash form an escaping
// listing gives them (\n, \t, \033): names in messages can neither drive
// the terminal nor break the one-line report.
std::string shown(const char* text);

// "<program>: <formatted text>\n" on stderr.
void report_message(const Invocation& inv, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// "Usage: <program> <arguments>\n" on stderr.
void report_usage(const Invocation& inv, const char* arguments);

// Mounts the record's medium, checks it still carries the recorded volume
// (name and creation date) and enters the recorded directory, or the root
// when that has vanished. The volume (unmount() it where the outcome
// counts), or a null one after a message on stderr (also when record is
// null: no current volume).
MountedVolume mount_current_volume(const Invocation& inv, const MountRecord* record,
                                   MountAccess access);
// mount_current_volume for a command that changes the volume (read-write
// when the medium allows): null, after the message, also when the recorded
// directory no longer exists, so that nothing is done in the root instead.
MountedVolume mount_volume_to_change(const Invocation& inv, const MountRecord* record);

// Runs op() (returning a Status) as one operation of the volume: a failed
// one is undone, so that it leaves the volume as it was. op's outcome; the
// failure to begin (op not run) or to undo it when there is one.
template <typename Op>
Status run_operation(VolumeRef vol, Op op) {
    Result<VolumeOperation> begun = vol.begin_operation();
    if (!begun.ok()) return begun.status();
    Status done = op();
    Status ended = done.ok() ? std::move(*begun).commit() : std::move(*begun).undo();
    return done.ok() || ended.ok() ? done : ended;
}

// The four lines of volume information on stdout.
void print_volume_info(const VolumeInfo& info);

// "VolumeName:Dir:...:Dir" of the current directory (the volume name alone
// at the root), or the failure (ENOMEM with a null message when memory runs
// out).
Result<std::string> absolute_cwd_path(VolumeRef vol);

}  // namespace quivane
