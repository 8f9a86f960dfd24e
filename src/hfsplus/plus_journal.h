// The journal of a journaled HFS Plus volume, replayed in memory: the
// blocks of every transaction it holds, as of its last, laid over the
// volume's own, the medium never written. Layouts in plus_journal.cpp.
#pragma once

#include "hfsplus/plus_volume.h"
#include "util/result.h"

namespace quivane {

// Fills vol->journal from the journal the volume header names, when the
// volume is journaled and its journal lies in the volume: success (also
// when there is nothing to replay), or the failure (EIO naming the damage).
Status replay_journal(PlusVolume* vol);

}  // namespace quivane
