// A session: the volumes one run has mounted, and the notifications it
// asked for. Mounts of one medium in a session share its volume, or its
// descriptor and write lock; another session's mounts are another run's.
#pragma once

#include <string>

#include "hfs/io/device.h"
#include "hfs/io/medium_layer.h"
#include "hfs/volume/journal.h"
#include "hfs/volume/volume.h"

namespace quivane {

struct Session {
    // Most recently mounted first, linked through Volume::prev/next; null
    // when nothing is mounted.
    Volume* volumes = nullptr;
    LockWaitHook lock_wait;
    BitmapRepairHook bitmap_repair;
    JournalAsideHook journal_aside;
    // Where the journals of media that cannot have one beside them go
    // (an absolute path); "": such media are not written.
    std::string journal_dir;
    // Given to each volume it mounts or formats (Volume::synced_write_out).
    bool synced_write_out = true;
    // Stacks a layer over the host file of each medium the session attaches
    // (mounting, formatting, finishing a journal): the tests put a
    // FaultLayer there (hfs/io/fault_layer.h). Unset: none.
    LayerHook layer_hook;
};

// True when vol is one of the session's mounted volumes.
bool volume_is_mounted(const Session* session, const Volume* vol);

}  // namespace quivane
