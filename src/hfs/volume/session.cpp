// The volumes of one session.
#include "hfs/volume/session.h"

namespace quivane {

bool volume_is_mounted(const Session* session, const Volume* vol) {
    for (const Volume* v = session->volumes; v; v = v->next) {
        if (v == vol) return true;
    }
    return false;
}

}  // namespace quivane
