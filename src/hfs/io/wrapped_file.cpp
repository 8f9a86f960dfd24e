// The types of files a wrapper may hold that are refused by name.
#include "hfs/io/wrapped_file.h"

#include <cerrno>
#include <cstring>

namespace quivane {

Status check_wrapped_file(const char (&creator)[4]) {
    // Apple's Disk Archive/Retrieval Tool marks its images with its creator
    // (the type, 'DMd0' to 'DMd7', says the disk's kind).
    if (std::memcmp(creator, "DART", 4) == 0) {
        return Status::failure(
            "is a DART image (Apple's compressed floppy format), which quivane cannot read",
            ENOTSUP);
    }
    return {};
}

}  // namespace quivane
