// qimage: converts a disk image between containers (qimage convert). It
// mounts nothing and leaves the mount state as it is; the conversion is the
// library's (api/image_conversion.h).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/image_conversion.h"
#include "cli/command_helpers.h"
#include "cli/commands.h"

namespace quivane {

namespace {

constexpr const char* QIMAGE_ARGS = "convert [-f format] [-p partition-no] source target";

constexpr OptionHelp QIMAGE_OPTIONS[] = {
    {"-f format",
     "the target's format: raw, diskcopy (DiskCopy 4.2) or udif (.dmg, zlib chunks); without it "
     "the target's name says (.dmg udif, .image or .dc42 diskcopy, else raw)"},
    {"-p partition-no",
     "converts only that Apple_HFS partition of a device image, as a volume image of its own; "
     "without it the whole disk"},
    {nullptr, nullptr},
};

// What qimage convert is asked to do.
struct ConvertArgs {
    bool format_given = false;  // -f
    ImageFormat format = ImageFormat::raw;
    int partition = 0;
    const char* operands[3] = {};  // "convert", source, target
    int count = 0;
};

// The format -f names: true, or false after a message.
bool parse_format(const Invocation& inv, const char* name, ImageFormat* format) {
    if (strcmp(name, "raw") == 0) {
        *format = ImageFormat::raw;
    } else if (strcmp(name, "diskcopy") == 0) {
        *format = ImageFormat::diskcopy;
    } else if (strcmp(name, "udif") == 0) {
        *format = ImageFormat::udif;
    } else {
        report_message(inv, "bad format \"%s\": give raw, diskcopy or udif", name);
        return false;
    }
    return true;
}

// Reads options and operands in any order up to the operands' end: true, or
// false after a message (usage: the caller prints it).
bool parse_convert(const Invocation& inv, int argc, char** argv, ConvertArgs* a, bool* usage) {
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        bool option = (strcmp(word, "-f") == 0 || strcmp(word, "-p") == 0) && i + 1 < argc;
        if (option) {
            const char* value = argv[++i];
            if (word[1] == 'f') {
                if (!parse_format(inv, value, &a->format)) return false;
                a->format_given = true;
            } else if ((a->partition = atoi(value)) < 1) {
                report_message(inv, "bad partition number \"%s\"", value);
                return false;
            }
            continue;
        }
        if (a->count == 3) {
            *usage = true;
            return false;
        }
        a->operands[a->count++] = word;
    }
    if (a->count != 3 || strcmp(a->operands[0], "convert") != 0) {
        *usage = true;
        return false;
    }
    return true;
}

}  // namespace

int cmd_qimage(const Invocation& inv, MountState&, int argc, char** argv) {
    if (print_operation_help(
            inv, argc, argv,
            {QIMAGE_ARGS,
             "Converts a disk image between raw, DiskCopy 4.2 and UDIF (.dmg), whole or one "
             "partition.",
             QIMAGE_OPTIONS}))
        return 0;
    ConvertArgs a;
    bool usage = false;
    if (!parse_convert(inv, argc, argv, &a, &usage)) {
        if (usage) report_usage(inv, QIMAGE_ARGS);
        return 1;
    }
    ConversionRequest request;
    request.source = a.operands[1];
    request.target = a.operands[2];
    request.partition = a.partition;
    request.format = a.format_given ? a.format : image_format_for(request.target);
    Result<ConversionOutcome> done = convert_image(request);
    if (!done.ok()) {
        // An interrupted run is told once, by the program as it ends.
        if (done.status().error() == EINTR) return 1;
        // Where the target is the trouble, the message names the target.
        bool target = done.status().error() == EEXIST;
        report_failure(inv, target ? request.target : request.source, done.status());
        return 1;
    }
    if (!done->source_note.empty())
        report_message(inv, "%s: %s", request.source, done->source_note.c_str());
    return 0;
}

}  // namespace quivane
