// BinHex 4.0 text on a host descriptor: the codec's encoder writing into,
// and its decoder reading from, a duplicate of the caller's descriptor,
// which the caller keeps and closes. Each stays where it was opened (the
// codec holds its address) until it is closed.
#pragma once

#include "codec/binhex_decode.h"
#include "codec/binhex_encode.h"
#include "platform/host.h"
#include "util/result.h"

namespace quivane {

struct BinHexOutput {
    BinHexOutput() = default;
    BinHexOutput(const BinHexOutput&) = delete;
    BinHexOutput& operator=(const BinHexOutput&) = delete;

    HostWriter writer{};
    int fd = -1;  // the duplicate
    BinHexEncoder encoder;
};

// Starts an encoding onto a duplicate of fd (through a buffered writer):
// success, or the failure, with nothing left open.
Status binhex_output_open(BinHexOutput* out, int fd);
// Finishes the encoding, flushes the text and closes the duplicate, whatever
// failed before: success, or the first failure.
Status binhex_output_close(BinHexOutput* out);

struct BinHexInput {
    BinHexInput() = default;
    BinHexInput(const BinHexInput&) = delete;
    BinHexInput& operator=(const BinHexInput&) = delete;

    int fd = -1;  // the duplicate
    BinHexDecoder decoder;
};

// Starts a decoding of a duplicate of fd, up to the ':' that opens the
// encoded data: success, or the failure, with nothing left open. A signal
// of the user's stops the reads ("interrupted"), so that endless text
// without the data (yes | qcopy -b - :) is no wait without an end.
Status binhex_input_open(BinHexInput* in, int fd);
// Checks the end of the encoded data and closes the duplicate, whatever
// failed before: success, or the first failure.
Status binhex_input_close(BinHexInput* in);

}  // namespace quivane
