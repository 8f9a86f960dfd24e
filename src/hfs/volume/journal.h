// The write-out of a volume's pending blocks, made safe against a kill at any
// write by a redo journal (its place: journal_place.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hfs/io/block_cache.h"
#include "hfs/io/device.h"
#include "util/result.h"

namespace quivane {

struct Volume;
struct Session;

// Told when a journal a killed run left could not be used and was set
// aside (path: the medium; aside: the journal's new name; why: what it
// was, "a journal made for the volume as it was before another program
// changed it" and the like); context is handed back.
struct JournalAsideHook {
    void (*notify)(void* context, const char* path, const char* aside, const char* why) = nullptr;
    void* context = nullptr;
};

// Finishes the write-out a killed run committed to a journal of the medium
// (beside it, or in the session's journal directory), drops a journal that
// never committed (the medium was not yet touched then), and sets aside
// one that does not fit the medium as it is now, telling the session's
// hook: success, also when there is none; the failure when a committed
// journal cannot be applied, or something that is no regular file of this
// user's lies where a journal goes. The session's lock hook is told of a
// wait for the lock of a run still writing the medium.
Status recover_journal(const char* medium, const Session& session);

// Reads the alternate MDB as the medium holds it, which a journal's proof
// names; a medium that cannot give it leaves it out of the proof.
void note_alternate_mdb(Volume* vol);

// Writes the blocks (ascending, each once) so that after a kill at any write
// the medium holds the volume as it was or with all of them: blocks in
// allocation blocks the medium's volume does not use go straight to their
// places; the others go to the journal first, then to their places:
// success, or the failure (a committed journal is then applied by the next
// mount).
Status write_out(Volume* vol, const std::vector<PendingBlock>& blocks);

// True when volume blocks first .. first + count - 1 all lie in allocation
// blocks that the volume on the medium does not use, so that writing them
// cannot harm it.
bool unused_on_medium(const Volume* vol, uint32_t first, uint32_t count);

}  // namespace quivane
