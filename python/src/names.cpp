// Names and paths between Python's text and the volume's bytes, converted
// as the commands convert their operands and listings (platform/charset.h).
#include <cerrno>

#include "binding.h"
#include "platform/charset.h"

namespace quivane::python {

std::string hfs_from_host(const std::string& host, const std::string& subject) {
    Charset cs = charset_in_force();
    if (!cs.converts()) return host;
    Converted hfs = hfs_name_from_host(host, cs);
    if (!hfs.ok())
        throw Failure{Status::made_failure("\"" + host + "\": " + hfs.error, EINVAL), subject};
    return hfs.text;
}

std::string host_from_hfs(const std::string& hfs) {
    Charset cs = charset_in_force();
    if (!cs.converts()) return hfs;
    Converted host = host_name_from_hfs(hfs, cs);
    if (!host.ok())
        throw Failure{Status::made_failure(host.error + ": give the name as bytes", EILSEQ), {}};
    return host.text;
}

std::string volume_path(const std::string& hfs) {
    if (hfs.empty() || hfs == ":") return ":";
    return hfs[0] == ':' ? hfs : ":" + hfs;
}

}  // namespace quivane::python
