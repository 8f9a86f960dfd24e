// What a run wrote straight to the medium since its last commit: blocks in
// allocation blocks the medium's volume did not use, which no journal
// holds. A journal names them with a digest of their bytes, so that its
// replay can prove the medium still holds what the commit was made over.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "util/result.h"

namespace quivane {

// A run of medium blocks and the digest of its bytes.
struct DirectRun {
    uint64_t first;
    uint32_t count;
    uint64_t digest;
};

class DirectLog {
   public:
    // Reads count medium blocks from first into buf: success, or the failure.
    using Reader = std::function<Status(uint64_t first, uint32_t count, unsigned char* buf)>;

    // Notes that count blocks from medium block first now hold data.
    void note(uint64_t first, uint32_t count, const unsigned char* data);
    // Every run noted since the last clear, with its digest; a run that a
    // later one overlapped is digested anew from the medium through read:
    // the runs, or read's failure.
    Result<std::vector<DirectRun>> runs(const Reader& read);
    void clear() { runs_.clear(); }
    bool empty() const { return runs_.empty(); }

   private:
    struct Entry {
        uint32_t count;
        uint64_t digest;
        bool stale;  // overlapped by a later run: digest unknown
    };
    std::map<uint64_t, Entry> runs_;  // by first block
};

}  // namespace quivane
