// A layer that makes the medium below it fail, for the tests: the nth read
// or write, every transfer that touches a range of bytes, or a write cut
// short. The tests stack it over the host file through a session's
// LayerHook (fault_hook), so every container above sees the faults as the
// host's own.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "hfs/io/medium_layer.h"
#include "util/result.h"

namespace quivane {

enum class FaultOp { read, write };

// One fault. A transfer of op meets it when it is the nth of its kind the
// plan has counted (nth 0: any) and touches a byte of [first, end) of the
// medium below.
struct Fault {
    FaultOp op;
    uint64_t nth = 0;
    uint64_t first = 0;
    uint64_t end = UINT64_MAX;
    int error = EIO;   // the failure's error number; 0: cut short instead
    size_t moved = 0;  // bytes a transfer cut short moves
};

// What the layers stacked with it do, and the transfers they have counted;
// its owner (a test) may change it between calls, and it must outlive the
// layers.
struct FaultPlan {
    std::vector<Fault> faults;
    uint64_t reads = 0;
    uint64_t writes = 0;
};

// The medium below as it is, but for the plan's faults; the first fault a
// transfer meets decides it.
class FaultLayer final : public MediumLayer {
   public:
    FaultLayer(std::unique_ptr<MediumLayer> below, FaultPlan* plan)
        : MediumLayer(std::move(below)), plan_(plan) {}

    Result<size_t> pread(void* buf, size_t size, uint64_t offset) override;
    Result<size_t> pwrite(const void* buf, size_t size, uint64_t offset) override;
    uint64_t size() const override;
    uint64_t next_data(uint64_t offset) override;
    bool image_file() const override;

   private:
    // The fault the transfer (the count-th of op) meets, or null.
    const Fault* met(FaultOp op, uint64_t count, size_t size, uint64_t offset) const;

    FaultPlan* plan_;
};

// A hook that stacks a FaultLayer following plan over each medium's host
// file (Session::layer_hook).
LayerHook fault_hook(FaultPlan* plan);

}  // namespace quivane
