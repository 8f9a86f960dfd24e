// The volumes of one session.
#include "hfs/volume/session.h"

#include <algorithm>

namespace quivane {

namespace {

// Matches by address alone and never reads through vol; a pointer the session does not own yields
// end().
auto find_mounted(const Session* session, const Volume* vol) {
    return std::find_if(session->volumes.begin(), session->volumes.end(),
                        [vol](const std::unique_ptr<Volume>& v) { return v.get() == vol; });
}

}  // namespace

bool volume_is_mounted(const Session* session, const Volume* vol) {
    return find_mounted(session, vol) != session->volumes.end();
}

Volume* next_mounted(const Session* session, const Volume* vol) {
    if (!vol) return session->volumes.empty() ? nullptr : session->volumes.front().get();
    auto at = find_mounted(session, vol);
    // The end() test must come first, since incrementing end() is undefined; the increment then
    // steps to the successor, so with volumes A and B, asking after B gives null.
    if (at == session->volumes.end() || ++at == session->volumes.end()) return nullptr;
    return at->get();
}

}  // namespace quivane
