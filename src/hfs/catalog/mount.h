// The process-wide list of mounted volumes.
#pragma once

namespace quivane {

struct Volume;

// Head of the mounted-volume list (most recently mounted first), linked
// through Volume::prev/next; null when nothing is mounted.
extern Volume* mounted_volumes;

// True when vol is on the mounted-volume list.
bool volume_is_mounted(const Volume* vol);

}  // namespace quivane
