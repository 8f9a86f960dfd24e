// Names between the host and the volume, by the commands' character-set
// rules (platform/charset.h), with one swap as macOS makes it: a '/' in an
// HFS name, which no host name can hold, is a ':' on the host, and a host
// ':' (the separator of HFS paths) a '/' on the volume.
#pragma once

#include <string>
#include <string_view>

#include "platform/charset.h"
#include "util/result.h"

namespace quivane {

// The HFS bytes of a host name for an entry: them, or the failure
// (ENAMETOOLONG beyond 31 bytes, EINVAL for a character the volume's script
// lacks or invalid text, with a message naming it).
Result<std::string> hfs_name_of(std::string_view host, const Charset& cs);

// The host name of an entry's HFS bytes: it, or the failure (EILSEQ) for a
// name the host cannot be shown: a byte without a character, a NUL or a
// ':' another writer put there.
Result<std::string> host_name_of(std::string_view hfs, const Charset& cs);

}  // namespace quivane
