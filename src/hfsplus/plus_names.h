// HFS Plus names between the catalog's UTF-16 and the host's UTF-8: out
// composed (NFC), in decomposed as the catalog stores names, and the names
// of the folders that hold hard links' targets.
#pragma once

#include <string>
#include <string_view>

#include "hfsplus/plus_format.h"
#include "util/result.h"

namespace quivane {

// The name as UTF-8, composed; a unit that is half a surrogate pair comes
// out as U+FFFD.
std::string utf8_from_plus(const PlusName& name);
// UTF-8 text as the catalog stores a name: decomposed, in UTF-16. EINVAL
// for text that is not UTF-8; ENAMETOOLONG beyond 255 units.
Result<PlusName> plus_from_utf8(std::string_view utf8);

// "\0\0\0\0HFS+ Private Data", the folder of file hard links' targets
// ("iNode<n>"), and ".HFS+ Private Directory Data\r", that of folder hard
// links' targets ("dir_<n>").
const PlusName& file_links_name();
const PlusName& folder_links_name();
// An ASCII text as a name.
PlusName ascii_name(std::string_view text);

}  // namespace quivane
