// The write-out of a volume's pending blocks, made safe against a kill at any
// write by a redo journal beside the medium.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hfs/io/block_cache.h"
#include "hfs/io/device.h"
#include "util/result.h"

namespace quivane {

struct Volume;

// "<medium>-journal": one journal per medium, whatever partition is written.
std::string journal_path(const std::string& medium);

// Refuses a medium beside which no journal can be made: success, or
// "cannot keep a journal beside the medium" with the host's error number.
Status check_journal_place(const char* medium);

// Finishes the write-out a killed run committed to the journal beside the
// medium, or drops a journal that never committed (the medium was not yet
// touched then): success, also when there is none; the failure when a
// committed journal cannot be applied. wait (when given) is told of a wait
// for the lock of a run still writing the medium.
Status recover_journal(const char* medium, const LockWaitHook* wait);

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
