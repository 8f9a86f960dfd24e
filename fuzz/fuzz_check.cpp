// Arbitrary bytes as a medium for the checker: a check that only reads,
// then a repair, then a check of what the repair left. Nothing may crash,
// hang or overrun, whatever the medium holds.
#include <string>

#include "fuzz_support.h"
#include "hfs/check/check.h"
#include "hfs/volume/session.h"

using namespace quivane;

namespace {

constexpr long kPaddedSize = 4096L * 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string image = fuzz_scratch_dir() + "/check-image";
    // As fuzz_image: an odd-sized input is the head of a medium padded with
    // zeros, an even-sized one the whole medium.
    bool head = size % 2 == 1;
    if (!fuzz_write_file(image, data, head ? size - 1 : size)) return 0;
    if (head && !fuzz_extend_file(image, kPaddedSize)) return 0;
    const Session& session = *fuzz_session();
    CheckRequest request;
    request.verbose = true;
    static_cast<void>(check_volume_medium(session, image.c_str(), 0, request));
    request.repair = true;
    static_cast<void>(check_volume_medium(session, image.c_str(), 0, request));
    request.repair = false;
    static_cast<void>(check_volume_medium(session, image.c_str(), 0, request));
    return 0;
}
