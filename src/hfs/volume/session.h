// A session: the volumes one run has mounted, and the notifications it
// asked for. Mounts of one medium in a session share its volume, or its
// descriptor and write lock; another session's mounts are another run's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hfs/io/block_cache.h"
#include "hfs/io/device.h"
#include "hfs/io/medium_layer.h"
#include "hfs/volume/journal.h"
#include "hfs/volume/volume.h"

namespace quivane {

// Works out the journal directory (Session::journal_dir) when a session
// first needs it, with its context.
struct JournalDirSource {
    std::string (*find)(void* context) = nullptr;
    void* context = nullptr;
};

struct Session {
    // The mounted volumes, most recently mounted first; unmounting the last
    // mount of one frees it.
    std::vector<std::unique_ptr<Volume>> volumes;
    LockWaitHook lock_wait;
    BitmapRepairHook bitmap_repair;
    JournalAsideHook journal_aside;
    // Where the journals of media that cannot have one beside them go
    // (an absolute path); "": such media are not written. With a source,
    // asked of it at the first mount or format (settle_journal_dir).
    std::string journal_dir;
    JournalDirSource journal_dir_source;
    // Given to each volume it mounts or formats (Volume::synced_write_out).
    bool synced_write_out = true;
    // An HFS wrapper with an embedded HFS+ volume is mounted itself, for
    // reading only, rather than left to the HFS+ driver.
    bool open_wrappers = false;
    // Stacks a layer over the host file of each medium the session attaches
    // (mounting, formatting, finishing a journal): the tests put a
    // FaultLayer there (hfs/io/fault_layer.h). Unset: none.
    LayerHook layer_hook;
    // Where the block cache of each volume it mounts or formats comes from
    // (the tests make it fail). Unset: the heap.
    CacheAllocator cache_allocator;
};

// Takes the journal directory from its source, once, when one was given:
// a run that mounts and formats nothing never works it out.
inline void settle_journal_dir(Session* session) {
    JournalDirSource& source = session->journal_dir_source;
    if (!source.find) return;
    session->journal_dir = source.find(source.context);
    source = {};
}

// True when vol is one of the session's mounted volumes.
bool volume_is_mounted(const Session* session, const Volume* vol);
// The mounted volume after vol in the session's order (the first one for
// a null vol), or null: at the end, or when vol is not mounted there.
Volume* next_mounted(const Session* session, const Volume* vol);

}  // namespace quivane
