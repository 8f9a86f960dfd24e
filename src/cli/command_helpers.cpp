// Error reports, bringing the current volume back, the volume information
// block and the absolute path of the current directory.
#include "cli/command_helpers.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "platform/charset.h"

namespace quivane {

namespace {

// The three forms shared by both reports; lead is "%s: %s" or "%s: \"%s\"".
void report_with(const Invocation& inv, const char* text, bool quoted, const Status& failure) {
    int err = failure.error();
    std::string shown_text = shown(text);
    const char* subject = shown_text.c_str();
    // A message may quote a name too (a copy refused for a name it shares).
    std::string shown_message = failure.message() ? shown(failure.located_message().c_str()) : "";
    const char* message = failure.message() ? shown_message.c_str() : nullptr;
    const char* e = strerror(err);
    const char* q = quoted ? "\"" : "";
    if (!message) {
        char first = e[0] >= 'A' && e[0] <= 'Z' ? static_cast<char>(e[0] - 'A' + 'a') : e[0];
        fprintf(stderr, "%s: %s%s%s: %c%s\n", inv.program_name, q, subject, q, first,
                e[0] ? e + 1 : "");
    } else if (err != 0) {
        fprintf(stderr, "%s: %s%s%s: %s (%s)\n", inv.program_name, q, subject, q, message, e);
    } else {
        fprintf(stderr, "%s: %s%s%s: %s\n", inv.program_name, q, subject, q, message);
    }
}

void print_date(const char* label, time_t when) {
    const char* text = ctime(&when);
    printf("%s%s", label, text ? text : "(unknown date)\n");
}

}  // namespace

std::string shown(const char* text) {
    std::string out;
    for (const char* p = text; *p; p++) {
        auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
            continue;
        }
        const char* named = c == '\n'   ? "\\n"
                            : c == '\t' ? "\\t"
                            : c == '\r' ? "\\r"
                            : c == '\b' ? "\\b"
                            : c == '\f' ? "\\f"
                                        : nullptr;
        char octal[5];
        if (!named) {
            snprintf(octal, sizeof octal, "\\%03o", c);
            named = octal;
        }
        out += named;
    }
    return out;
}

void report_system_failure(const char* what, const Status& failure) {
    fprintf(stderr, "%s: %s\n", what, strerror(failure.error()));
}

void report_failure(const Invocation& inv, const char* text, const Status& failure) {
    report_with(inv, text, false, failure);
}

void report_path_failure(const Invocation& inv, const char* path, const Status& failure) {
    report_with(inv, host_display(path).c_str(), true, failure);
}

void report_host_path_failure(const Invocation& inv, const char* path, const Status& failure) {
    report_with(inv, path, true, failure);
}

Status folder_taken_for_volume(VolumeRef vol, const char* path) {
    const char* colon = strchr(path, ':');
    if (!colon || colon == path) return {};
    try {
        const std::string first(path, static_cast<size_t>(colon - path));
        if (vol.stat(first + ":").ok()) return {};  // a volume of that name
        Result<Entry> folder = vol.stat(":" + first);
        if (!folder.ok() || !folder->is_folder()) return {};
        const std::string name = host_display(first);
        return Status::made_failure("no volume named \"" + name + "\"; \":" + name +
                                        ":\" is the folder in the current directory",
                                    0);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

Status explained_path_failure(VolumeRef vol, const char* path, const Status& failure) {
    if (failure.error() != ENOENT && failure.error() != ENOTDIR) return failure;
    Status why = folder_taken_for_volume(vol, path);
    return why.ok() ? failure : why;
}

void report_glob_failure(const Invocation& inv, VolumeRef vol, int count, char* const* patterns) {
    bool explained = false;
    for (int i = 0; i < count; i++) {
        if (Status why = folder_taken_for_volume(vol, patterns[i]); !why.ok()) {
            report_path_failure(inv, patterns[i], why);
            explained = true;
        }
    }
    if (!explained) report_message(inv, "globbing error");
}

int hfs_operands_from_host(const Invocation& inv, int count, char** operands) {
    Charset cs = charset_in_force();
    if (!cs.converts()) return 0;
    for (int i = 0; i < count; i++) {
        Converted hfs = hfs_name_from_host(operands[i], cs);
        // Composing and encoding never lengthen UTF-8 text for the scripts
        // iconv offers; should one do so, the operand is refused.
        if (hfs.ok() && hfs.text.size() > strlen(operands[i]))
            hfs.error = "longer on the volume than typed";
        if (!hfs.ok()) {
            report_message(inv, "\"%s\": %s", operands[i], hfs.error.c_str());
            return -1;
        }
        memcpy(operands[i], hfs.text.c_str(), hfs.text.size() + 1);
    }
    return 0;
}

void report_message(const Invocation& inv, const char* format, ...) {
    fprintf(stderr, "%s: ", inv.program_name);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}

void report_usage(const Invocation& inv, const char* arguments) {
    fprintf(stderr, "Usage: %s %s\n", inv.program_name, arguments);
}

namespace {

// mount_current_volume; when the recorded directory has vanished, a
// command that changes the volume refuses rather than act on the root.
MountedVolume mount_recorded(const Invocation& inv, const MountRecord* record, MountAccess access,
                             bool changes) {
    if (!record) {
        fprintf(stderr, "%s: No volume is current; use `qmount' or `qvol'\n", inv.program_name);
        return {};
    }
    Result<MountedVolume> mounted =
        inv.session.mount(record->source_path.c_str(), record->partition, access);
    if (!mounted.ok()) {
        report_failure(inv, record->source_path.c_str(), mounted.status());
        return {};
    }
    MountedVolume vol = std::move(*mounted);
    Result<VolumeInfo> info = vol.info();
    if (!info.ok()) {
        report_failure(inv, record->source_path.c_str(), info.status());
        return {};
    }
    set_unicode_names(info->names_utf8);
    // Name and creation date together tell one volume from another that
    // carries the same name.
    if (record->volume_name != info->name ||
        static_cast<uint32_t>(info->created) != record->created) {
        fprintf(stderr, "%s: Expected volume \"%s\" not found\n", inv.program_name,
                shown(host_display(record->volume_name).c_str()).c_str());
        fprintf(stderr, "%s: Replace media on %s or use `qmount'\n", inv.program_name,
                shown(record->source_path.c_str()).c_str());
        return {};
    }
    if (Status s = vol.change_dir(record->directory.c_str()); !s.ok()) {
        // A damaged catalog is not a vanished directory: refuse the volume
        // with the library's reason rather than go on at the root.
        if (s.error() != ENOENT && s.error() != ENOTDIR) {
            report_failure(inv, record->source_path.c_str(), s);
            return {};
        }
        fprintf(stderr, "%s: Current HFS directory \"%s%s:\" no longer exists%s\n",
                inv.program_name, shown(host_display(record->volume_name).c_str()).c_str(),
                shown(host_display(record->directory).c_str()).c_str(),
                changes ? "; nothing changed (use `qcd')" : "");
        if (changes) return {};
    }
    return vol;
}

}  // namespace

MountedVolume mount_current_volume(const Invocation& inv, const MountRecord* record,
                                   MountAccess access) {
    return mount_recorded(inv, record, access, false);
}

MountedVolume mount_volume_to_change(const Invocation& inv, const MountRecord* record) {
    return mount_recorded(inv, record, MountAccess::read_write_wanted, true);
}

void print_volume_info(const VolumeInfo& info) {
    printf("Volume name is \"%s\"%s\n", host_display(info.name).c_str(),
           info.locked ? " (locked)" : "");
    print_date("Volume was created on ", info.created);
    print_date("Volume was last modified on ", info.modified);
    printf("Volume has %llu bytes free\n", static_cast<unsigned long long>(info.free_bytes));
}

Result<std::string> absolute_cwd_path(VolumeRef vol) {
    // The text is built backwards, from the current directory up, and turned
    // round at the end, so that a deep (or, on a damaged catalog, looping)
    // chain costs time in proportion to its length.
    std::string reversed;
    try {
        uint32_t id = vol.cwd();
        // A chain deeper than any valid catalog allows is a loop in a damaged one.
        for (int depth = 0; id != 1; depth++) {
            if (depth > 65535) return Status::damage("directory chain too deep");
            Result<FolderThread> thread = vol.folder_thread(id);
            if (!thread.ok()) return thread.status();
            id = thread->parent;
            if (!reversed.empty()) reversed += ':';
            const std::string& n = thread->name;
            reversed.append(n.rbegin(), n.rend());
        }
        return std::string(reversed.rbegin(), reversed.rend());
    } catch (const std::bad_alloc&) {
        return Status::failure(nullptr, ENOMEM);
    }
}

}  // namespace quivane
