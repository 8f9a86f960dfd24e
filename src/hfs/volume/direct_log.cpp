// Runs are kept by their first block. A later run over an earlier one (a
// block written twice before a commit) leaves both digests unknown until
// the commit reads them back: rare, and cheaper than splitting runs.
#include "hfs/volume/direct_log.h"

#include <vector>

#include "hfs/io/block_cache.h"
#include "util/digest.h"

namespace quivane {

void DirectLog::note(uint64_t first, uint32_t count, const unsigned char* data) {
    if (count == 0) return;
    const uint64_t end = first + count;
    bool overlapped = false;
    auto at = runs_.lower_bound(first);
    if (at != runs_.begin()) --at;
    for (; at != runs_.end() && at->first < end; ++at) {
        if (at->first + at->second.count <= first) continue;
        at->second.stale = true;
        overlapped = true;
    }
    auto [slot, fresh] = runs_.try_emplace(first, Entry{count, 0, false});
    if (!fresh) {
        // The same first block again: keep the longer run, digest unknown.
        if (slot->second.count < count) slot->second.count = count;
        slot->second.stale = true;
        return;
    }
    if (overlapped)
        slot->second.stale = true;
    else
        slot->second.digest = digest64(data, size_t{count} * BLOCK_SIZE);
}

Result<std::vector<DirectRun>> DirectLog::runs(const Reader& read) {
    std::vector<DirectRun> out;
    out.reserve(runs_.size());
    std::vector<unsigned char> buf;
    for (auto& [first, e] : runs_) {
        if (e.stale) {
            buf.resize(size_t{e.count} * BLOCK_SIZE);
            if (Status s = read(first, e.count, buf.data()); !s.ok()) return s;
            e.digest = digest64(buf.data(), buf.size());
            e.stale = false;
        }
        out.push_back({first, e.count, e.digest});
    }
    return out;
}

}  // namespace quivane
