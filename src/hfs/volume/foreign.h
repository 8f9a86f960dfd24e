// A clear word for media that hold no HFS volume we can use: each names
// what the medium holds instead, in one line.
#pragma once

#include "util/result.h"

namespace quivane {

struct Volume;

// Refuses a medium too short to hold any volume (an empty image included)
// before it is probed: success, or the refusal (EINVAL).
Status refuse_short_medium(Volume* vol);
// Names what lies where the volume should be (vstart placed, the MDB block
// without the HFS signature): always the refusal (EINVAL), "not a Macintosh
// HFS volume" when nothing can be named.
Status refuse_foreign_volume(Volume* vol);
// Refuses an HFS volume that only wraps an HFS+ volume (unless its session
// opens wrappers: then it is mounted for reading only), or one whose image
// ends before its last allocation block (vlen known): success, or the
// refusal.
Status refuse_unusable_hfs(Volume* vol);

// Why an HFS wrapper mounted itself (Session::open_wrappers) is only read.
inline constexpr const char* WRAPPER_READ_ONLY =
    "the HFS wrapper of an HFS+ volume is opened for reading only";

}  // namespace quivane
