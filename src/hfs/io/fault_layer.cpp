// Faults injected between the host file and the layers above it.
#include "hfs/io/fault_layer.h"

#include <algorithm>
#include <utility>

namespace quivane {

namespace {

std::unique_ptr<MediumLayer> stack_fault_layer(void* context, std::unique_ptr<MediumLayer> file) {
    return std::make_unique<FaultLayer>(std::move(file), static_cast<FaultPlan*>(context));
}

}  // namespace

// Faults are tried in plan order and the first match wins; count starts at 1, since the callers
// increment before asking.
const Fault* FaultLayer::met(FaultOp op, uint64_t count, size_t size, uint64_t offset) const {
    for (const Fault& f : plan_->faults) {
        if (f.op != op || (f.nth != 0 && f.nth != count)) continue;
        // The subtraction gives the distance from offset up to first, or 0 once offset is past it,
        // so offset + size is never formed and cannot overflow. For a fault on [1024, 1536), 512
        // bytes at 1000 are 24 short of it and meet it; 512 bytes at 512 do not.
        if (offset < f.end && f.first - std::min(f.first, offset) < size) return &f;
    }
    return nullptr;
}

Result<size_t> FaultLayer::pread(void* buf, size_t size, uint64_t offset) {
    if (const Fault* f = met(FaultOp::read, ++plan_->reads, size, offset)) {
        if (f->error) return Status::failure(nullptr, f->error);
        size = std::min(size, f->moved);
    }
    // A transfer cut to nothing returns 0 without reaching the layer below, which layer_transfer
    // reports as EIO.
    return size ? below()->pread(buf, size, offset) : Result<size_t>(size_t{0});
}

Result<size_t> FaultLayer::pwrite(const void* buf, size_t size, uint64_t offset) {
    if (const Fault* f = met(FaultOp::write, ++plan_->writes, size, offset)) {
        if (f->error) return Status::failure(nullptr, f->error);
        size = std::min(size, f->moved);
    }
    return size ? below()->pwrite(buf, size, offset) : Result<size_t>(size_t{0});
}

uint64_t FaultLayer::size() const {
    return below()->size();
}

uint64_t FaultLayer::next_data(uint64_t offset) {
    return below()->next_data(offset);
}

bool FaultLayer::image_file() const {
    return below()->image_file();
}

LayerHook fault_hook(FaultPlan* plan) {
    return {stack_fault_layer, plan};
}

}  // namespace quivane
